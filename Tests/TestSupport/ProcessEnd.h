#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace tessaray::testing {

// A child's exit status as the tests give it: its exit code, or 128 + the signal that ended it;
// none when it is still running at the time-out. Reaps the child.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds timeout);

// A process that is not the caller's child has ended: it is gone, or a zombie that its new
// parent has not reaped yet.
bool processEnded(pid_t pid);

// Ends a running child as its owner would, with SIGTERM, so that it shuts down in order and its
// sanitizers report what they found; SIGKILL only when it has not ended after `grace`.
struct ProcessEnd {
    int status = 0;
    bool killed = false;  // it took SIGKILL
};
ProcessEnd endProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(10));

// Fails the running test when `output` holds a sanitizer's report, or when an `expected` status
// is given and `status` is another.
void expectCleanEnd(std::string_view program, std::string_view output, std::optional<int> status = std::nullopt,
                    std::optional<int> expected = std::nullopt);

}  // namespace tessaray::testing
