// Runs the built program.
#include "Support/ChildProcess.h"
#include "Support/Environment.h"
#include "Support/Executor.h"
#include "TessarayApp/App/AppArgs.h"
#include "TestSupport/FreePort.h"
#include "TestSupport/SanitizerOptions.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

struct ProgramRun {
    std::string output;
    std::optional<int> status;
};

// The program's environment on the offscreen platform, with no display to reach (so no OpenGL),
// finding that out by itself: a sanitizer run may tell its programs to load no GL.
std::vector<std::string> withoutDisplay(std::vector<std::string> environment) {
    std::erase_if(environment, [](const std::string& entry) {
        for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "TESSARAY_RENDERER=", "QT_QPA_OFFSCREEN_NO_GLX=",
                                 "QT_XCB_GL_INTEGRATION="})
            if (entry.starts_with(name)) return true;
        return false;
    });
    return environment;
}

// The program's own variables: the offscreen platform, a runtime folder of its own, and the
// sanitizers' options with their reports written there.
std::map<std::string, std::string> environmentFor(const testing::TempDir& runtime) {
    auto variables = testing::sanitizerOptionsReportingTo(runtime.path());
    variables["QT_QPA_PLATFORM"] = "offscreen";
    variables["XDG_RUNTIME_DIR"] = runtime.path().string();
    return variables;
}

// Runs the program with `arguments` through the shell, which keeps only the stream that
// `redirection` leaves on standard output.
ProgramRun runProgram(const std::string& arguments, const std::string& redirection) {
    SerialQueue exits("tessaray.test.exits");
    // A runtime folder of its own, so that Qt has nothing to say about a missing one.
    const testing::TempDir runtime;
    auto output = std::make_shared<std::pair<std::mutex, std::string>>();
    const auto child = ChildProcess::spawn(
        {"/bin/sh",
         {"-c", "exec \"$0\" " + arguments + " " + redirection, TESSARAY_PROGRAM},
         withoutDisplay(Environment::childEnvironment(environmentFor(runtime)))},
        [output](std::string_view bytes) {
            std::lock_guard lock(output->first);
            output->second.append(bytes);
        },
        nullptr, exits);
    if (!child->waitForExit(20s)) {
        child->terminate(1s);
        return {};
    }
    // The shell may have sent the program's standard error away, but not the sanitizers' reports.
    EXPECT_EQ(testing::sanitizerReports(runtime.path()), "");
    std::lock_guard lock(output->first);
    return {output->second, child->exitStatus()};
}

TEST(TessarayProgramTest, HelpWritesTheUsageToStandardErrorAndEndsWithZero) {
    for (const std::string arguments : {"--help", "--bogus -h", "--udid phone --web -h --udid"}) {
        SCOPED_TRACE(arguments);
        const ProgramRun errors = runProgram(arguments, "2>&1 1>/dev/null");
        EXPECT_EQ(errors.status, 0);
        EXPECT_EQ(errors.output, std::string(AppArgs::usageText()) + "\n");
        const ProgramRun output = runProgram(arguments, "2>/dev/null");
        EXPECT_EQ(output.status, 0);
        EXPECT_EQ(output.output, "");
    }
}

TEST(TessarayProgramTest, WithoutOpenGLItSaysSoAndEndsWithOne) {
    // The offscreen platform has no OpenGL without a display to borrow it from.
    const std::string arguments = "--open-web --web";
    const ProgramRun errors = runProgram(arguments, "2>&1 1>/dev/null");
    EXPECT_EQ(errors.status, 1);
    EXPECT_EQ(errors.output, "OpenGL unavailable\n");
    const ProgramRun output = runProgram(arguments, "2>/dev/null");
    EXPECT_EQ(output.status, 1);
    EXPECT_EQ(output.output, "");
}

