// What the application's capture client accepts from the capture socket: a peer that sends
// too much, or a pool that does not hold what it claims, is refused before any pixel is read.
#include "Platform/Capture/CaptureError.h"
#include "Platform/Capture/CaptureSocketChannel.h"
#include "Platform/Capture/SimulatorCaptureSystem.h"
#include "Support/DescriptorPassing.h"
#include "Support/SocketWrite.h"
#include "Support/UnixSocket.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string framed(const std::string& body) {
    std::string out;
    const auto length = static_cast<std::uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
    return out + body;
}

// A capture socket that answers each connection with `script`, which reads and writes raw.
class ScriptedPeer {
public:
    ScriptedPeer(const std::string& path, std::function<void(int fd)> script)
        : listener_(listenUnixSocket(path)), script_(std::move(script)) {
        // A thread per connection: the client's device thread holds one open all along.
        thread_ = std::thread([this] {
            for (;;) {
                UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!connection) return;
                connections_.emplace_back([this, fd = std::move(connection)] { script_(fd.get()); });
            }
        });
    }
    // The clients are gone by now, so every connection thread ends.
    ~ScriptedPeer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
        for (auto& connection : connections_) connection.join();
    }

    // Reads one request frame (small); none at the end of the connection.
    static std::optional<Json> request(int fd) {
        char buffer[4096];
        const auto got = ::read(fd, buffer, sizeof(buffer));
        if (got <= 4) return std::nullopt;
        return Json::parse(std::string(buffer + 4, static_cast<std::size_t>(got - 4)));
    }
    static void reply(int fd, const Json& request, const Json& result, int descriptor = -1) {
        const std::string bytes = framed(Json{{"id", request["id"]}, {"ok", true}, {"result", result}}.dump());
        if (descriptor >= 0) sendWithDescriptor(fd, bytes.data(), bytes.size(), descriptor);
        else writeAll(fd, bytes.data(), bytes.size());
    }
    // Answers the hello and the device thread's watch (holding that connection until it ends).
    // True when the connection goes on with another request, left in `next`.
    static bool greet(int fd, std::optional<Json>& next) {
        auto hello = request(fd);
        if (!hello) return false;
        reply(fd, *hello, Json::object());
        next = request(fd);
        if (!next) return false;
        if ((*next)["op"] == "watch") {
            reply(fd, *next, {{"devices", Json::array()}});
            while (request(fd)) {
            }
            return false;
        }
        return true;
    }

private:
    UniqueFd listener_;
    std::function<void(int)> script_;
    std::thread thread_;
    std::vector<std::thread> connections_;  // the accepting thread's only
};

TEST(CaptureClientBounds, AMessageOverTheLimitEndsTheConnection) {
    testing::TempDir folder;
    const auto path = folder.file("capture");
    ScriptedPeer peer(path, [](int fd) {
        if (auto hello = ScriptedPeer::request(fd)) ScriptedPeer::reply(fd, *hello, Json::object());
        const std::string tooLong = framed(std::string(CaptureSocketChannel::maxMessageBytes + 1, ' '));
        writeAll(fd, tooLong.data(), tooLong.size());
        char ignored[16];
        while (::read(fd, ignored, sizeof(ignored)) > 0) {
        }
    });
    auto channel = CaptureSocketChannel::connect(path, 2000ms);
    ASSERT_TRUE(channel);
    EXPECT_FALSE(channel->read());
}

// A simulator that stops reading: once a send runs out of time (perhaps half written), the
// connection ends, so the reader sees its end instead of a stream that lost its framing, and
// later sends fail at once.
TEST(CaptureClientBounds, ASendThatTimesOutEndsTheConnection) {
    testing::TempDir folder;
    const auto path = folder.file("capture");
    std::atomic<bool> done{false};
    ScriptedPeer peer(path, [&done](int fd) {
        if (auto hello = ScriptedPeer::request(fd)) ScriptedPeer::reply(fd, *hello, Json::object());
        // Reads nothing more until the client has given up.
        while (!done.load()) std::this_thread::sleep_for(10ms);
    });
    auto channel = CaptureSocketChannel::connect(path, 2000ms);
    ASSERT_TRUE(channel);
    channel->prepareForReader();
    const Json big{{"op", "release"}, {"padding", std::string(60 * 1024, 'x')}};
    bool sent = true;
    for (int i = 0; i < 1000 && sent; ++i) sent = channel->send(big);
    EXPECT_FALSE(sent) << "the socket's buffer filled and a send ran out of time";
    EXPECT_FALSE(channel->read()) << "the connection ended";
    EXPECT_FALSE(channel->send(Json{{"op", "release"}, {"index", 0}}));
    done = true;
}

TEST(CaptureClientBounds, APoolSmallerThanItsGeometryIsRefused) {
    struct Case {
        const char* name;
        Json result;
        std::size_t fileBytes;
    };
    const Json good{{"width", 4}, {"height", 4}, {"bytesPerRow", 16}, {"pixelFormat", "BGRA"},
                    {"bufferBytes", 4096}, {"bufferCount", 2}};
    auto with = [&](const char* key, Json value) {
        Json result = good;
        result[key] = std::move(value);
        return result;
    };
    const std::vector<Case> cases{
        {"file shorter than the pool", good, 4096},
        {"rows shorter than the width", with("bytesPerRow", 15), 8192},
        {"buffer smaller than its plane", with("bufferBytes", 63), 8192},
        {"no buffers", with("bufferCount", 0), 8192},
        {"too many buffers", with("bufferCount", 65), 8192 * 64},
        {"another pixel format", with("pixelFormat", "420v"), 8192},
        {"negative width", with("width", -4), 8192},
    };
    testing::TempDir folder;
    const auto path = folder.file("capture");
    std::atomic<const Case*> running{nullptr};
    ScriptedPeer peer(path, [&](int fd) {
        std::optional<Json> open;
        if (!ScriptedPeer::greet(fd, open)) return;
        const Case& c = *running.load();
        const int file = ::memfd_create("pool", MFD_CLOEXEC);
        if (::ftruncate(file, static_cast<off_t>(c.fileBytes)) != 0) std::abort();
        ScriptedPeer::reply(fd, *open, c.result, file);
        ::close(file);
    });
    const CaptureDevice phone{"U", "Phone", {CaptureMediaType::muxed}};
    SimulatorCaptureSystem system({path, false, 10s});
    for (const auto& c : cases) {
        running = &c;
        try {
            system.openInput(phone);
            ADD_FAILURE() << c.name << ": opened";
        } catch (const CaptureError& error) {
            EXPECT_EQ(error.kind(), CaptureError::Kind::openFailed) << c.name;
        }
    }
}

}  // namespace
}  // namespace tessaray
