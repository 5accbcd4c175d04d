// The running program's scaled pictures on each vector path: launched again with the path capped,
// it serves the bytes it served on the processor's widest, and a word it does not know for the
// path is reported and leaves the widest.
#include "Platform/Imaging/VectorPath.h"
#include "RunningProgramFixture.h"
#include "TestSupport/EnvironmentScope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tessaray::testing {
namespace {

class ProcessVectorPathTest : public RunningProgramTest {
protected:
    // A 300 px JPEG of the phone's screen, and the screen as the phone renders it before and after
    // (PNG files): the same rendering twice means the picture did not change meanwhile.
    struct Picture {
        std::string jpeg;
        std::string before;
        std::string after;
        bool sameScreenAs(const Picture& other) const {
            return before == after && other.before == other.after && before == other.before;
        }
    };
    Picture picture() {
        const std::string base = printedBase();
        EXPECT_FALSE(base.empty()) << applicationOutput_.snapshot();
        EXPECT_EQ(awaitThePhone(base)["connected"], true) << applicationOutput_.snapshot();
        const auto rendering = [&] {
            simulator_->control({{"op", "render"}, {"path", folder_.file("render.png")}});
            std::ifstream file(folder_.file("render.png"), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(file), {});
        };
        Picture taken;
        taken.before = rendering();
        taken.jpeg = curl({base + "/v1/screen.jpg?maxwidth=300"});
        taken.after = rendering();
        return taken;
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
    const Picture widest = picture();
    ASSERT_FALSE(widest.jpeg.empty());
    const std::string unknown = "Imaging: TESSARAY_VECTOR_PATH is not avx512, avx2 or plain; using " +
                                VectorPathValues::rawValue(VectorPathValues::processorPaths().back()) + "\n";
    for (const VectorPath path : VectorPathValues::processorPaths()) {
        const std::string setting = VectorPathValues::rawValue(path);
        SCOPED_TRACE(setting);
        relaunch(setting);
        const Picture capped = picture();
        // The status bar's clock may turn between two launches: only the same screen is compared.
        if (capped.sameScreenAs(widest)) EXPECT_EQ(capped.jpeg, widest.jpeg);
        else GTEST_LOG_(INFO) << "the phone's screen changed between the launches";
        EXPECT_EQ(applicationOutput_.snapshot().find("Imaging: "), std::string::npos) << applicationOutput_.snapshot();
    }
    relaunch("AVX2");
    const Picture fallback = picture();
    if (fallback.sameScreenAs(widest)) EXPECT_EQ(fallback.jpeg, widest.jpeg);
    EXPECT_NE(applicationOutput_.snapshot().find(unknown), std::string::npos) << applicationOutput_.snapshot();
}

}  // namespace
}  // namespace tessaray::testing
