// A WebSocket viewer's input through the real program, its engine and the phone simulator, from
// Node's ws client, judged by what the phone's field then holds.
#include "RunningProgramFixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace tessaray::testing {
namespace {

using nlohmann::json;

class ProcessViewerInputTest : public RunningProgramTest {};

// A long swipe holds the viewer's line while the rest of a burst arrives: a held Shift, more moves
// than the line takes, the finger's release, then a letter and Shift's release. The release makes
// room by dropping the moves, which no longer matter, and Shift still goes out before the letter.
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

    Output output;
    SerialQueue exits("tessaray.test.viewer");
    const auto viewer = ChildProcess::spawn(
        {"/usr/bin/node",
         {std::string(TESSARAY_SOURCE_DIR) + "/Tests/Node/local-api-viewer.mjs",
          "ws://127.0.0.1:" + std::to_string(apiPort_) + "/v1/ws", folder_.file("unused"), "stay", burst.dump()},
         Environment::childEnvironment({})},
        output.handler(), nullptr, exits);
    ASSERT_FALSE(waitFor(output, R"((sent)\n)", 30s).empty()) << output.snapshot();
    const json state = phoneStateWhen([&](const json& s) { return s["typedText"].get<std::string>().size() > before.size(); });
    const json released = phoneStateWhen([](const json& s) { return s["heldUsages"].empty(); });
    viewer->sendSignal(SIGTERM);
    viewer->waitForExit(10s);
    EXPECT_EQ(state["typedText"], before + "A") << state.dump();
    EXPECT_EQ(released["typedText"], before + "A") << released.dump();
    EXPECT_EQ(released["heldUsages"], json::array()) << released.dump();
}

}  // namespace
}  // namespace tessaray::testing
