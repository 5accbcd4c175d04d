// The local API's server layer in the real program: who holds its places, how it reads the wire
// (HTTP/1.1 and WebSocket framing as their standards say), what its studio page lets others do
// with it, and what its H.264 stream says of its timing. The phone simulator's event log judges
// what reached the phone.
#include "Platform/Defaults/UserDefaults.h"
#include "RawHttpClient.h"
#include "RunningProgramFixture.h"
#include "TestSupport/SavedMessages.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;

const std::string token(64, 'e');

// The exit status of a command run without a shell.
int run(const std::string& program, std::vector<std::string> arguments) {
    Output output;
    SerialQueue exits("tessaray.test.run");
    const auto child = ChildProcess::spawn({program, std::move(arguments), Environment::childEnvironment({})},
                                           output.handler(), nullptr, exits);
    if (!child->waitForExit(30s)) return -1;
    return child->exitStatus().value_or(-1);
}

// A network namespace of the test's own, joined to this one by a veth pair: another machine on a
// link of its own (a /24 of the test's own), at peerAddress, that reaches this one at hostAddress.
class OtherMachine {
public:
    OtherMachine() {
        const auto pid = static_cast<unsigned>(::getpid());
        name_ = "tessaray-test-" + std::to_string(pid);
        hostLink_ = "tsr" + std::to_string(pid % 1000000) + "h";
        peerLink_ = "tsr" + std::to_string(pid % 1000000) + "n";
        subnet_ = "10." + std::to_string(200 + pid % 50) + "." + std::to_string(pid / 50 % 256) + ".";
        hostAddress = subnet_ + "1";
        peerAddress = subnet_ + "2";
        const std::string ip = "/usr/sbin/ip";
        ready_ = run(ip, {"netns", "add", name_}) == 0;
        made_ = ready_;
        ready_ = ready_ && run(ip, {"link", "add", hostLink_, "type", "veth", "peer", "name", peerLink_}) == 0;
        ready_ = ready_ && run(ip, {"link", "set", peerLink_, "netns", name_}) == 0;
        ready_ = ready_ && run(ip, {"addr", "add", hostAddress + "/24", "dev", hostLink_}) == 0;
        ready_ = ready_ && run(ip, {"link", "set", hostLink_, "up"}) == 0;
        ready_ = ready_ && run(ip, {"-n", name_, "addr", "add", peerAddress + "/24", "dev", peerLink_}) == 0;
        ready_ = ready_ && run(ip, {"-n", name_, "link", "set", peerLink_, "up"}) == 0;
        ready_ = ready_ && run(ip, {"-n", name_, "link", "set", "lo", "up"}) == 0;
    }
    // `count` more addresses of the other machine, each a peer of its own to this one; none when
    // they cannot be added.
    std::vector<std::string> moreAddresses(int count) {
        std::vector<std::string> added;
        for (int i = 0; i < count; ++i) {
            const std::string address = subnet_ + std::to_string(next_++);
            if (run("/usr/sbin/ip", {"-n", name_, "addr", "add", address + "/24", "dev", peerLink_}) != 0) return {};
            added.push_back(address);
        }
        return added;
    }
    ~OtherMachine() {
        run("/usr/sbin/ip", {"link", "del", hostLink_});
        if (made_) run("/usr/sbin/ip", {"netns", "del", name_});
    }
    bool ready() const { return ready_; }
    // Runs `work` on a thread that lives in the other machine's namespace: the sockets it makes
    // are that machine's.
    std::thread onIt(std::function<void()> work) const {
        return std::thread([path = "/var/run/netns/" + name_, work = std::move(work)] {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                ADD_FAILURE() << "cannot enter " << path;
                if (fd >= 0) ::close(fd);
                return;
            }
            ::close(fd);
            work();
        });
    }

    std::string hostAddress;
    std::string peerAddress;

private:
    std::string name_;
    std::string hostLink_;
    std::string peerLink_;
    std::string subnet_;
    int next_ = 3;
    bool made_ = false;
    bool ready_ = false;
};

