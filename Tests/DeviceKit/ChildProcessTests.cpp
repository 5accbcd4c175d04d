/*
 * Starts real programs through ChildProcess and checks what they inherit, what they write and how
 * their end is reported. Recorder supplies the two handlers and the executor for the exit handler;
 * the handlers fill its fields under one mutex while the test thread waits or reads. The shell
 * function joins a script to a Recorder, and most tests start their child with it. The handlers
 * keep a pointer to the Recorder, so each test declares it before the child, which is then
 * destroyed first.
 */
#include "Support/ChildProcess.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

// What a child wrote and how it ended, as its handlers saw it.
class Recorder {
public:
    ChildProcess::OutputHandler outputHandler() {
        return [this](std::string_view bytes) {
            std::lock_guard lock(mutex_);
            output_.append(bytes);
        };
    }
    ChildProcess::ExitHandler exitHandler() {
        return [this](int status) {
            {
                std::lock_guard lock(mutex_);
                status_ = status;
                // Copied under the same lock that sets the status. Output that came in later would
                // reach output_ but not this copy, which is how a test can tell that the exit was
                // reported last.
                outputAtExit_ = output_;
                // Records whether the handler was run by the queue given to spawn and not by some
                // other thread.
                onExitExecutor_ = queue_.isCurrent();
            }
            // Notifies after the lock is released, so the woken thread can take the mutex at once.
            changed_.notify_all();
        };
    }
    Executor& queue() { return queue_; }

