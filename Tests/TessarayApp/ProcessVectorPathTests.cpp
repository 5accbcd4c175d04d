// The running program's scaled pictures on each vector path: launched again with the path capped,
// it serves the bytes it served on the processor's widest, and a word it does not know for the
// path is reported and leaves the widest.
#include "Platform/Imaging/VectorPath.h"
#include "RunningProgramFixture.h"
#include "TestSupport/EnvironmentScope.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaray::testing {
namespace {

class ProcessVectorPathTest : public RunningProgramTest {
protected:
    // A 300 px JPEG of the phone's screen, which stays the same: its clock is held.
    std::string picture() {
        const std::string base = printedBase();
        EXPECT_FALSE(base.empty()) << applicationOutput_.snapshot();
        EXPECT_EQ(awaitThePhone(base)["connected"], true) << applicationOutput_.snapshot();
        return curl({base + "/v1/screen.jpg?maxwidth=300"});
    }
    void relaunch(const std::string& setting) {
        application_->terminate(10s);
        EXPECT_EQ(application_->exitStatus(), 0) << applicationOutput_.snapshot();
        applicationOutput_.clear();
        EnvironmentScope scope;
        scope.set("TESSARAY_VECTOR_PATH", setting);
        application_ = launchProgram(folder_, *simulator_, apiPort_, applicationOutput_);
    }
};

TEST_F(ProcessVectorPathTest, EveryPathServesTheWidestPathsPicture) {
    if (IsSkipped()) return;
    const std::string widest = picture();
    ASSERT_FALSE(widest.empty());
    const std::string unknown = "Imaging: TESSARAY_VECTOR_PATH is not avx512, avx2 or plain; using " +
                                VectorPathValues::rawValue(VectorPathValues::processorPaths().back()) + "\n";
    for (const VectorPath path : VectorPathValues::processorPaths()) {
        const std::string setting = VectorPathValues::rawValue(path);
        SCOPED_TRACE(setting);
        relaunch(setting);
        EXPECT_EQ(picture(), widest);
        EXPECT_EQ(applicationOutput_.snapshot().find("Imaging: "), std::string::npos) << applicationOutput_.snapshot();
    }
    relaunch("AVX2");
    EXPECT_EQ(picture(), widest);
    EXPECT_NE(applicationOutput_.snapshot().find(unknown), std::string::npos) << applicationOutput_.snapshot();
}

}  // namespace
}  // namespace tessaray::testing
