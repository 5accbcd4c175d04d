// Stream clients of the real program that stop reading: Tessaray on an X server of the test's own,
// its own engine and the phone simulator, with the idle limit shortened, and the simulated phone's
// state as the judge of what a stalled viewer still holds.
#include "ClientFrame.h"
#include "RunningProgramFixture.h"
#include "TestSupport/EnvironmentScope.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A client that asks for a stream, sends what it is told to and never reads a byte, with a receive
// buffer of 4096 bytes: a frozen browser tab, or a laptop gone to sleep.
class StalledPeer {
public:
    explicit StalledPeer(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int size = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
    }
    ~StalledPeer() { ::close(fd_); }
    StalledPeer(const StalledPeer&) = delete;
    StalledPeer& operator=(const StalledPeer&) = delete;

    bool connected() const { return connected_; }
    void send(const std::string& bytes) const {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    // Whether the server has let the connection go, found without reading: `probe`, which a live
    // stream drops, comes back as a reset once the server's socket is gone.
    bool serverLetGo(const std::string& probe) const {
        send(probe);
        pollfd state{fd_, 0, 0};
        ::poll(&state, 1, 200);
        return (state.revents & (POLLERR | POLLHUP)) != 0;
    }

private:
    int fd_;
    bool connected_ = false;
};

bool within(std::chrono::seconds limit, const std::function<bool()>& condition) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

// The idle limit is 2 s here instead of 60 s.
class ProcessStalledStreamTest : public RunningProgramTest {
protected:
    explicit ProcessStalledStreamTest(bool changingPhone) {
        stampFrames_ = changingPhone;
        environment_.set("TESSARAY_API_IDLE_MS", "2000");
    }

    // JPEG and H.264 viewers that press a finger and a key and then stop reading are closed, and
    // their finger and key let go on the phone; a stalled MJPEG client is closed too.
    void stalledStreamsAreClosed() {
        const std::string base = connectedBase();
        ASSERT_FALSE(base.empty());
        const auto phone = [&] { return simulator_->control({{"op", "state"}})["state"]; };
        for (const char* target : {"/v1/ws?codec=jpeg", "/v1/ws"}) {
            SCOPED_TRACE(target);
            StalledPeer viewer(apiPort_);
            ASSERT_TRUE(viewer.connected());
            viewer.send(std::string("GET ") + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
            viewer.send(clientFrame(1, R"({"action":"touch","x":0.25,"y":0.4})") +
                        clientFrame(1, R"({"action":"key","usage":4})"));
            json held;
            ASSERT_TRUE(within(20s, [&] {
                held = phone();
                return held["finger"]["down"] == true && held["heldUsages"] == json::array({4});
            })) << held.dump();
            json now;
            EXPECT_TRUE(within(30s, [&] {
                now = phone();
                return now["finger"]["down"] == false && now["heldUsages"].empty();
            })) << now.dump();
            EXPECT_TRUE(within(10s, [&] { return viewer.serverLetGo(clientFrame(9, "ping")); }));
        }
        StalledPeer mjpeg(apiPort_);
        ASSERT_TRUE(mjpeg.connected());
        mjpeg.send("GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_TRUE(within(30s, [&] { return mjpeg.serverLetGo("x"); }));
    }

    EnvironmentScope environment_;
};

class ProcessStalledStreamOfAStillPhoneTest : public ProcessStalledStreamTest {
protected:
    ProcessStalledStreamOfAStillPhoneTest() : ProcessStalledStreamTest(false) {}
};

class ProcessStalledStreamOfAChangingPhoneTest : public ProcessStalledStreamTest {
protected:
    ProcessStalledStreamOfAChangingPhoneTest() : ProcessStalledStreamTest(true) {}
};

// Only the keep-alive goes out once a second.
TEST_F(ProcessStalledStreamOfAStillPhoneTest, StalledStreamsAreClosedAndLetGo) {
    if (IsSkipped()) return;
    stalledStreamsAreClosed();
}

// Every frame differs, so each stream sends all it can.
TEST_F(ProcessStalledStreamOfAChangingPhoneTest, StalledStreamsAreClosedAndLetGo) {
    if (IsSkipped()) return;
    stalledStreamsAreClosed();
}

}  // namespace
}  // namespace tessaray::testing
