// A viewer's fast drag on the real program while its main thread is kept busy: Tessaray on an X
// server of the test's own, its own engine and the phone simulator, judged by the phone's state.
#include "ClientFrame.h"
#include "RawHttpClient.h"
#include "RunningProgramFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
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
// and the last one wins: once the phone's touches have stopped, the finger is up though the
// viewer is still connected.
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
    json phone;
    {
        const BusyMainThread busy(apiPort_);
        for (int drag = 0; drag < 4; ++drag) {
            std::string burst;
            for (int step = 0; step <= 150; ++step) {
                const double y = 0.3 + 0.4 * step / 150.0;
                burst += clientFrame(1, R"({"action":"touch","x":0.5,"y":)" + std::to_string(y) + "}");
                if (step % 8 == 7) {
                    viewer.send(burst);
                    burst.clear();
                    std::this_thread::sleep_for(1ms);
                }
            }
            viewer.send(burst + clientFrame(1, R"({"action":"touch","type":"release","x":0.5,"y":0.7})"));
        }
        // On a slow machine every drag can find the line full of its own presses and be let go
        // of whole, and then nothing reaches the phone: a finger up too.
        events("hid.touch", since, 1);
        // Settled: no touch for 2 s.
        std::int64_t touches = -1;
        auto quietSince = std::chrono::steady_clock::now();
        for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
            phone = simulator_->control({{"op", "state"}})["state"];
            const std::int64_t now = phone["counters"]["touches"].get<std::int64_t>();
            if (now != touches) {
                touches = now;
                quietSince = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - quietSince >= 2s) {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_EQ(phone["finger"]["down"], false) << phone.dump();
    const auto made = eventsSince(since);
    const auto last = std::find_if(made.rbegin(), made.rend(), [](const json& e) { return e["kind"] == "hid.touch"; });
    if (last != made.rend()) EXPECT_EQ((*last)["phase"], "release") << last->dump();
}

}  // namespace
}  // namespace tessaray::testing