    // The exit status once the exit handler ran; none on time-out.
    std::optional<int> waitForExit(std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(mutex_);
        // The condition is tested before any waiting, so an exit that has already happened is
        // returned at once and a bound of 0 ms just looks.
        changed_.wait_for(lock, bound, [&] { return status_.has_value(); });
        return status_;
    }
    std::string output() const {
        std::lock_guard lock(mutex_);
        return output_;
    }
    std::string outputAtExit() const {
        std::lock_guard lock(mutex_);
        return outputAtExit_;
    }
    bool exitedOnItsExecutor() const {
        std::lock_guard lock(mutex_);
        return onExitExecutor_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::string outputAtExit_;
    // Empty until the exit handler has run; waitForExit waits on exactly this.
    std::optional<int> status_;
    bool onExitExecutor_ = false;
    // Last, so that it goes first: its thread may still be inside the exit handler.
    SerialQueue queue_{"test.child-exit"};
};

// The script gets only a PATH unless the caller says otherwise, enough to find tools such as sleep
// and ls without depending on the environment of the test run.
std::unique_ptr<ChildProcess> shell(Recorder& recorder, const std::string& script,
                                    std::vector<std::string> environment = {"PATH=/usr/bin:/bin"}) {
    return ChildProcess::spawn({"/bin/sh", {"-c", script}, std::move(environment)}, recorder.outputHandler(),
                               recorder.exitHandler(), recorder.queue());
}

TEST(ChildProcessTest, OneMergedPipeAndTheExitStatusAfterTheOutput) {
    Recorder recorder;
    // The last piece has no newline, so it would be missing if only whole lines were passed on.
    auto child = shell(recorder, "echo out; echo err >&2; printf 'last'; exit 7");
    EXPECT_EQ(recorder.waitForExit(), 7);
    // Reads the copy made at exit: all three pieces must have arrived before the exit was
    // reported, and in the order written, since both streams share one pipe.
    EXPECT_EQ(recorder.outputAtExit(), "out\nerr\nlast");
    EXPECT_TRUE(recorder.exitedOnItsExecutor());
    EXPECT_FALSE(child->isRunning());
    EXPECT_EQ(child->exitStatus(), 7);
}

TEST(ChildProcessTest, TheEnvironmentIsExactlyTheOneGiven) {
    Recorder recorder;
    // The program prints its own environment, so one inherited variable would show as an
    // additional line. "B=" checks that an empty value is kept.
    auto child = ChildProcess::spawn({"/usr/bin/env", {}, {"ONLY=this one", "B="}}, recorder.outputHandler(),
                                     recorder.exitHandler(), recorder.queue());
    EXPECT_EQ(recorder.waitForExit(), 0);
    EXPECT_EQ(recorder.output(), "ONLY=this one\nB=\n");
}

TEST(ChildProcessTest, NoDescriptorSignalMaskOrIgnoredSignalIsInherited) {
    // A descriptor without close-on-exec, an ignored signal and a blocked one in the parent.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // An ignored signal stays ignored across exec and a blocked one stays blocked, so the child
    // has a clean state only if the launch resets both.
    const auto previous = std::signal(SIGUSR1, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &blocked, &old);

    Recorder recorder;
    // The shell reads its own mask with built-ins only: a shell blocks signals around its forks,
    // so a child reading the shell's status could catch that moment instead of what it inherited.
    auto child = shell(recorder,
                       "ls /proc/$$/fd; while read -r key value; do [ \"$key\" = SigBlk: ] && "
                       "printf '%s\\t%s\\n' \"$key\" \"$value\"; done < /proc/$$/status; kill -USR1 $$; echo survived");
    const auto status = recorder.waitForExit();

    // Put back before the checks, because later tests run in this same process.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::signal(SIGUSR1, previous);
    ::close(leaked);
    // Only the three standard descriptors are open and no signal is blocked. "survived" is absent
    // because SIGUSR1, no longer ignored, ended the shell.
    EXPECT_EQ(recorder.output(), "0\n1\n2\nSigBlk:\t0000000000000000\n");
    // For a child ended by a signal the status is the signal number, in the same int that holds
    // the exit code of a normal end.
    EXPECT_EQ(status, SIGUSR1);
}

// A quiet child's three streams are /dev/null; its exit is still reported, with no output.
TEST(ChildProcessTest, AQuietChildsStreamsAreTheNullDevice) {
    testing::TempDir dir;
    Recorder recorder;
    // The argument after the script becomes $0, here the path of a file. The script reports
    // through that file because its own output goes nowhere.
    ChildProcess::Launch launch{"/bin/sh",
                                {"-c", "printf '%s %s %s' $(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2) > \"$0\"; echo lost; exit 4",
                                 dir.file("streams")},
                                {"PATH=/usr/bin:/bin"}};
    launch.quiet = true;
    auto child = ChildProcess::spawn(launch, recorder.outputHandler(), recorder.exitHandler(), recorder.queue());
    EXPECT_EQ(recorder.waitForExit(), 4);
    EXPECT_EQ(recorder.output(), "");
    std::ifstream file(dir.file("streams"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "/dev/null /dev/null /dev/null");
}

TEST(ChildProcessTest, LaunchFailuresAreThrown) {
    testing::TempDir dir;
    {
        std::ofstream(dir.file("plain")) << "data";
        // The literal is split because a hex escape takes in all hex digits that follow, and the E
        // of "ELF" is one.
        std::ofstream(dir.file("garbage")) << "\x7f"
                                              "ELF not really";
    }
    // Makes the file executable so that its contents are what the launch fails on. "plain" keeps
    // no execute bit and fails on permission instead.
    ASSERT_EQ(::chmod(dir.file("garbage").c_str(), 0755), 0);
    const std::pair<std::string, int> cases[] = {
        {dir.file("missing"), ENOENT},
        {dir.file("plain"), EACCES},
        {dir.file("garbage"), ENOEXEC},
    };
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        Recorder recorder;
        try {
            // The error has to come out of spawn itself, with the system's error number, and not
            // as an exit status later.
            ChildProcess::spawn({path, {}, {}}, recorder.outputHandler(), recorder.exitHandler(), recorder.queue());
            ADD_FAILURE() << "started";
        } catch (const std::system_error& failure) {
            EXPECT_EQ(failure.code().value(), error);
        }
    }
}

TEST(ChildProcessTest, TerminateKillsAChildThatIgnoresTheSignal) {
    for (bool ignores : {false, true}) {
        SCOPED_TRACE(ignores);
        Recorder recorder;
        // The trap is set before "ready" is printed, so once output has arrived the signal is sure
        // to be ignored.
        auto child =
            shell(recorder, std::string(ignores ? "trap '' TERM; " : "") + "echo ready; while :; do sleep 0.05; done");
        while (recorder.output().empty()) std::this_thread::sleep_for(5ms);
        // Sends SIGTERM and allows 300 ms; a child still running then is killed, hence SIGKILL as
        // the status in the second pass. The child has ended by the time the call returns.
        child->terminate(300ms);
        EXPECT_FALSE(child->isRunning());
        EXPECT_EQ(child->exitStatus(), ignores ? SIGKILL : SIGTERM);
        // False tells that there was no running child left to signal.
        EXPECT_FALSE(child->sendSignal(SIGTERM));
    }
}

// A stop signal holds the child until it is continued; an ended child is not stopped.
TEST(ChildProcessTest, AStoppedChildIsSeenStoppedUntilItContinues) {
    Recorder recorder;
    auto child = shell(recorder, "echo ready; while :; do sleep 0.05; done");
    while (recorder.output().empty()) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(child->isStopped());
    // Stopping and continuing take effect some time after the signal is sent, so the state is
    // polled, for at most 20 seconds.
    const auto until = [&](bool stopped) {
        for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            if (child->isStopped() == stopped) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    };
    ASSERT_TRUE(child->sendSignal(SIGSTOP));
    EXPECT_TRUE(until(true));
    ASSERT_TRUE(child->sendSignal(SIGCONT));
    EXPECT_TRUE(until(false));
    ASSERT_TRUE(child->sendSignal(SIGSTOP));
    EXPECT_TRUE(until(true));
    // A stopped child cannot act on the termination signal: it is killed.
    child->terminate(100ms);
    EXPECT_FALSE(child->isStopped());
}

TEST(ChildProcessTest, ClearedExitHandlerIsNotCalled) {
    Recorder recorder;
    auto child = shell(recorder, "sleep 30");
    // Must come before terminate, which would otherwise lead to the handler being posted.
    child->clearExitHandler();
    child->terminate(2s);
    // Anything posted would have run before this marker.
    auto drained = std::make_shared<std::promise<void>>();
    auto done = drained->get_future();
    recorder.queue().post([drained] { drained->set_value(); });
    done.wait();
    // Only looks, without waiting: the queue has already worked through everything before the
    // marker.
    EXPECT_EQ(recorder.waitForExit(0ms), std::nullopt);
    // The child object still learns the status when no handler is told about it.
    EXPECT_EQ(child->exitStatus(), SIGTERM);
}

TEST(ChildProcessTest, DestroyingTheOwnerEndsTheChild) {
    Recorder recorder;
    auto child = shell(recorder, "sleep 30");
    // Kept aside because the child object is gone when the number is checked.
    const pid_t pid = child->pid();
    EXPECT_TRUE(child->isRunning());
    child.reset();
    // Killed and reaped: the number no longer names a process of ours.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace tessaray
