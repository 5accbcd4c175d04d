/*
 * Polls, signals and judges child processes for the tests. endProcess relies on waitForExit, which
 * reaps the child, so a pid must not be waited for again once a status has come back. processEnded
 * reads /proc instead, because waitpid works only on the caller's own children.
 */
#include "TestSupport/ProcessEnd.h"

#include <fstream>
#include <iterator>
#include <string>

#include "TestSupport/SanitizerOptions.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <thread>

namespace tessaray::testing {

// A time-out of zero still makes one check, because the deadline is looked at after waitpid.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // Exit code 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // A waitpid error, as for a pid that is not a child, also gives none.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ProcessEnd endProcess(pid_t pid, std::chrono::milliseconds grace) {
    ::kill(pid, SIGTERM);
    if (const auto status = waitForExit(pid, grace)) return {*status, false};
    ::kill(pid, SIGKILL);
    return {waitForExit(pid, std::chrono::seconds(10)).value_or(128 + SIGKILL), true};
}

void expectCleanEnd(std::string_view program, std::string_view output, std::optional<int> status,
                    std::optional<int> expected) {
    EXPECT_FALSE(hasSanitizerReport(output)) << program << " ended with a sanitizer's report:\n" << output;
    if (expected) EXPECT_EQ(status, expected) << program << "'s output:\n" << output;
}

bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state follows the command name, which may hold blanks and parentheses.
    const std::size_t nameEnd = text.rfind(')');
    // Searching from the back copes with a name such as "a) b": only the last parenthesis is
    // followed by the state.
    return text.empty() || (nameEnd != std::string::npos && text.compare(nameEnd, 4, ") Z ") == 0);
}

}  // namespace tessaray::testing