// A WebSocket client on a plain socket, for frames that no library would send.
struct RawViewer {
    explicit RawViewer(int port, const std::string& target = "/v1/ws?codec=jpeg") : client(static_cast<std::uint16_t>(port)) {
        client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        const auto reply = client.readReply(true, 10s);
        switched = reply && reply->status == 101;
    }
    // The status of the server's Close, past the binary messages before it; 0 for a Close without
    // one, none when none comes.
    std::optional<int> closeStatus() {
        for (;;) {
            const auto head = client.read(2, 10s);
            if (!head) return std::nullopt;
            std::uint64_t length = static_cast<std::uint8_t>((*head)[1]) & 0x7F;
            const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
            if (extra) {
                const auto bytes = client.read(static_cast<std::size_t>(extra), 10s);
                if (!bytes) return std::nullopt;
                length = 0;
                for (const char c : *bytes) length = (length << 8) | static_cast<std::uint8_t>(c);
            }
            const auto payload = client.read(static_cast<std::size_t>(length), 10s);
            if (!payload) return std::nullopt;
            if ((static_cast<std::uint8_t>((*head)[0]) & 0x0F) != 0x8) continue;
            if (payload->size() < 2) return 0;
            return (static_cast<std::uint8_t>((*payload)[0]) << 8) | static_cast<std::uint8_t>((*payload)[1]);
        }
    }

    RawHttpClient client;
    bool switched = false;
};

