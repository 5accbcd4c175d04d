// A screen recording of the real program onto a Desktop that fills up: the recording ends as
// soon as a picture cannot be written, without waiting for Stop, and the movie it kept plays.
// The Desktop is a small file system of the program's own, mounted in a mount namespace that
// ends with it.
#include "RunningProgramFixture.h"

#include <unistd.h>

#include <filesystem>
#include <string>

namespace tessaray::testing {
namespace {

class ProcessRecordingTest : public RunningProgramTest {
protected:
    ProcessRecordingTest() {
        // A picture that changes every frame, so that the movie grows.
        stampFrames_ = true;
        // The phone outlives the wait for the full Desktop: the simulator's default lifetime is
        // shorter than a loaded machine takes to fill it.
        simulatorSeconds_ = fullDesktopBound.count() + 120;
        std::filesystem::create_directory(folder_.file("Desktop"));
        if (canMount())
            launcher_ = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                         "mount -t tmpfs -o size=" + std::to_string(desktopKiB) + "k tmpfs \"$HOME/Desktop\" && exec \"$0\" \"$@\""};
    }
    void SetUp() override {
        if (launcher_.empty()) GTEST_SKIP() << "mounting a file system of the test's own needs root and unshare";
        RunningProgramTest::SetUp();
    }
    static bool canMount() { return ::geteuid() == 0 && std::filesystem::exists("/usr/bin/unshare"); }
    static constexpr int desktopKiB = 320;
    static constexpr std::chrono::seconds fullDesktopBound{240};
};

TEST_F(ProcessRecordingTest, ARecordingOntoAFullDesktopEndsAtOnceAndKeepsWhatItWrote) {
    if (IsSkipped()) return;
    if (!std::filesystem::exists("/usr/bin/xdotool") || !std::filesystem::exists("/usr/bin/ffprobe"))
        GTEST_SKIP() << "no xdotool or ffprobe: run scripts/install-deps";
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    const auto xdotool = [&](std::vector<std::string> arguments) {
        Output output;
        SerialQueue exits("tessaray.test.xtool");
        const auto child = ChildProcess::spawn(
            {"/usr/bin/xdotool", std::move(arguments), Environment::childEnvironment({{"DISPLAY", ":" + display_}})},
            output.handler(), nullptr, exits);
        return child->waitForExit(30s) && child->exitStatus() == 0;
    };
    ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Tessaray", "windowfocus", "--sync"}));
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+r"}));
    const std::string movie =
        waitFor(applicationOutput_, R"(CaptureStudio: recording → (\S+\.mov)\n)", 30s);
    ASSERT_FALSE(movie.empty()) << applicationOutput_.snapshot();
    // No Stop: the full Desktop ends the recording by itself. The bound is only a fault's: the
    // movie grows by the picture's changes, whatever the machine's pace.
    const std::string failure = waitFor(applicationOutput_, R"(CaptureStudio: finish failed ([^\n]+)\n)", fullDesktopBound);
    EXPECT_EQ(failure, "No space left on device") << applicationOutput_.snapshot() << "\nThe phone's log:\n" << simulator_->output();

    // What it kept, on the program's own Desktop, plays.
    const std::string kept = "/proc/" + std::to_string(application_->pid()) + "/root" + movie;
    Output probe;
    SerialQueue exits("tessaray.test.ffprobe");
    const auto ffprobe = ChildProcess::spawn({"/usr/bin/ffprobe",
                                              {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", kept},
                                              Environment::childEnvironment({})},
                                             probe.handler(), nullptr, exits);
    ASSERT_TRUE(ffprobe->waitForExit(30s));
    EXPECT_EQ(ffprobe->exitStatus(), 0) << probe.snapshot();
    EXPECT_GT(std::stod(probe.snapshot().empty() ? "0" : probe.snapshot()), 0) << probe.snapshot();
}

}  // namespace
}  // namespace tessaray::testing
