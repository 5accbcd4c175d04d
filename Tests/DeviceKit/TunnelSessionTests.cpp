/*
 * Checks how TunnelSession finds, launches, awaits and ends its engine, mostly with short shell
 * scripts written to a temporary folder in the engine's place. The fixture names the script in
 * TESSARAY_ENGINE and builds the session one port below the engine's. That port is held by a
 * socket that refuses connections, an HTTP server or a PortHolder process, depending on what the
 * session should meet. Failures of the wait come back as values to compare, while exits arrive
 * separately through the main executor and are collected by ExitWatch.
 */
#include "DeviceKit/TunnelSession.h"
#include "PortHolder.h"
#include "Support/UniqueFd.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/LoopbackHttpServer.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A loopback port held for one test: bound but not listening, so connections to it are refused
// and no other program can take it meanwhile.
class ReservedPort {
public:
    // The port in the zeroed address is 0, so the kernel picks a free one and getsockname() tells
    // which. SOCK_CLOEXEC keeps the engine from inheriting the socket, which would hold the port
    // beyond this object's life.
    ReservedPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (!socket_ || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::system_error(errno, std::generic_category(), "reserve a port");
        port_ = ntohs(address.sin_port);
    }
    int port() const { return port_; }

private:
    UniqueFd socket_;
    int port_ = 0;
};

// The exit reports of a session, as its callback saw them. The callback runs on the main
// executor and shares the record, which may outlive the watch.
class ExitWatch {
public:
    TunnelSession::ExitCallback callback() {
        return [record = record_](std::int32_t status) {
            {
                // The lock ends with this block, before the notification, so a woken waiter does
                // not run straight into a held mutex.
                std::lock_guard lock(record->mutex);
                record->statuses.push_back(status);
                // Stays false after a single call off the main executor, however many correct ones
                // follow.
                record->onMain = record->onMain && MainExecutor::get().isCurrent();
            }
            record->changed.notify_all();
        };
    }
    std::optional<std::int32_t> wait(std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(record_->mutex);
        // The predicate is tested before sleeping, so a report that came before wait() is not
        // missed. When the bound runs out the result is empty, which differs from any expected
        // status.
        record_->changed.wait_for(lock, bound, [&] { return !record_->statuses.empty(); });
        return record_->statuses.empty() ? std::nullopt : std::optional(record_->statuses.front());
    }
    // Lets everything already posted to the main executor run, then tells how many reports came.
    std::size_t reportsAfterDrain() {
        auto drained = std::make_shared<std::promise<void>>();
        auto done = drained->get_future();
        // Queued behind the reports already posted, so they have run when the promise is set. The
        // wait has no bound: called on the main executor itself, this would block for good.
        MainExecutor::get().post([drained] { drained->set_value(); });
        done.wait();
        std::lock_guard lock(record_->mutex);
        return record_->statuses.size();
    }
    bool allOnMain() const {
        std::lock_guard lock(record_->mutex);
        return record_->onMain;
    }

private:
    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::int32_t> statuses;
        bool onMain = true;
    };
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// Signal 0 delivers nothing and only checks that the process exists. A child that has ended but
// has not been reaped still exists, so true also means that somebody collected its exit status.
bool processGone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// A file that is missing or cannot be opened reads as an empty string, so the comparison in the
// test fails rather than this function.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class TunnelSessionTest : public ::testing::Test {
protected:
    TunnelSessionTest() : environment_({"TESSARAY_ENGINE", "TESSARAY_RCTL", "TESSARAY_NATIVE"}) {
        // Keeps the session file inside the test's folder, so a session file left elsewhere cannot
        // be taken for this engine's.
        environment_.set("TESSARAY_RSD_PATH", dir_.file("rsd.json"));
    }

    // An engine file in the test folder with `contents`, made executable and named in
    // TESSARAY_ENGINE.
    std::string engine(const std::string& name, const std::string& contents, mode_t mode = 0755) {
        const std::string path = dir_.file(name);
        // The stream is a temporary, closed at the end of this statement. That matters for copied
        // programs: Linux refuses to execute a file that is still open for writing.
        std::ofstream(path, std::ios::binary) << contents;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        environment_.set("TESSARAY_ENGINE", path);
        return path;
    }

    static DeviceInfo device(std::string type = "USB") { return DeviceInfo{"U1", std::move(type)}; }

    // The engine on `enginePort`: the session is built on the port below it.
    static std::shared_ptr<TunnelSession> session(int enginePort, DeviceInfo info = device()) {
        // For an engine port of 8091 the session is created on 8090, and its control address is
        // then 8091 again.
        return TunnelSession::create(std::move(info), enginePort - 1);
    }

    // Blocks the test's thread while the wait runs on queue_. A null result means the tunnel
    // became ready; any failure is handed back instead of thrown.
    std::exception_ptr waitReady(const std::shared_ptr<TunnelSession>& tunnel, Nanoseconds timeout) {
        try {
            spawn(queue_, tunnel->waitUntilReady(timeout)).get();
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    }

    // A wait that succeeded and a failure of another type both give an empty result, so comparing
    // with an expected TunnelError fails in either case.
    static std::optional<TunnelError> tunnelError(std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const TunnelError& error) {
            return error;
        } catch (...) {
        }
        return std::nullopt;
    }

    // Members are destroyed in reverse order, so the queue and the environment go before the
    // folder their paths point into.
    testing::TempDir dir_;
    testing::EnvironmentScope environment_;
    SerialQueue queue_{"test.tunnel-session"};
};

