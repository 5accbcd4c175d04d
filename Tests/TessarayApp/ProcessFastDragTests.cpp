// A viewer's fast drag on the real program while its main thread is kept busy: Tessaray on an X
// server of the test's own, its own engine and the phone simulator, judged by the phone's state.
#include "ClientFrame.h"
#include "RawHttpClient.h"
#include "RunningProgramFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ProcessFastDragTest : public RunningProgramTest {};

// Frame requests on connections of their own, each frame written as PNG on the main thread, until the
// object goes.
class BusyMainThread {
public:
    explicit BusyMainThread(int port) {
        for (int i = 0; i < 3; ++i) {
            readers_.emplace_back([this, port] {
                RawHttpClient frames(static_cast<std::uint16_t>(port));
                while (busy_) {
                    frames.send("GET /v1/frame?format=png&maxwidth=4000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                    if (!frames.readReply()) break;
                }
            });
        }
    }
    ~BusyMainThread() {
        busy_ = false;
        for (auto& reader : readers_) reader.join();
    }

private:
    std::atomic<bool> busy_{true};
    std::vector<std::thread> readers_;
};

// Drags come in bursts faster than the phone takes them while frame requests keep the main thread
// busy, so the viewer's line fills and is let go of now and then; each drag ends in a release,
// and the last one wins: once the viewer's input has all left, the finger is up though the viewer
// is still connected. The first contact goes alone and reaches the phone before the bursts, so
// the phone holds a finger that only a release can lift.
TEST_F(ProcessFastDragTest, TheLastReleaseOfAFastDragWinsAgainstABusyMainThread) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    RawHttpClient viewer(static_cast<std::uint16_t>(apiPort_));
    viewer.send("GET /v1/ws?codec=jpeg HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const auto handshake = viewer.readReply();
    ASSERT_TRUE(handshake);
    ASSERT_EQ(handshake->status, 101);
    const std::int64_t since = nextEvent();
    const auto touchAt = [](double y) { return clientFrame(1, R"({"action":"touch","x":0.5,"y":)" + std::to_string(y) + "}"); };
    viewer.send(touchAt(0.3));
    const auto firstContact = events("hid.touch", since, 1);
    ASSERT_FALSE(firstContact.empty()) << "the first contact never reached the phone";
    ASSERT_EQ(firstContact.front()["phase"], "contact") << firstContact.front().dump();
    std::int64_t marker = 0;
    {
        const BusyMainThread busy(apiPort_);
        for (int drag = 0; drag < 4; ++drag) {
            std::string burst;
            for (int step = drag == 0 ? 1 : 0; step <= 150; ++step) {
                burst += touchAt(0.3 + 0.4 * step / 150.0);
                if (step % 8 == 7) {
                    viewer.send(burst);
                    burst.clear();
                    std::this_thread::sleep_for(1ms);
                }
            }
            viewer.send(burst + clientFrame(1, R"({"action":"touch","type":"release","x":0.5,"y":0.7})"));
        }
        // Commands run in arrival order, so once the home button that follows the last release
        // reaches the phone, every touch the viewer sent has left.
        viewer.send(clientFrame(1, R"({"action":"home"})"));
        for (const auto end = std::chrono::steady_clock::now() + 60s; marker == 0 && std::chrono::steady_clock::now() < end;) {
            for (const auto& entry : eventsSince(since))
                if (entry["kind"] == "hid.button") marker = entry["seq"].get<std::int64_t>();
            if (marker == 0) std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_NE(marker, 0) << "the home button after the drags never reached the phone";
    const json phone = simulator_->control({{"op", "state"}})["state"];
    EXPECT_EQ(phone["finger"]["down"], false) << phone.dump();
    std::vector<json> touches;
    for (const auto& entry : eventsSince(since))
        if (entry["kind"] == "hid.touch" && entry["seq"].get<std::int64_t>() < marker) touches.push_back(entry);
    ASSERT_FALSE(touches.empty());
    EXPECT_EQ(touches.back()["phase"], "release") << touches.back().dump();
}

}  // namespace
}  // namespace tessaray::testing
