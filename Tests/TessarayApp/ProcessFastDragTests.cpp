// A viewer's fast drag on the real program while its main thread is kept busy: Tessaray on an X
// server of the test's own, its own engine and the phone simulator, judged by the phone's state.
#include "ClientFrame.h"
#include "RawHttpClient.h"
#include "RunningProgramFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ProcessFastDragTest : public RunningProgramTest {
protected:
    // A JPEG viewer of the program, once the phone is connected and the handshake answered; none,
    // with the failure noted, otherwise.
    std::unique_ptr<RawHttpClient> connectedViewer() {
        if (connectedBase().empty()) return nullptr;
        auto viewer = std::make_unique<RawHttpClient>(static_cast<std::uint16_t>(apiPort_));
        viewer->send("GET /v1/ws?codec=jpeg HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        const auto handshake = viewer->readReply();
        if (!handshake || handshake->status != 101) {
            ADD_FAILURE() << "no handshake: " << (handshake ? handshake->head : "nothing");
            return nullptr;
        }
        return viewer;
    }
    // Reads the phone's log after `since` into seen_; false, with why kept in unread_, once it
    // cannot be read.
    bool readPhoneLog(std::int64_t since) {
        try {
            seen_ = eventsSince(since);
            return true;
        } catch (const std::exception& error) {
            unread_ = error.what();
            return false;
        }
    }
    // The tests' taps are the only touches at x 0.25, 16383 on the phone.
    static bool atTheTap(const json& entry) { return entry["kind"] == "hid.touch" && entry["x"] == 16383; }
    // Whether the phone's log as last read holds the lift of the tap.
    bool seenTheTapLifted() const {
        return std::any_of(seen_.begin(), seen_.end(),
                           [](const json& entry) { return atTheTap(entry) && entry["phase"] == "release"; });
    }
    // For a failure: the phone's last input as last read, and the program's output.
    std::string whatThePhoneSaw() {
        std::string text = unread_.empty() ? std::string() : "(the phone's log could not be read: " + unread_ + ")\n";
        text += "the phone's last input:\n";
        std::vector<const json*> input;
        for (const auto& entry : seen_)
            if (entry.value("kind", std::string()).starts_with("hid.")) input.push_back(&entry);
        for (std::size_t i = input.size() > 24 ? input.size() - 24 : 0; i < input.size(); ++i)
            text += input[i]->dump() + "\n";
        return text + "(" + std::to_string(input.size()) + " in all)\nthe program's output:\n" +
               applicationOutput_.snapshot();
    }

    std::vector<json> seen_;
    std::string unread_;
};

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
// busy, so the viewer's line fills and the viewer is held back now and then; each drag ends in a
// release, and the last one wins: once the viewer's input has all left, the finger is up though
// the viewer is still connected. The first contact goes alone and reaches the phone before the bursts, so
// the phone holds a finger that only a release can lift.
TEST_F(ProcessFastDragTest, TheLastReleaseOfAFastDragWinsAgainstABusyMainThread) {
    if (IsSkipped()) return;
    const auto connected = connectedViewer();
    ASSERT_TRUE(connected);
    RawHttpClient& viewer = *connected;
    const std::int64_t since = nextEvent();
    const auto touchAt = [](double y) { return clientFrame(1, R"({"action":"touch","x":0.5,"y":)" + std::to_string(y) + "}"); };
    viewer.send(touchAt(0.3));
    const auto firstContact = events("hid.touch", since, 1);
    ASSERT_FALSE(firstContact.empty()) << "the first contact never reached the phone";
    ASSERT_EQ(firstContact.front()["phase"], "contact") << firstContact.front().dump();
    bool lifted = false;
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
        // Commands run in arrival order, and the tap's touches queue behind the drags' on their
        // way to the phone, so once the tap that follows the last release reaches the phone,
        // every touch the viewer sent before it has gone out. Not a button, which the engine
        // takes in turn with touches and so may pass a release still waiting there; nor the
        // "home" action, whose own tap and swipe would lift the finger for the drags, and whose
        // swipe a loaded machine bunches, so that it rightly stops before its button.
        viewer.send(clientFrame(1, R"({"action":"tap","x":0.25,"y":0.05})"));
        // Well within the simulator's life, so that a tap that never comes is told with the
        // phone's log.
        for (const auto end = std::chrono::steady_clock::now() + 30s; !lifted && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(100ms);
            if (!readPhoneLog(since)) break;
            lifted = seenTheTapLifted();
        }
    }
    ASSERT_TRUE(lifted) << "the tap after the drags never reached the phone; " << whatThePhoneSaw();
    // The drags' last touch, just before the tap's first, lifts the finger.
    const auto tap = std::find_if(seen_.begin(), seen_.end(), atTheTap);
    const auto dragged = std::find_if(std::make_reverse_iterator(tap), seen_.rend(),
                                      [](const json& entry) { return entry["kind"] == "hid.touch"; });
    ASSERT_NE(dragged, seen_.rend()) << whatThePhoneSaw();
    EXPECT_EQ((*dragged)["phase"], "release") << whatThePhoneSaw();
    const json phone = simulator_->control({{"op", "state"}})["state"];
    EXPECT_EQ(phone["finger"]["down"], false) << phone.dump();
}

// A held Shift, then a drag faster than the phone takes it, whose release finds the viewer's line
// full and waits with the viewer for room, then a tap: the release lifts the finger alone, and the
// tap reaches the phone with Shift still down.
TEST_F(ProcessFastDragTest, AFullLinesTouchReleaseLeavesHeldKeysHeld) {
    if (IsSkipped()) return;
    const auto connected = connectedViewer();
    ASSERT_TRUE(connected);
    RawHttpClient& viewer = *connected;
    const json shift = json::array({225});
    viewer.send(clientFrame(1, R"({"action":"key","usage":225})"));
    ASSERT_EQ(phoneStateWhen([&](const json& state) { return state["heldUsages"] == shift; })["heldUsages"], shift);
    const std::int64_t since = nextEvent();
    bool lifted = false;
    {
        const BusyMainThread busy(apiPort_);
        std::string drag;
        for (int step = 0; step <= 150; ++step)
            drag += clientFrame(1, R"({"action":"touch","x":0.5,"y":)" + std::to_string(0.3 + 0.4 * step / 150.0) + "}");
        viewer.send(drag + clientFrame(1, R"({"action":"touch","type":"release","x":0.5,"y":0.7})") +
                    clientFrame(1, R"({"action":"tap","x":0.25,"y":0.05})"));
        // Well within the simulator's life, so that a tap that never comes is told with the
        // phone's log.
        for (const auto end = std::chrono::steady_clock::now() + 30s; !lifted && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(100ms);
            if (!readPhoneLog(since)) break;
            lifted = seenTheTapLifted();
        }
    }
    ASSERT_TRUE(lifted) << "the tap after the drag never reached the phone; " << whatThePhoneSaw();
    for (const auto& entry : eventsSince(since)) {
        if (entry["kind"] == "hid.keyboard") EXPECT_EQ(entry["usages"], shift) << entry.dump();
        if (entry["kind"] == "hid.touch" && entry["phase"] == "release" && entry["x"] == 16383) break;
    }
    const json phone = simulator_->control({{"op", "state"}})["state"];
    EXPECT_EQ(phone["heldUsages"], shift) << phone.dump();
    EXPECT_EQ(phone["finger"]["down"], false) << phone.dump();
}

}  // namespace
}  // namespace tessaray::testing