// A client frame with its first byte as given (FIN, RSV bits, opcode), masked unless `masked`
// is false.
std::string frame(std::uint8_t first, const std::string& payload, bool masked = true) {
    std::string out(1, static_cast<char>(first));
    const char mask = masked ? static_cast<char>(0x80) : 0;
    if (payload.size() <= 125) {
        out.push_back(static_cast<char>(mask | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        out += {static_cast<char>(mask | 126), static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xFF)};
    } else {
        out.push_back(static_cast<char>(mask | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
    }
    const std::string key = "\x37\xfa\x21\x3d";
    if (masked) out += key;
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
    return out;
}

std::string closePayload(int status) { return {static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)}; }

// The resident memory of a process in KiB, from /proc.
std::int64_t residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
    return -1;
}

class ProcessLocalAPIServerTest : public RunningProgramTest {
protected:
    // A tap of 18 bytes, its length given by `lengthLine`.
    static std::string tapRequest(const std::string& extraHeaders, const std::string& lengthLine = "Content-Length: 18\r\n") {
        return "POST /v1/tap HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + lengthLine + "\r\n" + R"({"x":0.25,"y":0.4})";
    }
    std::uint16_t port() const { return static_cast<std::uint16_t>(apiPort_); }
    // Loopback's clients, each on a connection of its own: a status request, a WebSocket viewer
    // up to its first message and an MJPEG stream up to its first part. Those not served, by name.
    std::vector<std::string> loopbackClientsUnserved() {
        std::vector<std::string> unserved;
        try {
            const auto status = RawHttpClient::exchange(port(), "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            if (!status || status->status != 200) unserved.push_back("status");
            RawViewer viewer(apiPort_);
            if (!viewer.switched || !viewer.client.read(2, 20s)) unserved.push_back("viewer");
            RawHttpClient stream(port());
            stream.send("GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            const auto head = stream.readReply(true, 20s);
            const std::string part = "--frame_boundary_tessaray\r\n";
            if (!head || head->status != 200 || stream.read(part.size(), 20s) != part) unserved.push_back("MJPEG");
        } catch (const std::exception& error) {
            unserved.push_back(error.what());
        }
        return unserved;
    }
    // Whether a touch reached the phone after `since`, once a quiet second has passed.
    bool touchedSince(std::int64_t since) {
        std::this_thread::sleep_for(1s);
        for (const auto& entry : eventsSince(since))
            if (entry["kind"] == "hid.touch") return true;
        return false;
    }
};

// Requests that a proxy and this server could frame or read differently, and a refused HEAD, as
// RFC 9112 has them: refused with 400 and the connection closed, before anything reaches the
// phone. What the standard asks to be served (a target in absolute form, a client that waits for
// "100 Continue") is served.
TEST_F(ProcessLocalAPIServerTest, TheWireIsReadAsHTTP11Says) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    const std::string handshake = "GET /v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        bool head = false;
        // A refused handshake leaves the connection to the next request.
        bool closes = true;
        std::optional<std::string> webSocketVersion = std::nullopt;
    };
    const Case cases[] = {
        // Answered at once: the connection is not held until its time runs out.
        {"bare LF line ends", "GET /v1/status HTTP/1.1\nHost: 127.0.0.1\n\n", 400},
        {"HTTP/2.0", "GET /v1/status HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 505},
        {"no version", "GET /v1/status\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"a lower-case method", "get /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 501},
        // Refused at the line that settles it, with the rest of the block still to come.
        {"another Host, the block unfinished", "GET /v1/status HTTP/1.1\r\nHost: evil.example\r\n", 403},
        {"a handshake of version 8", handshake + key + "Sec-WebSocket-Version: 8\r\n\r\n", 426, false, false, "13"},
        {"a handshake of no version", handshake + key + "\r\n", 426, false, false, "13"},
        {"a handshake with a one-byte key", handshake + "Sec-WebSocket-Key: a\r\nSec-WebSocket-Version: 13\r\n\r\n", 400, false,
         false},
        {"a handshake by POST", "POST" + handshake.substr(3) + key + "Sec-WebSocket-Version: 13\r\n\r\n", 400, false, false},
        {"a handshake over HTTP/1.0",
         "GET /v1/ws HTTP/1.0" + handshake.substr(handshake.find("\r\n")) + key + "Sec-WebSocket-Version: 13\r\n\r\n", 400,
         false, false},
        {"a space before the colon", tapRequest("", "Content-Length :18\r\n"), 400},
        {"a line that begins with a colon", tapRequest(":Content-Length: 5\r\n"), 400},
        {"one length written two ways", tapRequest("Content-Length: 018\r\n"), 400},
        {"two Host lines", tapRequest("Host: 127.0.0.1\r\n"), 400},
        {"two Origin lines", tapRequest("Origin: http://127.0.0.1:" + std::to_string(apiPort_) + "\r\nOrigin: http://127.0.0.1:" +
                                        std::to_string(apiPort_) + "\r\n"),
         400},
        {"a refused HEAD", "HEAD /v1/status HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, true},
    };
    const std::int64_t since = nextEvent();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpClient client(port());
        client.send(c.bytes);
        const auto reply = client.readReply(c.head, 20s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << reply->head;
        EXPECT_EQ(reply->header("sec-websocket-version"), c.webSocketVersion);
        if (!c.closes) {
            client.send("GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            const auto next = client.readReply(false, 20s);
            ASSERT_TRUE(next);
            EXPECT_EQ(next->status, 200);
            continue;
        }
        EXPECT_EQ(reply->header("connection"), "close");
        // Nothing after the reply: no body for a HEAD, no next request for the others.
        EXPECT_FALSE(client.read(1, 1s));
        EXPECT_TRUE(client.waitForClose(10s));
    }
    EXPECT_FALSE(touchedSince(since));
    // curl, which no one here wrote, sends the methods as given.
    for (const char* method : {"get", "PUT"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", method, base + "/v1/status"}), "501");
    }

    // curl through a proxy sends the absolute form; the program is its own proxy here.
    const json status = json::parse(curl({"--proxy", base, base + "/v1/status"}), nullptr, false);
    EXPECT_EQ(status.value("api", ""), "tessaray-local") << status.dump();

    // A client that waits for "100 Continue" is told to go on, and its tap reaches the phone.
    const std::int64_t beforeTap = nextEvent();
    RawHttpClient waiting(port());
    const std::string tap = tapRequest("Expect: 100-continue\r\n");
    const std::size_t bodyAt = tap.find("\r\n\r\n") + 4;
    waiting.send(tap.substr(0, bodyAt));
    EXPECT_EQ(waiting.read(25, 20s), "HTTP/1.1 100 Continue\r\n\r\n");
    waiting.send(tap.substr(bodyAt));
    const auto tapped = waiting.readReply(false, 20s);
    ASSERT_TRUE(tapped);
    EXPECT_EQ(tapped->status, 200) << tapped->body;
    EXPECT_FALSE(tapTouches(beforeTap).empty());
}

// A request whose client ends its sending side with it is not run, however often it comes and
// however busy the server's connections are (a viewer sends pings as fast as it can meanwhile); a
// request that keeps it open is.
TEST_F(ProcessLocalAPIServerTest, ARequestFollowedAtOnceByAHalfCloseIsNeverRun) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        RawViewer viewer(apiPort_);
        std::string pings;
        while (pings.size() < 60000) pings += frame(0x89, "");
        while (!stop && viewer.client.send(pings)) {
        }
    });
    const std::int64_t since = nextEvent();
    for (int attempt = 0; attempt < 96; ++attempt) {
        SCOPED_TRACE(attempt);
        RawHttpClient client(port());
        // One rule for both versions, and whatever follows the request (an HTTP/1.0 client's
        // habit of a CR LF after the body).
        std::string tap = tapRequest("");
        if (attempt % 2 == 1) tap.replace(tap.find("HTTP/1.1"), 8, "HTTP/1.0");
        if (attempt % 4 >= 2) tap += "\r\n";
        client.sendAndEndSending(tap);
        EXPECT_FALSE(client.readReply(false, 5s));
        EXPECT_TRUE(client.waitForClose(10s));
    }
    stop = true;
    busy.join();
    EXPECT_FALSE(touchedSince(since));
    const std::int64_t beforeTap = nextEvent();
    RawHttpClient client(port());
    client.send(tapRequest(""));
    const auto reply = client.readReply(false, 20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_FALSE(tapTouches(beforeTap).empty());
}

// Every connection the program accepted sends its replies at once (TCP_NODELAY), so pipelined
// requests do not each wait for the client's delayed acknowledgement: read from the program's own
// sockets, taken with pidfd_getfd.
TEST_F(ProcessLocalAPIServerTest, TheProgramsConnectionsSendWithoutDelay) {
    if (IsSkipped()) return;
    ASSERT_FALSE(printedBase().empty()) << applicationOutput_.snapshot();
    RawHttpClient client(port());
    client.send("GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(client.readReply(false, 20s));
    ASSERT_TRUE(client.readReply(false, 20s));
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, application_->pid(), 0));
    if (process < 0) GTEST_SKIP() << "no pidfd_open here: " << std::strerror(errno);
    int accepted = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(application_->pid()) + "/fd")) {
        std::error_code error;
        if (!std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:")) continue;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, process, std::stoi(entry.path().filename().string()), 0));
        if (fd < 0) continue;
        sockaddr_storage local{};
        socklen_t size = sizeof local;
        int listening = 1;
        socklen_t flagSize = sizeof listening;
        const bool served = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
                            local.ss_family == AF_INET &&
                            ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port) == port() &&
                            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagSize) == 0 && !listening;
        if (served) {
            int noDelay = 0;
            flagSize = sizeof noDelay;
            EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &flagSize), 0);
            EXPECT_NE(noDelay, 0);
            ++accepted;
        }
        ::close(fd);
    }
    ::close(process);
    EXPECT_GE(accepted, 1);
}

