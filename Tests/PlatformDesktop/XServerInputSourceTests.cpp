#include "Platform/Desktop/InputSource.h"

#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace tessaray {
namespace {

// A private Xvfb server on a display number it picks itself, ended with the test. It must not
// reset when its last client leaves: a reset would restore its default keyboard names.
class XServerInputSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const std::string displayFd = std::to_string(fds[1]);
        const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", displayFd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
                              "64x64x24", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned = ::posix_spawn(&server_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        ASSERT_EQ(spawned, 0);

        // The server writes its display number once it accepts connections.
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        while (::poll(&ready, 1, 10'000) == 1) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number.push_back(c);
        }
        ::close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not report its display";
        display_ = ":" + number;
        Environment::set("DISPLAY", display_);
    }

    void TearDown() override {
        if (server_ > 0) {
            ::kill(server_, SIGTERM);
            ::waitpid(server_, nullptr, 0);
        }
    }

    tessaray::testing::EnvironmentScope environment{"TESSARAY_INPUT_SOURCE", "XKB_DEFAULT_LAYOUT",
                                                    "XKB_DEFAULT_VARIANT", "DISPLAY"};
    tessaray::testing::TempDir folder;
    pid_t server_ = 0;
    std::string display_;
};

TEST_F(XServerInputSourceTest, ReadsTheServerLayoutAndFollowsItsChanges) {
    const std::string noDefaults = folder.file("keyboard");
    EXPECT_EQ(InputSource::currentIdentifier(noDefaults), "com.apple.keylayout.US");

    // What a layout switch on the desktop does to the root window.
    Display* display = XOpenDisplay(display_.c_str());
    ASSERT_NE(display, nullptr);
    const Atom rules = XInternAtom(display, "_XKB_RULES_NAMES", False);
    const char names[] = "evdev\0pc105\0de\0nodeadkeys\0";
    XChangeProperty(display, DefaultRootWindow(display), rules, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(names), sizeof names - 1);
    XSync(display, False);
    XCloseDisplay(display);

    EXPECT_EQ(InputSource::currentIdentifier(noDefaults), "com.apple.keylayout.German");
}

}  // namespace
}  // namespace tessaray
