#pragma once

#include "Clock.h"
#include "Executor.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tessaray {

// One child process: started directly (no shell, no PATH search) with an explicit environment,
// its standard output and standard error on one pipe, and a watcher thread of its own that hands
// the output to a handler and reaps the child when it ends.
//
// The child gets the caller's standard input (or, `quiet`, all three standard streams on
// /dev/null and no output pipe), default signal dispositions and an empty signal mask, and no
// descriptor of ours beyond 0, 1 and 2. Its exit is posted to an executor (the main
// executor by default), which must outlive this object. Destroying the object kills a child that
// still runs and reaps it, so no child outlives its owner; the handlers must not own it.
class ChildProcess {
public:
    // Called on the watcher thread with each piece of output as it was read (never empty).
    using OutputHandler = std::function<void(std::string_view bytes)>;
    // Called on the exit executor with the exit status: the exit code, or the number of the
    // signal that ended the child.
    using ExitHandler = std::function<void(int status)>;

    struct Launch {
        std::string executable;
        // argv[1...]; argv[0] is the executable's path.
        std::vector<std::string> arguments;
        // "NAME=value" entries, the whole environment of the child.
        std::vector<std::string> environment;
        // Standard input, output and error on /dev/null: for a child that hands its streams on to
        // programs outliving it (a pipe would break under them once this object goes).
        bool quiet = false;
    };

    // Starts the child. Throws std::system_error with the reason it could not start (a missing or
    // non-executable file, a format the system cannot execute, no resources).
    static std::unique_ptr<ChildProcess> spawn(const Launch& launch, OutputHandler onOutput, ExitHandler onExit);
    static std::unique_ptr<ChildProcess> spawn(const Launch& launch, OutputHandler onOutput, ExitHandler onExit,
                                               Executor& exitExecutor);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // False once the child has ended and was reaped.
    bool isRunning() const;
    // The child is held by a stop signal (SIGSTOP, SIGTSTP...) or a tracer, as the kernel says
    // this moment; false once it has ended.
    bool isStopped() const;
    // The exit status once the child was reaped.
    std::optional<int> exitStatus() const;

    // After these return no new call is started; one already under way may still finish.
    void clearOutputHandler();
    void clearExitHandler();

    // Sends `signal` while the child has not been reaped; false afterwards or on failure.
    bool sendSignal(int signal);
    // True when the child was reaped within `timeout`.
    bool waitForExit(Nanoseconds timeout);
    // Sends the termination signal; when the child has not ended within `grace`, kills it. Returns
    // once it was reaped.
    void terminate(Nanoseconds grace);

private:
    struct State;

    ChildProcess(pid_t pid, std::shared_ptr<State> state);
    static void watch(std::shared_ptr<State> state);

    pid_t pid_;
    std::shared_ptr<State> state_;
};

}  // namespace tessaray
