// A screenshot of the real program is shown in the desktop's file manager, through the desktop's
// opener (xdg-open, here one of the test's own that notes what it is given), and the program's
// own input to the phone goes on after it: the main thread's first input then follows the
// opener's start, which is where a program starting it through Qt left ThreadSanitizer blind.
#include "RunningProgramFixture.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace tessaray::testing {
namespace {

class ProcessRevealTest : public RunningProgramTest {
protected:
    ProcessRevealTest() {
        std::filesystem::create_directory(folder_.file("Desktop"));
        std::ofstream(opener()) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.opened\"\n";
        std::filesystem::permissions(opener(), std::filesystem::perms::owner_all);
        // The program finds the test's opener first.
        launcher_ = {"/bin/sh", "-c", "PATH=\"" + bin_.path().string() + ":$PATH\" exec \"$0\" \"$@\""};
    }
    std::string opener() const { return bin_.file("xdg-open"); }
    std::string opened() const {
        std::ifstream file(opener() + ".opened");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    TempDir bin_;
};

TEST_F(ProcessRevealTest, AfterAScreenshotIsShownThePhoneStillTakesTheProgramsInput) {
    if (IsSkipped()) return;
    if (!std::filesystem::exists("/usr/bin/xdotool")) GTEST_SKIP() << "no xdotool: run scripts/install-deps";
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    Output output;
    SerialQueue exits("tessaray.test.xtool");
    const auto child = ChildProcess::spawn({"/usr/bin/xdotool",
                                            {"search", "--sync", "--onlyvisible", "--name", "^Tessaray", "windowfocus",
                                             "--sync", "key", "ctrl+shift+s"},
                                            Environment::childEnvironment({{"DISPLAY", ":" + display_}})},
                                           output.handler(), nullptr, exits);
    ASSERT_TRUE(child->waitForExit(30s) && child->exitStatus() == 0) << output.snapshot();
    // No file manager on the test's bus: the screenshot's folder is opened.
    ASSERT_TRUE(eventually([&] { return !opened().empty(); }, 30s)) << applicationOutput_.snapshot();
    EXPECT_EQ(opened(), folder_.file("Desktop") + "\n");

    // A tap through the local API, sent to the phone from the program's main thread.
    EXPECT_TRUE(openNotes(base)) << applicationOutput_.snapshot();
}

}  // namespace
}  // namespace tessaray::testing
