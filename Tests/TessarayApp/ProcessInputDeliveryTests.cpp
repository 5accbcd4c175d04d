// Whether scripted input reached the phone, through the real program, its engine and the phone
// simulator: a request answers "ok" only for input the phone took, judged at the phone.
#include "RunningProgramFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <string>
#include <thread>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* universalHid = "com.apple.coredevice.hid.universalhidservice";

class ProcessInputDeliveryTest : public RunningProgramTest {
protected:
    // The engine that the program started last.
    std::optional<pid_t> enginePid() {
        const std::string pid = waitFor(applicationOutput_, R"(TunnelSession engine=TessarayEngine pid=(\d+) )", 30s);
        if (pid.empty()) return std::nullopt;
        return static_cast<pid_t>(std::stoi(pid));
    }
    bool fingerDown() { return simulator_->control({{"op", "state"}})["state"]["finger"]["down"].get<bool>(); }
    std::string typedText() { return simulator_->control({{"op", "state"}})["state"]["typedText"].get<std::string>(); }
    // Notes, with its focused field, from its icon (fourth in the first row): typed text shows there.
    bool openNotes(const std::string& base) {
        postJSON(base + "/v1/tap", R"({"x":0.875,"y":0.115})");
        return phoneFrontBecomes("com.apple.mobilenotes")["frontApp"] == "com.apple.mobilenotes";
    }
    // A POST in the background, its reply read when it has ended.
    struct Request {
        Output output;
        SerialQueue exits{"tessaray.test.request"};
        std::unique_ptr<ChildProcess> child;
        json reply() {
            EXPECT_TRUE(child->waitForExit(60s));
            return json::parse(output.snapshot(), nullptr, false);
        }
    };
    std::unique_ptr<Request> postInBackground(const std::string& url, const std::string& body) {
        auto request = std::make_unique<Request>();
        request->child = ChildProcess::spawn({"/usr/bin/curl",
                                              {"--silent", "--max-time", "50", "-X", "POST", "-H",
                                               "Content-Type: application/json", "--data", body, url},
                                              Environment::childEnvironment({})},
                                             request->output.handler(), nullptr, request->exits);
        return request;
    }
};

TEST_F(ProcessInputDeliveryTest, AScriptWhoseEngineHangsMidSwipeSaysWhichStepsDidNotRun) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    const std::optional<pid_t> engine = enginePid();
    ASSERT_TRUE(engine) << applicationOutput_.snapshot();
    ASSERT_TRUE(openNotes(base));
    const std::string before = typedText();

    auto script = postInBackground(base + "/v1/do", R"({"steps":[{"op":"swipe","x":0.5,"y":0.7,"x1":0.5,"y1":0.3,"ms":2000},
        {"op":"tap","x":0.5,"y":0.5},{"op":"type","text":"lost"}]})");
    ASSERT_TRUE(eventually([&] { return fingerDown(); }, 10s));
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::kill(*engine, SIGSTOP), 0);
    // While it is stopped, the status says the engine is not there.
    EXPECT_TRUE(eventually([&] { return json::parse(curl({base + "/v1/status"}))["engineAlive"] == false; }, 4500ms))
        << curl({base + "/v1/status"});
    const json reply = script->reply();
    ::kill(*engine, SIGCONT);  // the program has killed it by now; a no-op then
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply["at"], 0) << reply.dump();
    EXPECT_EQ(reply["done"], json::array()) << reply.dump();
    EXPECT_NE(reply.value("error", "").find("input did not reach the phone"), std::string::npos) << reply.dump();
    // The steps after the swipe never reached the phone, on this engine or the next.
    ASSERT_TRUE(eventually([&] { return !fingerDown(); }, 20s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(typedText(), before);
}

TEST_F(ProcessInputDeliveryTest, TypingThatSpansAPhoneRestartEndsWithAnError) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    ASSERT_TRUE(openNotes(base));
    auto typing = postInBackground(base + "/v1/type", json{{"text", std::string(300, 'a')}}.dump());
    ASSERT_TRUE(eventually([&] { return typedText().size() >= 20; }, 10s)) << typedText();
    simulator_->restart();
    const json reply = typing->reply();
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply["action"], "type") << reply.dump();
    EXPECT_FALSE(reply.contains("chars")) << reply.dump();
    // The new phone got at most the character that told the program it had changed.
    EXPECT_LE(typedText().size(), 1u) << typedText();
}

// After the phone's HID connection drops, a tap reaches the phone whole and is answered so.
TEST_F(ProcessInputDeliveryTest, TheFirstTapAfterTheHidConnectionDropsReachesThePhoneWhole) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    for (int attempt = 0; attempt < 3; ++attempt) {
        simulator_->control({{"op", "resetTransport"}, {"target", universalHid}});
        const std::int64_t since = nextEvent();
        EXPECT_EQ(postJSON(base + "/v1/tap", R"({"x":0.25,"y":0.4})"),
                  (json{{"ok", true}, {"action", "tap"}, {"x", 0.25}, {"y", 0.4}}));
        const std::vector<json> touches = tapTouches(since);
        // The new connection is first told that no finger is down; then the tap presses and lifts.
        ASSERT_FALSE(touches.empty());
        EXPECT_EQ(touches.back()["phase"], "release") << ::testing::PrintToString(touches);
        EXPECT_TRUE(std::any_of(touches.begin(), touches.end(), [](const json& touch) {
            return touch["phase"] == "contact" && touch["x"] == 16383 && touch["y"] == 26214;
        })) << "attempt " << attempt << ": " << ::testing::PrintToString(touches);
    }
}

}  // namespace
}  // namespace tessaray::testing