// No page of another site may frame the studio page and lay its bait over it.
TEST_F(ProcessLocalAPIServerTest, TheStudioPageRefusesFramesOfOtherOrigins) {
    if (IsSkipped()) return;
    const std::string base = printedBase();
    ASSERT_FALSE(base.empty()) << applicationOutput_.snapshot();
    for (const char* path : {"/", "/web", "/web/", "/index.html"}) {
        SCOPED_TRACE(path);
        const std::string reply = curl({"--include", base + path});
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
        EXPECT_NE(reply.find("\r\nX-Frame-Options: SAMEORIGIN\r\n"), std::string::npos);
        EXPECT_NE(reply.find("\r\nContent-Security-Policy: frame-ancestors 'self'\r\n"), std::string::npos);
    }
}

// Client frames as RFC 6455 has a server read them: frames against the rules end the viewer with
// the status the RFC names, and their commands never reach the phone; a fragmented command does,
// from a standard client library.
TEST_F(ProcessLocalAPIServerTest, ViewerFramesAreReadAsRFC6455Says) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    const std::string tap = R"({"action":"tap","x":0.25,"y":0.4})";
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"an unmasked frame", frame(0x81, tap, false), 1002},
        {"an RSV bit with no extension", frame(0xC1, tap), 1002},
        {"a reserved opcode", frame(0x83, tap), 1002},
        {"a close of one byte", frame(0x88, "\x03"), 1002},
        {"a close of status 999", frame(0x88, closePayload(999)), 1002},
        {"a close of status 1005", frame(0x88, closePayload(1005)), 1002},
        {"a close of status 26450", frame(0x88, closePayload(26450)), 1002},
        {"a message past 64 KiB", frame(0x82, std::string(70000, ' ') + tap), 1009},
        {"a message of endless empty fragments", [&] {
             std::string bytes = frame(0x01, tap);
             for (int i = 0; i < 1000; ++i) bytes += frame(0x00, "");
             return bytes;
         }(), 1009},
        {"a text that is not UTF-8", frame(0x81, R"({"action":"tap","x":0.25,"y":0.4,"n":")" "\xFF" R"("})"), 1007},
        {"a close of status 1000", frame(0x88, closePayload(1000) + "bye"), 1000},
    };
    const std::int64_t since = nextEvent();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawViewer viewer(apiPort_);
        ASSERT_TRUE(viewer.switched);
        viewer.client.send(c.bytes);
        EXPECT_EQ(viewer.closeStatus(), c.status);
        EXPECT_TRUE(viewer.client.waitForClose(10s));
    }
    EXPECT_FALSE(touchedSince(since));

    // Python's websockets sends a command in three fragments, pings, and closes with 1000 once the
    // tap has reached the phone (a viewer that leaves takes its commands not yet run with it).
    const std::int64_t beforeTap = nextEvent();
    const std::string tapped = folder_.file("tapped");
    Output output;
    SerialQueue exits("tessaray.test.websockets");
    const std::string script =
        "import asyncio, os, sys, websockets\n"
        "async def main():\n"
        "    async with websockets.connect(sys.argv[1]) as socket:\n"
        "        await socket.send(['{\"action\":\"tap\",', '\"x\":0.25,', '\"y\":0.4}'])\n"
        "        await asyncio.wait_for(await socket.ping(b'p'), timeout=20)\n"
        "        for _ in range(600):\n"
        "            if os.path.exists(sys.argv[2]): break\n"
        "            await asyncio.sleep(0.05)\n"
        "        await socket.close(code=1000)\n"
        "        print(socket.close_code)\n"
        "asyncio.run(main())\n";
    const auto child = ChildProcess::spawn(
        {"/usr/bin/python3", {"-c", script, "ws" + base.substr(4) + "/v1/ws?codec=jpeg", tapped}, Environment::childEnvironment({})},
        output.handler(), nullptr, exits);
    const std::vector<json> touches = tapTouches(beforeTap);
    std::ofstream(tapped).put('\n');
    ASSERT_TRUE(child->waitForExit(40s));
    EXPECT_EQ(child->exitStatus(), 0) << output.snapshot() << "\n(run scripts/install-deps for python3-websockets)";
    EXPECT_EQ(output.snapshot(), "1000\n");
    ASSERT_FALSE(touches.empty());
    EXPECT_EQ(touches.back()["phase"], "release");
}