// SIGTERM ends the program at any step of its start-up, a stuck one included: each step in turn
// stalls for good (as a wait on a server, bus, lock or driver that never answers would), the
// signal comes during it, and the program ends by it, leaving no runtime folder of its own
// behind. A start-up that is not stuck quits in order.
TEST(TessarayProgramTest, SigtermEndsTheStartUpAtEveryStep) {
    for (const char* step : {"display", "opengl", "desktop", "services", "controller", "launch", ""}) {
        SCOPED_TRACE(*step ? step : "no stall");
        SerialQueue exits("tessaray.test.exits");
        const testing::TempDir folder;
        auto variables = testing::sanitizerOptionsReportingTo(folder.path());
        variables.insert({{"QT_QPA_PLATFORM", "offscreen"},
                          {"TESSARAY_STARTUP_STALL", step},
                          {"TMPDIR", folder.path().string()},
                          {"HOME", folder.path().string()},
                          {"XDG_CONFIG_HOME", folder.file("config")},
                          {"TESSARAY_API_PORT", std::to_string(testing::freeLoopbackPort())}});
        std::vector<std::string> environment = withoutDisplay(Environment::childEnvironment(variables));
        // The program makes its own runtime folder, which the end must not leave behind.
        std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("XDG_RUNTIME_DIR="); });
        // No display and no GL: every step is reached without an X server.
        environment.push_back("TESSARAY_RENDERER=raster");
        auto output = std::make_shared<std::pair<std::mutex, std::string>>();
        const auto child = ChildProcess::spawn({TESSARAY_PROGRAM, {"--web"}, environment},
                                               [output](std::string_view bytes) {
                                                   std::lock_guard lock(output->first);
                                                   output->second.append(bytes);
                                               },
                                               nullptr, exits);
        const auto printed = [&] {
            std::lock_guard lock(output->first);
            return output->second;
        };
        const std::string awaited = *step ? "Tessaray: stalled at start-up step " + std::string(step) + "\n"
                                          : std::string("==> Dez Evorir Ezizez active at ");
        bool reached = false;
        for (const auto end = std::chrono::steady_clock::now() + 60s;
             !reached && child->isRunning() && std::chrono::steady_clock::now() < end;) {
            reached = printed().find(awaited) != std::string::npos;
            if (!reached) std::this_thread::sleep_for(20ms);
        }
        reached = reached || printed().find(awaited) != std::string::npos;
        ASSERT_TRUE(reached) << printed();
        ASSERT_TRUE(child->sendSignal(SIGTERM));
        const bool ended = child->waitForExit(20s);
        if (!ended) child->terminate(1s);
        ASSERT_TRUE(ended) << printed();
        EXPECT_EQ(child->exitStatus(), *step ? SIGTERM : 0) << printed();
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            if (entry.path().filename().string().starts_with("Tessaray-runtime-")) left.push_back(entry.path().string());
        EXPECT_EQ(left, std::vector<std::string>{});
        EXPECT_EQ(testing::sanitizerReports(folder.path()), "");
    }
}

// The phone's layout as the application will type for it, which `make run` gives the simulator.
TEST(TessarayProgramTest, ThePhoneLayoutProgramPrintsTheLayoutTheApplicationUses) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> environment;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"the setting's variable", {{"TESSARAY_KB_PHONE", "de"}}, "de\n"},
        {"a French desktop", {{"XKB_DEFAULT_LAYOUT", "fr"}, {"LANG", "fr_FR.UTF-8"}}, "fr\n"},
        {"a US desktop", {{"XKB_DEFAULT_LAYOUT", "us"}, {"LANG", "en_US.UTF-8"}}, "us\n"},
        // Keys that go by their position: the phone takes the desktop's layout, where it has one.
        {"a French desktop's keys", {{"TESSARAY_KB_PHONE", "physical"}, {"XKB_DEFAULT_LAYOUT", "fr"}}, "fr\n"},
        {"a German desktop's keys", {{"TESSARAY_KB_PHONE", "physical"}, {"XKB_DEFAULT_LAYOUT", "de"}}, "de\n"},
        {"a Swedish desktop's keys", {{"TESSARAY_KB_PHONE", "physical"}, {"XKB_DEFAULT_LAYOUT", "se"}}, "physical\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SerialQueue exits("tessaray.test.exits");
        const testing::TempDir home;
        std::map<std::string, std::string> overrides{{"HOME", home.path().string()},
                                                     {"XDG_CONFIG_HOME", home.file("config")}};
        overrides.insert(c.environment.begin(), c.environment.end());
        std::vector<std::string> environment = withoutDisplay(Environment::childEnvironment(overrides));
        std::erase_if(environment, [&](const std::string& entry) {
            for (const char* name : {"TESSARAY_KB_PHONE=", "XKB_DEFAULT_LAYOUT=", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES=",
                                     "TESSARAY_INPUT_SOURCE="}) {
                const std::string_view prefix(name);
                if (entry.starts_with(prefix) && !overrides.contains(std::string(prefix.substr(0, prefix.size() - 1))))
                    return true;
            }
            return false;
        });
        auto output = std::make_shared<std::pair<std::mutex, std::string>>();
        const auto child = ChildProcess::spawn({TESSARAY_PHONE_LAYOUT, {}, environment},
                                               [output](std::string_view bytes) {
                                                   std::lock_guard lock(output->first);
                                                   output->second.append(bytes);
                                               },
                                               nullptr, exits);
        ASSERT_TRUE(child->waitForExit(10s));
        EXPECT_EQ(child->exitStatus(), 0);
        std::lock_guard lock(output->first);
        EXPECT_EQ(output->second, c.expected);
    }
}

}  // namespace
}  // namespace tessaray