TEST_F(TunnelSessionTest, ControlAddressIsThePortAboveTheApplications) {
    const auto tunnel = TunnelSession::create(device(), 8090);
    EXPECT_EQ(tunnel->httpPort(), 8090);
    EXPECT_EQ(tunnel->controlBaseURL(), "http://127.0.0.1:8091");
    EXPECT_FALSE(tunnel->isAlive());
    EXPECT_FALSE(tunnel->rsdSession());
}

TEST_F(TunnelSessionTest, ArgumentsAndEnvironmentOfTheEngine) {
    struct Case {
        const char* connectionType;
        std::optional<std::string> rctl;
        const char* transport;
        const char* expectedRctl;
    };
    // Only the exact spelling "USB" selects the usb transport; "usb" counts as wifi. TESSARAY_RCTL
    // becomes 1 when it is unset, and a value already there is passed on as it is.
    const Case cases[] = {
        {"USB", std::nullopt, "usb", "1"},
        {"Network", "0", "wifi", "0"},
        {"usb", "yes", "wifi", "yes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connectionType);
        environment_.set("TESSARAY_RCTL", c.rctl);
        // Set to 0 on purpose: the engine must still see 1, so the session overrides this
        // variable, unlike TESSARAY_RCTL.
        environment_.set("TESSARAY_NATIVE", "0");
        // Both files are written before the script exits, so they are complete once the exit is
        // reported. The shell's $0 is the script's path, which is why the expected arguments begin
        // with it.
        const std::string path = engine("engine.sh", "printf '%s\\n' \"$0\" \"$@\" > " + dir_.file("args") +
                                                         "\nenv > " + dir_.file("env") + "\nexit 1\n");
        ReservedPort port;
        ExitWatch exits;
        const auto tunnel = session(port.port(), device(c.connectionType));
        tunnel->start();
        tunnel->setOnProcessExit(exits.callback());
        EXPECT_EQ(tunnelError(waitReady(tunnel, 10s)), TunnelError::exited(1));
        EXPECT_EQ(exits.wait(), 1);
        EXPECT_TRUE(exits.allOnMain());

        EXPECT_EQ(readFile(dir_.file("args")), path + "\n--udid\nU1\n--transport\n" + c.transport + "\n--http-port\n" +
                                                   std::to_string(port.port()) + "\n");
        // The leading newline lets a variable on the first line match too. Searching for a newline
        // on both sides compares the whole line, so neither a longer name nor a longer value
        // passes.
        const std::string environment = "\n" + readFile(dir_.file("env"));
        EXPECT_NE(environment.find("\nTESSARAY_NATIVE=1\n"), std::string::npos);
        EXPECT_NE(environment.find("\nTESSARAY_RCTL=" + std::string(c.expectedRctl) + "\n"), std::string::npos);
        EXPECT_NE(environment.find("\nTESSARAY_RSD_PATH=" + dir_.file("rsd.json") + "\n"), std::string::npos);
    }
}

// The engine port held by another running application's engine (a holder under a shell that
// waits for it, as the reclaimer's tests have it), which is left alone: this engine gets a free
// port, which the control address follows, rather than move to one nobody learns while this
// session asks the other engine.
TEST_F(TunnelSessionTest, AnEnginePortOfAnotherApplicationsEngineGivesTheEngineAFreeOne) {
    // After -c and its script, bash takes the next arguments as $0 and $1, here the holder's path
    // and the lock file. The wait keeps bash alive as the holder's parent, so the holder does not
    // look like an engine left behind.
    testing::PortHolder other("/bin/bash", {"-c", "\"$0\" --lock \"$1\" & wait", testing::PortHolder::builtPath(),
                                            dir_.file("tessaray_phone.lock")});
    const int taken = other.port();
    engine("engine.sh", "printf '%s\\n' \"$@\" > " + dir_.file("args") + "\nexit 1\n");
    ExitWatch exits;
    const auto tunnel = session(taken);
    ::testing::internal::CaptureStderr();
    // Captured around start() alone, because the move to another port is announced there.
    tunnel->start();
    const std::string said = ::testing::internal::GetCapturedStderr();
    tunnel->setOnProcessExit(exits.callback());
    EXPECT_EQ(exits.wait(), 1);
    const std::string url = tunnel->controlBaseURL();
    // Fatal, because the port is cut out of the address by the length of this prefix. The same
    // number must then appear in the engine's arguments and in the message.
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    const std::string given = url.substr(std::string_view("http://127.0.0.1:").size());
    EXPECT_NE(given, std::to_string(taken));
    EXPECT_NE(readFile(dir_.file("args")).find("--http-port\n" + given + "\n"), std::string::npos) << readFile(dir_.file("args"));
    EXPECT_NE(said.find("TunnelSession: port " + std::to_string(taken) + " is taken; the engine listens on " + given + "\n"),
              std::string::npos)
        << said;
}

// A caller may set the callback after start(): an engine that ended first is still reported,
// once, unless the session was stopped.
TEST_F(TunnelSessionTest, AnExitBeforeTheCallbackIsSetIsReportedOnceItIsSet) {
    for (const bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "stopped first" : "not stopped");
        engine("engine.sh", "exit 6\n");
        ReservedPort port;
        const auto tunnel = session(port.port());
        tunnel->start();
        EXPECT_EQ(tunnelError(waitReady(tunnel, 10s)), TunnelError::exited(6));
        // Not handed to the session yet, so nothing can be recorded here. The drain is what
        // counts: it makes the main executor handle the exit while no callback is set.
        ExitWatch exits;
        // The exit has been handed to the main executor, with nobody to tell.
        EXPECT_EQ(exits.reportsAfterDrain(), 0u);
        if (stopFirst) tunnel->stop();
        tunnel->setOnProcessExit(exits.callback());
        if (stopFirst) {
            EXPECT_EQ(exits.reportsAfterDrain(), 0u);
            continue;
        }
        EXPECT_EQ(exits.wait(), 6);
        EXPECT_TRUE(exits.allOnMain());
        // Setting a callback again must not replay the exit, so the count stays at one.
        tunnel->setOnProcessExit(exits.callback());
        EXPECT_EQ(exits.reportsAfterDrain(), 1u);
    }
}