// A viewer that floods empty messages as fast as it can is held back, and one that floods the
// empty fragments of one message that never ends is closed; the program's memory stays bounded
// meanwhile.
TEST_F(ProcessLocalAPIServerTest, AFloodOfEmptyMessagesIsHeldBackAndKeepsMemoryBounded) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    const pid_t pid = application_->pid();
    struct Case {
        const char* name;
        std::string first;
        std::string repeated;
        bool closes;
    };
    const Case cases[] = {
        {"empty messages", "", frame(0x81, ""), false},
        {"empty fragments of one message", frame(0x01, "{"), frame(0x00, ""), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t before = residentKiB(pid);
        ASSERT_GT(before, 0);
        RawViewer viewer(apiPort_);
        ASSERT_TRUE(viewer.switched);
        std::string burst;
        while (burst.size() < 60000) burst += c.repeated;
        // Far more than a bounded server keeps: an unbounded one would have grown by several
        // times the bound (an empty message kept costs 40 bytes for its 6), and it is sent well
        // within the idle limit that closes the viewer, which reads nothing.
        // A sanitizer's program reads the held-back flood so slowly that a whole one would outlast
        // that limit: there a quarter of it looks for memory faults, not for the bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        constexpr std::int64_t floodBytes = std::int64_t{4} << 20;
#else
        constexpr std::int64_t floodBytes = std::int64_t{16} << 20;
#endif
        // A generous bound: the whole flood kept would be over 100 MB. AddressSanitizer keeps
        // freed memory in its quarantine (256 MB) before it hands it out again, and its shadow
        // of what the program holds grows with it.
#if defined(__SANITIZE_ADDRESS__)
        constexpr std::int64_t boundKiB = (64 + 256 + 64) * 1024;
#elif defined(__SANITIZE_THREAD__)
        // ThreadSanitizer's shadow of each byte the program touches.
        constexpr std::int64_t boundKiB = (64 + 64) * 1024;
#else
        constexpr std::int64_t boundKiB = 64 * 1024;
#endif
        std::int64_t sent = 0;
        std::int64_t peak = before;
        // The server's end shows as a send that fails.
        bool closed = !viewer.client.send(c.first);
        for (int burstCount = 0; sent < floodBytes && !closed && peak - before < boundKiB; ++burstCount) {
            closed = !viewer.client.send(burst);
            sent += static_cast<std::int64_t>(burst.size());
            if (burstCount % 100 == 0) peak = std::max(peak, residentKiB(pid));
        }
        peak = std::max(peak, residentKiB(pid));
        EXPECT_EQ(closed, c.closes) << sent << " bytes sent";
        EXPECT_LT(peak - before, boundKiB) << "from " << before << " KiB to " << peak << " KiB";
    }
    EXPECT_EQ(json::parse(curl({base + "/v1/status"}), nullptr, false).value("ok", false), true);
}

