// The running program's scaled pictures on each vector path: launched again with the path capped,
// it serves the bytes it served on the processor's widest, and a word it does not know for the
// path is reported and leaves the widest. The path it keeps is the one its trial measured
// fastest, within the cap: the test gives the trial's times, and reads the program's report.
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
    void relaunch(const std::string& setting, const std::string& trialTimes = "") {
        application_->terminate(10s);
        EXPECT_EQ(application_->exitStatus(), 0) << applicationOutput_.snapshot();
        applicationOutput_.clear();
        EnvironmentScope scope;
        scope.set("TESSARAY_VECTOR_PATH", setting);
        if (!trialTimes.empty()) scope.set("TESSARAY_VECTOR_PATH_TRIAL", trialTimes);
        application_ = launchProgram(folder_, *simulator_, apiPort_, applicationOutput_);
    }
    // The path the program reports it keeps.
    std::string reportedPath() {
        return waitFor(applicationOutput_, R"((?:^|\n)Imaging: vector path (\w+)(?:, measured [^\n]*)?\n)", 120s);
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
        const auto kept = VectorPathValues::fromRaw(reportedPath());
        ASSERT_TRUE(kept) << applicationOutput_.snapshot();
        EXPECT_LE(*kept, path);
        EXPECT_EQ(applicationOutput_.snapshot().find("Imaging: TESSARAY_VECTOR_PATH"), std::string::npos)
            << applicationOutput_.snapshot();
    }
    relaunch("AVX2");
    EXPECT_EQ(picture(), widest);
    EXPECT_NE(applicationOutput_.snapshot().find(unknown), std::string::npos) << applicationOutput_.snapshot();
}

// The trial's times as the test gives them: the program keeps the fastest path the cap allows,
// never a slower one because the processor has it, and its pictures stay the same.
TEST_F(ProcessVectorPathTest, KeepsTheFastestPathTheTrialMeasured) {
    if (IsSkipped()) return;
    const std::string widest = picture();
    ASSERT_FALSE(widest.empty());
    const struct {
        std::string cap;
        std::string times;
        VectorPath kept;
    } cases[] = {
        // The processor whose 512-bit vectors slow its core.
        {"", "plain=20,avx2=9,avx512=13", VectorPath::avx2},
        {"", "plain=20,avx2=9,avx512=7", VectorPath::avx512},
        {"", "plain=5,avx2=9,avx512=13", VectorPath::plain},
        {"avx2", "plain=20,avx2=9,avx512=1", VectorPath::avx2},
        {"plain", "plain=20,avx2=1,avx512=1", VectorPath::plain},
    };
    const VectorPath processorWidest = VectorPathValues::processorPaths().back();
    for (const auto& c : cases) {
        // Each case's faster paths are beyond the cap or wider than the one kept, so only a
        // processor without the one kept skips it.
        if (c.kept > processorWidest) continue;
        SCOPED_TRACE(c.cap + " " + c.times);
        relaunch(c.cap, c.times);
        EXPECT_EQ(reportedPath(), VectorPathValues::rawValue(c.kept)) << applicationOutput_.snapshot();
        EXPECT_EQ(picture(), widest);
    }
}

}  // namespace
}  // namespace tessaray::testing
