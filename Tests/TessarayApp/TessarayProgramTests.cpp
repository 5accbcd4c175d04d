// Runs the built program.
#include "Support/ChildProcess.h"
#include "Support/Environment.h"
#include "Support/Executor.h"
#include "TessarayApp/App/AppArgs.h"
#include "TestSupport/SanitizerOptions.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

struct ProgramRun {
    std::string output;
    std::optional<int> status;
};

// The program's environment on the offscreen platform, with no display to reach.
std::vector<std::string> withoutDisplay(std::vector<std::string> environment) {
    std::erase_if(environment, [](const std::string& entry) {
        return entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=");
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

}  // namespace
}  // namespace tessaray
