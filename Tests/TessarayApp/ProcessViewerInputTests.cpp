// A WebSocket viewer's input through the real program, its engine and the phone simulator, from
// Node's ws client, judged by what the phone's field then holds.
#include "RunningProgramFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace tessaray::testing {
namespace {

using nlohmann::json;

class ProcessViewerInputTest : public RunningProgramTest {
protected:
    // Node's ws client as a viewer that sends `commands` and stays connected until it is ended.
    struct StayingViewer {
        Output output;
        SerialQueue exits{"tessaray.test.viewer"};
        std::unique_ptr<ChildProcess> child;
        ~StayingViewer() {
            child->sendSignal(SIGTERM);
            child->waitForExit(10s);
        }
    };
    std::unique_ptr<StayingViewer> stayingViewer(const json& commands) {
        auto viewer = std::make_unique<StayingViewer>();
        viewer->child = ChildProcess::spawn(
            {"/usr/bin/node",
             {std::string(TESSARAY_SOURCE_DIR) + "/Tests/Node/local-api-viewer.mjs",
              "ws://127.0.0.1:" + std::to_string(apiPort_) + "/v1/ws", folder_.file("unused"), "stay", commands.dump()},
             Environment::childEnvironment({})},
            viewer->output.handler(), nullptr, viewer->exits);
        return viewer;
    }
};

// A long swipe holds the viewer's line while the rest of a burst arrives: a held Shift, more moves
// than the line takes, the finger's release, then a letter and Shift's release. The moves past the
// line's end come down to the last, the viewer waits for room, and Shift still goes out before the
// letter.
TEST_F(ProcessViewerInputTest, AShiftWaitingInAFullLineStillShiftsTheLetterAfterATouchRelease) {
    if (IsSkipped()) return;
    if (!hasViewerClient()) GTEST_SKIP() << "no ws client: run npm ci in Tests/Node";
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    ASSERT_TRUE(openNotes(base));
    const std::string before = phoneStateWhen([](const json&) { return true; })["typedText"];

    json burst = json::array({{{"action", "swipe"}, {"x0", 0.5}, {"y0", 0.5}, {"x1", 0.5}, {"y1", 0.5}, {"ms", 1500}},
                              {{"action", "key"}, {"usage", 225}}});
    for (int i = 0; i < 100; ++i) burst.push_back({{"action", "touch"}, {"x", 0.5}, {"y", 0.5}});
    burst.push_back({{"action", "touch"}, {"type", "release"}, {"x", 0.5}, {"y", 0.5}});
    burst.push_back({{"action", "key"}, {"usage", 4}});
    burst.push_back({{"action", "key"}, {"usage", 4}, {"down", false}});
    burst.push_back({{"action", "key"}, {"usage", 225}, {"down", false}});

    const auto viewer = stayingViewer(burst);
    ASSERT_FALSE(waitFor(viewer->output, R"((sent)\n)", 30s).empty()) << viewer->output.snapshot();
    const json state = phoneStateWhen([&](const json& s) { return s["typedText"].get<std::string>().size() > before.size(); });
    const json released = phoneStateWhen([](const json& s) { return s["heldUsages"].empty(); });
    EXPECT_EQ(state["typedText"], before + "A") << state.dump();
    EXPECT_EQ(released["typedText"], before + "A") << released.dump();
    EXPECT_EQ(released["heldUsages"], json::array()) << released.dump();
}

// One viewer's drag, its lift, then a key and a button, round after round, with a pause after
// each round or back to back: each button holds the viewer's line until it has settled, and the
// viewer is held back meanwhile rather than served by dropping what waits. The phone gets every
// touch-down, release, key and button, once and in the order the viewer sent them, so no key or
// button goes down while the finger lifted before it is still on the glass.
TEST_F(ProcessViewerInputTest, AKeyOrButtonSentAfterALiftReachesThePhoneAfterIt) {
    if (IsSkipped()) return;
    if (!hasViewerClient()) GTEST_SKIP() << "no ws client: run npm ci in Tests/Node";
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    ASSERT_TRUE(openNotes(base));
    constexpr int rounds = 20;
    constexpr int volumeUp = 233;
    const struct {
        const char* name;
        int pauseMs;
    } cases[] = {{"a pause after each round", 800}, {"back to back", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t since = nextEvent();
        json burst = json::array();
        for (int round = 0; round < rounds; ++round) {
            const double y = 0.5 + 0.01 * round;
            burst.push_back({{"action", "touch"}, {"x", 0.4}, {"y", y}});
            burst.push_back({{"action", "touch"}, {"x", 0.45}, {"y", y}});
            burst.push_back({{"action", "touch"}, {"type", "release"}, {"x", 0.45}, {"y", y}});
            burst.push_back({{"action", "key"}, {"usage", 4}});
            burst.push_back({{"action", "key"}, {"usage", 4}, {"down", false}});
            burst.push_back({{"action", "button"}, {"name", "volume-up"}});
            if (c.pauseMs != 0) burst.push_back({{"pauseMs", c.pauseMs}});
        }

        auto viewer = stayingViewer(burst);
        ASSERT_FALSE(waitFor(viewer->output, R"((sent)\n)", 60s).empty()) << viewer->output.snapshot();
        // d touch-down, r release, k key down, b button down; the finger's moves are left out.
        const auto order = [&](const std::vector<json>& entries) {
            bool fingerDown = false;
            std::vector<int> held;
            std::string text;
            for (const json& entry : entries) {
                if (entry["kind"] == "hid.touch") {
                    const bool contact = entry["phase"] == "contact";
                    if (contact != fingerDown) text += contact ? 'd' : 'r';
                    fingerDown = contact;
                } else if (entry["kind"] == "hid.keyboard") {
                    const auto usages = entry["usages"].get<std::vector<int>>();
                    const bool pressed = std::any_of(usages.begin(), usages.end(), [&](int u) {
                        return std::find(held.begin(), held.end(), u) == held.end();
                    });
                    held = usages;
                    if (pressed) text += 'k';
                } else if (entry["kind"] == "hid.button" && entry["down"] == true && entry["usage"] == volumeUp) {
                    text += 'b';
                }
            }
            return text;
        };
        std::string expected;
        for (int round = 0; round < rounds; ++round) expected += "drkb";
        std::string got;
        // Until every round's button is down, or one more event than the rounds sent.
        eventually([&] {
            got = order(eventsSince(since));
            return std::count(got.begin(), got.end(), 'b') == rounds || got.size() > expected.size();
        }, 120s);
        viewer.reset();
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
}  // namespace tessaray::testing