// With remote access on, another machine without the token locks no one out: 64 connections of
// its own that each send a request and keep the connection, and a thousand that send nothing, while
// loopback requests, a WebSocket viewer and an MJPEG stream on the machine itself are answered.
class ProcessLocalAPIRemotePressureTest : public ProcessLocalAPIServerTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        machine_ = std::make_unique<OtherMachine>();
        if (!machine_->ready()) GTEST_SKIP() << "no network namespace could be made here";
        const auto defaults =
            UserDefaults::persistent(std::filesystem::path(folder_.file("config")) / "Tessaray" / "UserDefaults.json");
        defaults->setBoolean("tessaray.localAPI.allowRemote", true);
        defaults->setString("tessaray.localAPI.accessToken", token);
        ProcessLocalAPIServerTest::SetUp();
    }
    void TearDown() override {
        ProcessLocalAPIServerTest::TearDown();
        machine_.reset();
    }
    std::unique_ptr<OtherMachine> machine_;
};

TEST_F(ProcessLocalAPIRemotePressureTest, AMachineWithoutTheTokenLocksNoOneOut) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    // The other machine reaches the program, and is refused without the token.
    std::atomic<bool> stop{false};
    std::atomic<int> refusals{0};
    const std::string request = "GET /v1/status HTTP/1.1\r\nHost: " + machine_->hostAddress + ":" + std::to_string(apiPort_) +
                                "\r\nConnection: keep-alive\r\n\r\n";
    std::thread pressure = machine_->onIt([&] {
        // 64 that each keep their connection and send a request every second, replaced when
        // the program closes them.
        std::vector<std::unique_ptr<RawHttpClient>> silent;
        bool silentMade = false;
        std::vector<std::unique_ptr<RawHttpClient>> kept(64);
        std::vector<std::chrono::steady_clock::time_point> sentAt(kept.size());
        while (!stop) {
            for (std::size_t i = 0; i < kept.size() && !stop; ++i) {
                try {
                    if (kept[i]) {
                        if (const auto reply = kept[i]->readReply(false, 1ms); reply && reply->status == 401) ++refusals;
                        if (kept[i]->waitForClose(1ms)) kept[i].reset();
                    }
                    if (!kept[i]) {
                        kept[i] = std::make_unique<RawHttpClient>(port(), machine_->hostAddress);
                        sentAt[i] = {};
                    }
                    if (std::chrono::steady_clock::now() - sentAt[i] >= 1s) {
                        kept[i]->send(request);
                        sentAt[i] = std::chrono::steady_clock::now();
                    }
                } catch (const std::exception&) {
                    kept[i].reset();
                }
            }
            // Once the 64 are in, a thousand that send nothing.
            for (int i = 0; !silentMade && i < 1000; ++i) {
                try {
                    silent.push_back(std::make_unique<RawHttpClient>(port(), machine_->hostAddress));
                } catch (const std::exception&) {
                }
            }
            silentMade = true;
        }
    });
    const bool reached = eventually([&] { return refusals > 0; }, 30s);
    std::vector<std::string> failures;
    for (int round = 0; round < 5 && reached; ++round) {
        for (const auto& client : loopbackClientsUnserved()) failures.push_back(client + " in round " + std::to_string(round));
        std::this_thread::sleep_for(1s);
    }
    stop = true;
    pressure.join();
    ASSERT_TRUE(reached) << "the other machine never reached the program";
    EXPECT_EQ(failures, std::vector<std::string>{});
    // The token still opens the API to the other machine.
    std::optional<RawHttpClient::Reply> withToken;
    machine_->onIt([&] {
        for (int attempt = 0; attempt < 100 && !withToken; ++attempt) {
            try {
                RawHttpClient client(port(), machine_->hostAddress);
                client.send("GET /v1/status HTTP/1.1\r\nHost: " + machine_->hostAddress + "\r\nAuthorization: Bearer " + token + "\r\n\r\n");
                withToken = client.readReply(false, 2s);
            } catch (const std::exception&) {
            }
            if (!withToken) std::this_thread::sleep_for(200ms);
        }
    }).join();
    ASSERT_TRUE(withToken);
    EXPECT_EQ(withToken->status, 200);
}