TEST_F(TunnelSessionTest, ScriptsRunThroughTheShellAndProgramsDirectly) {
    struct Case {
        const char* name;
        std::string contents;
        int status;
    };
    // The status tells which way each file was run. Started by its named interpreter, the second
    // would end with the 1 of /bin/false instead of 4, and "exit 5" is no valid Python. The copy
    // of /bin/true is a real program, which gives 0 only when executed directly.
    const Case cases[] = {
        {"engine.sh", "exit 3\n", 3},
        // The shell reads the first line as a comment, whatever interpreter it names.
        {"engine", "#!/bin/false\nexit 4\n", 4},
        {"engine.py", "exit 5\n", 5},
        {"TrueEngine", readFile("/bin/true"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine(c.name, c.contents);
        ReservedPort port;
        const auto tunnel = session(port.port());
        tunnel->start();
        EXPECT_EQ(tunnelError(waitReady(tunnel, 10s)), TunnelError::exited(c.status));
    }

    // Begins like an ELF program, so it is executed directly and the system refuses it; start()
    // itself must throw then. The literal is split because E is a hex digit and would otherwise be
    // read as part of the \x7f escape.
    engine("NotAProgram",
           "\x7f"
           "ELF, or not quite");
    ReservedPort port;
    const auto tunnel = session(port.port());
    EXPECT_THROW(tunnel->start(), std::system_error);
    EXPECT_FALSE(tunnel->isAlive());
}

TEST_F(TunnelSessionTest, ResolveEngineSearchOrder) {
    const fs::path root = dir_.path();
    const auto place = [&](const fs::path& path, fs::perms perms = fs::perms::owner_all) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        fs::permissions(path, perms);
        return path;
    };
    // Nine folders below root. Counting the application's own folder, d9 is the first and root the
    // tenth, so root/bin is still found from here. From d10 root would be the eleventh, and the
    // search ends before it.
    const fs::path deep = root / "d1/d2/d3/d4/d5/d6/d7/d8/d9";
    const fs::path overridden = place(root / "custom/MyEngine");
    const fs::path notExecutable = place(root / "custom/Plain", fs::perms::owner_read | fs::perms::owner_write);
    const fs::path beside = place(root / "app/TessarayEngine");
    const fs::path checkout = place(root / "bin/TessarayEngine");
    const fs::path fromCwd = place(root / "work/bin/TessarayEngine");
    fs::create_directories(root / "app2/TessarayEngine");  // a folder, not a file
    fs::create_directories(deep / "d10");
    fs::create_directories(root / "work/sub");

    struct Case {
        const char* what;
        TunnelSession::EngineSearch where;
        std::optional<fs::path> expected;
    };
    // An empty field leaves that place out of the search. The last case shows the limit for the
    // current directory: from d1/d2 only that folder and d1 are looked at, so root/bin, two levels
    // up, is not found.
    const Case cases[] = {
        {"the override first", {overridden.string(), root / "app/Tessaray", root / "work"}, overridden},
        {"an override that cannot run is passed over", {notExecutable.string(), root / "app/Tessaray", {}}, beside},
        {"a missing override is passed over", {(root / "nothing").string(), root / "app/Tessaray", {}}, beside},
        {"a folder named like the engine is no engine", {std::nullopt, root / "app2/Tessaray", {}}, checkout},
        {"bin/ of the folders above the application", {std::nullopt, deep / "Tessaray", {}}, checkout},
        {"at most ten folders", {std::nullopt, deep / "d10/Tessaray", {}}, std::nullopt},
        {"the current directory", {std::nullopt, deep / "d10/Tessaray", root / "work"}, fromCwd},
        {"the current directory's parent", {std::nullopt, std::nullopt, root / "work/sub"}, fromCwd},
        {"nowhere", {std::nullopt, std::nullopt, root / "d1/d2"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(TunnelSession::resolveEngine(c.where), c.expected) << c.what;
}

TEST_F(TunnelSessionTest, EngineThatNeverAnswersTimesOutAndStopsSilently) {
    // With exec the shell becomes the sleep, so the session's pid is the process that has to end.
    // Without it, ending the shell could leave the sleep running.
    engine("engine.sh", "exec sleep 30\n");
    ReservedPort port;
    ExitWatch exits;
    const auto tunnel = session(port.port());
    tunnel->start();
    tunnel->setOnProcessExit(exits.callback());
    // Taken before stop(), which clears the identifier.
    const pid_t pid = *tunnel->processIdentifier();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(tunnelError(waitReady(tunnel, 1s)), TunnelError::timeout());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    // A timeout ends only the wait; the engine keeps running until stop().
    EXPECT_TRUE(tunnel->isAlive());

    tunnel->stop();
    EXPECT_FALSE(tunnel->isAlive());
    EXPECT_FALSE(tunnel->processIdentifier());
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(exits.reportsAfterDrain(), 0u);
}

TEST_F(TunnelSessionTest, StatusRequestsEndAtTheDeadline) {
    testing::LoopbackHttpServer server;
    server.setHandler([](const auto&) {
        testing::LoopbackHttpServer::Reply reply;
        // The request is accepted but left unanswered, so only the session's own deadline can end
        // it.
        reply.hold = true;
        return reply;
    });
    engine("engine.sh", "exec sleep 30\n");
    // The server in this process already holds the engine port, and the session keeps that port:
    // the status requests below reach the server.
    const auto tunnel = session(server.port());
    tunnel->start();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(tunnelError(waitReady(tunnel, 1s)), TunnelError::timeout());
    // Not the minute that one unanswered request could otherwise take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_GE(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, "/status");
}

TEST_F(TunnelSessionTest, EngineThatAnswersThenWritesItsSessionFile) {
    const std::string ready = dir_.file("ready");
    testing::LoopbackHttpServer server;
    // Answers 503 until the script creates the ready file, so the wait must go on asking after an
    // answer that is not a success.
    server.setHandler([ready](const auto&) {
        testing::LoopbackHttpServer::Reply reply;
        if (!fs::exists(ready)) reply.status = 503;
        return reply;
    });
    const std::string sessionJSON = R"({"host": "fd00:7e55::1", "hid_socket": ")" + dir_.file("hid.sock") +
                                    R"(", "video_socket": ")" + dir_.file("video.sock") + "\"}";
    // The ready file appears after 0.6 s and the session file half a second later, so the wait has
    // to go on looking for the file after the 200. The umask leaves the file readable by its owner
    // only.
    engine("engine.sh", "sleep 0.6\n: > " + ready + "\nsleep 0.5\numask 077\nprintf '%s' '" + sessionJSON +
                            "' > \"$TESSARAY_RSD_PATH\"\nexec sleep 30\n");
    const auto tunnel = session(server.port());
    tunnel->start();
    EXPECT_EQ(waitReady(tunnel, 20s), nullptr);
    EXPECT_EQ(tunnel->rsdSession(), (RsdSession{"fd00:7e55::1", dir_.file("hid.sock"), dir_.file("video.sock")}));
    EXPECT_TRUE(tunnel->isAlive());
    // Polled until the engine was up; nothing after the 200.
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    for (const auto& request : requests) EXPECT_EQ(request.path, "/status");
}

TEST_F(TunnelSessionTest, NoSessionFileAfterTheAnswerIsNoError) {
    testing::LoopbackHttpServer server;
    engine("engine.sh", "exec sleep 30\n");
    const auto tunnel = session(server.port());
    tunnel->start();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(waitReady(tunnel, 10s), nullptr);
    // The server answers at once, so the time goes into waiting for the file. When sessionFileWait
    // runs out the tunnel still counts as ready, only without a session.
    EXPECT_GE(std::chrono::steady_clock::now() - started, TunnelSession::sessionFileWait);
    EXPECT_FALSE(tunnel->rsdSession());
}

TEST_F(TunnelSessionTest, CancelledWaitEndsWithCancellation) {
    engine("engine.sh", "exec sleep 30\n");
    ReservedPort port;
    const auto tunnel = session(port.port());
    tunnel->start();
    auto wait = spawn(queue_, tunnel->waitUntilReady(30s));
    // Gives the wait time to get under way, so the cancellation meets it in progress.
    std::this_thread::sleep_for(300ms);
    wait.cancel();
    EXPECT_THROW(wait.get(), CancellationError);
}

TEST_F(TunnelSessionTest, StopKillsAnEngineThatIgnoresTheTermination) {
    // The empty trap makes the shell ignore SIGTERM, and its sleeps inherit that. There is no exec
    // here, because the shell with the loop has to remain the engine.
    engine("engine.sh", "trap '' TERM\necho ready\nwhile :; do sleep 0.05; done\n");
    ReservedPort port;
    ExitWatch exits;
    const auto tunnel = session(port.port());
    tunnel->start();
    tunnel->setOnProcessExit(exits.callback());
    const pid_t pid = *tunnel->processIdentifier();
    // Leaves the shell time to set its trap. A signal before that would end it at once, and stop()
    // would return before the grace period is over.
    std::this_thread::sleep_for(200ms);
    const auto started = std::chrono::steady_clock::now();
    tunnel->stop();
    EXPECT_GE(std::chrono::steady_clock::now() - started, TunnelSession::stopGrace);
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(exits.reportsAfterDrain(), 0u);
}

TEST_F(TunnelSessionTest, ReleasingTheSessionStopsTheEngine) {
    engine("engine.sh", "exec sleep 30\n");
    ReservedPort port;
    auto tunnel = session(port.port());
    tunnel->start();
    const pid_t pid = *tunnel->processIdentifier();
    // Drops the only reference the test holds. The destructor must end and reap the engine before
    // it returns, as the check follows at once.
    tunnel.reset();
    EXPECT_TRUE(processGone(pid));
}

TEST_F(TunnelSessionTest, StaleEngineOnThePortIsEndedFirst) {
    // Started directly, with neither a waiting shell nor a lock file, so the session takes it for
    // a leftover and ends it, unlike the holder of another application's engine above.
    testing::PortHolder stale(testing::PortHolder::builtPath());
    engine("engine.sh", "exit 1\n");
    const auto tunnel = session(stale.port());
    tunnel->start();
    // start() returns once the stale engine has ended; its own watcher may reap it a moment later.
    ASSERT_TRUE(stale.process().waitForExit(std::chrono::seconds(5)));
    // For a child ended by a signal the status is the signal's number, so this also shows that
    // SIGTERM was enough.
    EXPECT_EQ(stale.process().exitStatus(), SIGTERM);
}

// Octal 303 and 251 are the bytes C3 and A9, which together make "é". The session must keep C3
// until the next read completes it. The byte 377 (FF) never occurs in UTF-8, so the "bad" line is
// left out, and "end" directly follows the first line. The sleeps keep the reads apart.
TEST_F(TunnelSessionTest, OutputReachesStandardErrorInWholeCharacters) {
    // Each printf is its own read: the first ends inside "é", the third is not UTF-8.
    engine("engine.sh",
           "printf 'h\\303'\nsleep 0.3\nprintf '\\251llo\\n'\nsleep 0.3\nprintf 'bad \\377\\n'\nsleep 0.3\n"
           "printf 'end\\n'\nexit 0\n");
    ReservedPort port;
    ExitWatch exits;
    ::testing::internal::CaptureStderr();
    const auto tunnel = session(port.port());
    tunnel->start();
    tunnel->setOnProcessExit(exits.callback());
    const auto exited = exits.wait();
    std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(exited, 0);
    // The identifier can still be read after an engine has ended by itself, whereas stop() clears
    // it.
    const std::string launchLine =
        "TunnelSession engine=engine.sh pid=" + std::to_string(*tunnel->processIdentifier()) + " udid=U1\n";
    const auto launched = written.find(launchLine);
    ASSERT_NE(launched, std::string::npos) << written;
    // The engine may have begun its first line before the session wrote its own.
    written.erase(launched, launchLine.size());
    EXPECT_NE(written.find("h\xC3\xA9llo\nend\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("bad"), std::string::npos) << written;
}

TEST(TunnelErrorTest, Descriptions) {
    const std::pair<TunnelError, std::string> cases[] = {
        {TunnelError::exited(1), "engine exited (1)"},
        {TunnelError::exited(-3), "engine exited (-3)"},
        {TunnelError::missingEngine(),
         "TessarayEngine is missing from this app. Reinstall Tessaray or rebuild with ./tools/build_engine.sh"},
        {TunnelError::timeout(), "tunnel status timeout"},
    };
    // The same text must come from both description() and what(), so code that catches a plain
    // std::exception shows it too.
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        EXPECT_STREQ(error.what(), text.c_str());
    }
}

}  // namespace
}  // namespace tessaray
