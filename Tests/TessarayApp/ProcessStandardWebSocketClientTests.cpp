// Python's websockets library, which no one here wrote, as a viewer of the real program: Tessaray
// on an X server of the test's own, its own engine and the phone simulator drawing a new picture
// every frame. The library keeps a connection alive its own way: a ping every few seconds (20 by
// default, 5 here), and the connection given up as long after one goes unanswered.
#include "RunningProgramFixture.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int viewSeconds = 30;
constexpr int pingSeconds = 5;

class ProcessStandardWebSocketClientTest : public RunningProgramTest {
protected:
    ProcessStandardWebSocketClientTest() {
        stampFrames_ = true;
        simulatorSeconds_ = viewSeconds + 90;
    }
};

// Three times past the library's keep-alive limit (10 s) in both codecs at once: still connected,
// frames every 5 s, its last ping answered, and its close answered with the code it sent.
TEST_F(ProcessStandardWebSocketClientTest, AViewerOfTheLibraryStaysConnectedAndClosesCleanly) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    const std::string ws = "ws://127.0.0.1:" + std::to_string(apiPort_);
    const std::array<std::string, 2> targets{"/v1/ws?codec=jpeg", "/v1/ws?codec=h264"};
    std::array<Output, 2> outputs;
    std::array<std::unique_ptr<ChildProcess>, 2> viewers;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        viewers[i] = ChildProcess::spawn({"/usr/bin/python3",
                                          {std::string(TESSARAY_SOURCE_DIR) + "/Tests/Python/websockets-viewer.py",
                                           ws + targets[i], std::to_string(viewSeconds), std::to_string(pingSeconds)},
                                          Environment::childEnvironment({})},
                                         outputs[i].handler(), nullptr, exits_);
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(targets[i]);
        ASSERT_TRUE(viewers[i]->waitForExit(std::chrono::seconds(viewSeconds + 60))) << outputs[i].snapshot();
        const std::string output = outputs[i].snapshot();
        ASSERT_EQ(viewers[i]->exitStatus(), 0) << output << "\n(run scripts/install-deps for python3-websockets)";
        const json seen = json::parse(output.substr(0, output.find('\n')), nullptr, false);
        ASSERT_TRUE(seen.is_object()) << output;
        EXPECT_EQ(seen["error"], nullptr) << seen;
        for (const auto& count : seen["perWindow"]) EXPECT_GT(count.get<int>(), 0) << seen;
        EXPECT_EQ(seen["pong"], true) << seen;
        EXPECT_EQ(seen["closeCode"], 1000) << seen;
    }
}

}  // namespace
}  // namespace tessaray::testing