// Four addresses of the other machine fill the places of peers without the token, 8 silent
// connections each, opening again each one the program closes: a token holder from an address the
// program has not seen is still served, every time.
TEST_F(ProcessLocalAPIRemotePressureTest, AddressesWithoutTheTokenKeepOutNoNewTokenHolder) {
    if (IsSkipped()) return;
    ASSERT_FALSE(connectedBase().empty());
    const std::vector<std::string> addresses = machine_->moreAddresses(4 + 20);
    ASSERT_EQ(addresses.size(), 24u) << "the other machine has no more addresses";
    std::atomic<bool> stop{false};
    std::atomic<bool> held{false};
    std::thread pressure = machine_->onIt([&] {
        std::vector<std::unique_ptr<RawHttpClient>> clients(32);
        while (!stop) {
            for (std::size_t i = 0; i < clients.size(); ++i) {
                try {
                    if (clients[i] && clients[i]->waitForClose(1ms)) clients[i].reset();
                    if (!clients[i]) clients[i] = std::make_unique<RawHttpClient>(port(), machine_->hostAddress, addresses[i / 8]);
                } catch (const std::exception&) {
                    clients[i].reset();
                }
            }
            held = true;
        }
    });
    ASSERT_TRUE(eventually([&] { return held.load(); }, 60s));
    std::vector<std::string> unserved;
    machine_->onIt([&] {
        for (std::size_t i = 4; i < addresses.size(); ++i) {
            try {
                RawHttpClient client(port(), machine_->hostAddress, addresses[i]);
                client.send("GET /v1/status HTTP/1.1\r\nHost: " + machine_->hostAddress + "\r\nAuthorization: Bearer " + token +
                            "\r\n\r\n");
                const auto reply = client.readReply(false, 20s);
                if (!reply || reply->status != 200) unserved.push_back(addresses[i]);
            } catch (const std::exception& error) {
                unserved.push_back(addresses[i] + ": " + error.what());
            }
        }
    }).join();
    stop = true;
    pressure.join();
    EXPECT_EQ(unserved, std::vector<std::string>{});
}

// Loopback alone: connections that never send lose their places soon, long before the idle limit,
// while a connection that began its request keeps its own. Together they fill the 64 places, so
// that none has to make room for another.
TEST_F(ProcessLocalAPIServerTest, SilentConnectionsLoseTheirPlacesBeforeBegunRequestsDo) {
    if (IsSkipped()) return;
    ASSERT_FALSE(printedBase().empty()) << applicationOutput_.snapshot();
    RawHttpClient begun(port());
    begun.send("GET /v1/status HTTP/1.1\r\n");
    std::vector<std::unique_ptr<RawHttpClient>> silent;
    for (int i = 0; i < 63; ++i) silent.push_back(std::make_unique<RawHttpClient>(port()));
    for (auto& client : silent) EXPECT_TRUE(client->waitForClose(90s));
    // The begun request is still there to finish.
    begun.send("Host: 127.0.0.1\r\n\r\n");
    const auto reply = begun.readReply(false, 20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// A local process that keeps more idle connections open than the program has places, opening
// again each one the program closes, locks no one out: loopback requests, a WebSocket viewer and
// an MJPEG stream are served throughout, past the time when the silent ones are closed anyway.
TEST_F(ProcessLocalAPIServerTest, IdleLocalConnectionsLockNoOneOut) {
    if (IsSkipped()) return;
    ASSERT_FALSE(connectedBase().empty());
    std::atomic<bool> stop{false};
    std::atomic<bool> held{false};
    std::thread idle([&] {
        std::vector<std::unique_ptr<RawHttpClient>> clients(70);
        while (!stop) {
            for (auto& client : clients) {
                try {
                    if (client && client->waitForClose(1ms)) client.reset();
                    if (!client) client = std::make_unique<RawHttpClient>(port());
                } catch (const std::exception&) {
                    client.reset();
                }
            }
            held = true;
        }
    });
    ASSERT_TRUE(eventually([&] { return held.load(); }, 60s));
    std::vector<std::string> failures;
    for (int round = 0; round < 12; ++round) {
        for (const auto& client : loopbackClientsUnserved()) failures.push_back(client + " in round " + std::to_string(round));
        std::this_thread::sleep_for(1s);
    }
    stop = true;
    idle.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
}

// With remote access on and a settings file too full to take the access token, a request from
// another machine is answered 503 with the reason, and the program goes on.
class ProcessLocalAPIFullSettingsTest : public ProcessLocalAPIServerTest {
protected:
    void SetUp() override {
        address_ = RawHttpClient::machineIPv4Address();
        if (!address_) GTEST_SKIP() << "no non-loopback address on this machine";
        const std::filesystem::path file = std::filesystem::path(folder_.file("config")) / "Tessaray" / "UserDefaults.json";
        const auto defaults = UserDefaults::persistent(file);
        defaults->setBoolean("tessaray.localAPI.allowRemote", true);
        // Filled to a few dozen bytes below the bound: room for small settings, none for a token.
        std::size_t filler = UserDefaults::maxFileBytes - 200;
        defaults->setString("test.filler", std::string(filler, 'f'));
        filler += UserDefaults::maxFileBytes - 40 - std::filesystem::file_size(file);
        defaults->setString("test.filler", std::string(filler, 'f'));
        ProcessLocalAPIServerTest::SetUp();
    }
    std::optional<std::string> address_;
};

TEST_F(ProcessLocalAPIFullSettingsTest, NoRoomForTheTokenIsAnsweredNotFatal) {
    if (IsSkipped()) return;
    const std::string base = printedBase();
    ASSERT_FALSE(base.empty()) << applicationOutput_.snapshot();
    RawHttpClient client(port(), *address_);
    client.send("GET /v1/status HTTP/1.1\r\nHost: " + *address_ + "\r\n\r\n");
    const auto reply = client.readReply(false, 20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(json::parse(reply->body, nullptr, false),
              (json{{"ok", false},
                    {"error", "access token unavailable: Settings not saved: the settings file would grow past 1 MiB."}}));
    EXPECT_TRUE(client.waitForClose(10s));
    EXPECT_EQ(json::parse(curl({base + "/v1/status"}), nullptr, false).value("ok", false), true);
    EXPECT_FALSE(application_->exitStatus()) << applicationOutput_.snapshot();
}

// The H.264 stream states no frame rate of its own: its frames come as the phone's screen
// changes, so a saved stream is not played at a made-up rate. Every sequence parameter set goes
// without timing information, and the stream still decodes whole.
TEST_F(ProcessLocalAPIServerTest, TheH264StreamStatesNoMadeUpFrameRate) {
    if (IsSkipped()) return;
    if (!hasViewerClient()) GTEST_SKIP() << "no ws client: run scripts/install-deps";
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    const auto [status, output] = view("ws" + base.substr(4) + "/v1/ws", folder_.file("h264"), 20, R"([{"action":"keyframe"}])");
    ASSERT_EQ(status, 0) << output;
    const auto packets = savedMessages(folder_.file("h264"));
    ASSERT_EQ(packets.size(), 20u);
    {
        std::ofstream stream(folder_.file("saved.h264"), std::ios::binary);
        for (const auto& packet : packets) stream.write(packet.data() + 1, static_cast<std::streamsize>(packet.size() - 1));
    }
    Output trace;
    SerialQueue exits("tessaray.test.ffmpeg");
    const auto ffmpeg = ChildProcess::spawn(
        {"/usr/bin/ffmpeg",
         {"-v", "info", "-nostdin", "-f", "h264", "-i", folder_.file("saved.h264"), "-c", "copy", "-bsf:v", "trace_headers", "-f",
          "null", "-"},
         Environment::childEnvironment({})},
        trace.handler(), nullptr, exits);
    ASSERT_TRUE(ffmpeg->waitForExit(30s));
    EXPECT_EQ(ffmpeg->exitStatus(), 0) << trace.snapshot();
    const std::string text = trace.snapshot();
    const std::regex flag(R"(timing_info_present_flag +\d = (\d))");
    int sets = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), flag); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[1].str(), "0");
        ++sets;
    }
    EXPECT_GE(sets, 1) << text.substr(0, 2000);
    // And it decodes with no complaint.
    Output decoded;
    const auto decoder = ChildProcess::spawn(
        {"/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-f", "h264", "-i", folder_.file("saved.h264"), "-f", "null", "-"},
         Environment::childEnvironment({})},
        decoded.handler(), nullptr, exits);
    ASSERT_TRUE(decoder->waitForExit(30s));
    EXPECT_EQ(decoder->exitStatus(), 0);
    EXPECT_EQ(decoded.snapshot(), "");
}

}  // namespace
}  // namespace tessaray::testing
