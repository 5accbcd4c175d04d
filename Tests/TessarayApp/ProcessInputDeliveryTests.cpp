// Whether scripted input reached the phone, through the real program, its engine and the phone
// simulator: a request answers "ok" only for input the phone took, judged at the phone.
#include "RunningProgramFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* universalHid = "com.apple.coredevice.hid.universalhidservice";

// The phone's clock for its event log.
std::int64_t monotonicRawNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A normalised coordinate in the phone's portrait touch space.
int touchCoordinate(double value) { return static_cast<int>(std::floor(value * 65535)); }

// The touch-downs among the phone's touches (a contact after a release, or the first), by point.
using TouchDowns = std::map<std::pair<int, int>, int>;
TouchDowns touchDowns(const std::vector<nlohmann::json>& touches) {
    TouchDowns downs;
    bool fingerDown = false;
    for (const auto& touch : touches) {
        const bool contact = touch["phase"] == "contact";
        if (contact && !fingerDown) ++downs[{touch["x"].get<int>(), touch["y"].get<int>()}];
        fingerDown = contact;
    }
    return downs;
}

// How often a tap at the normalised point went down.
int downsAt(const TouchDowns& downs, double x, double y) {
    const auto found = downs.find({touchCoordinate(x), touchCoordinate(y)});
    return found == downs.end() ? 0 : found->second;
}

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
    // Every hid.touch entry after `since`, once the finger is up.
    std::vector<json> touchesOnceLifted(std::int64_t since) {
        EXPECT_TRUE(eventually([&] { return !fingerDown(); }, 20s));
        std::vector<json> touches;
        for (const auto& entry : eventsSince(since))
            if (entry["kind"] == "hid.touch") touches.push_back(entry);
        return touches;
    }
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

// A phone that restarts while text is typed: a key it took down and never answered up ends the
// typing with an error that says how much arrived; a restart that falls between two characters
// lets the engine give the returned phone the rest, which it answers key by key. Either way the
// reply says what the phones took.
TEST_F(ProcessInputDeliveryTest, TypingThatSpansAPhoneRestartSaysWhatArrived) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    ASSERT_TRUE(openNotes(base));
    auto typing = postInBackground(base + "/v1/type", json{{"text", std::string(300, 'a')}}.dump());
    ASSERT_TRUE(eventually([&] { return typedText().size() >= 20; }, 10s)) << typedText();
    const std::size_t typedBefore = typedText().size();
    simulator_->restart();
    const json reply = typing->reply();
    EXPECT_EQ(reply["action"], "type") << reply.dump();
    // The key downs of "a" (usage 4) the returned phone took.
    std::size_t downsAfter = 0;
    bool held = false;
    for (const auto& entry : eventsSince(0)) {
        if (entry["kind"] != "hid.keyboard") continue;
        const auto usages = entry["usages"].get<std::vector<int>>();
        const bool now = std::find(usages.begin(), usages.end(), 4) != usages.end();
        if (now && !held) ++downsAfter;
        held = now;
    }
    if (reply["ok"] == true) {
        EXPECT_EQ(reply["chars"], 300) << reply.dump();
        EXPECT_GT(downsAfter, 0u) << reply.dump();
        EXPECT_LE(downsAfter + typedBefore, 300u) << reply.dump();
        return;
    }
    EXPECT_FALSE(reply.contains("chars")) << reply.dump();
    // How much of it the old phone got whole: all it had typed, but for the character under way
    // whose key up it never answered.
    ASSERT_TRUE(reply["arrived"].is_number_unsigned()) << reply.dump();
    EXPECT_GE(reply["arrived"].get<std::size_t>() + 1, typedBefore) << reply.dump();
    EXPECT_LT(reply["arrived"].get<std::size_t>(), 300u) << reply.dump();
    // The new phone got at most the character that told the program it had changed.
    EXPECT_LE(downsAfter, 1u) << typedText();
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

// Clients that each tap at the same moment are each answered once their own tap is at the phone,
// in full: the first answers come while later taps still wait their turn.
TEST_F(ProcessInputDeliveryTest, ClientsTappingAtOnceAreEachAnsweredForTheirOwnTap) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    constexpr int clients = 45;
    const auto xOf = [](int client) { return (client + 3) / 50.0; };
    const std::int64_t since = nextEvent();
    std::vector<std::unique_ptr<Request>> requests;
    for (int client = 0; client < clients; ++client)
        requests.push_back(postInBackground(base + "/v1/tap", json{{"x", xOf(client)}, {"y", 0.6}}.dump()));
    std::mutex answersLock;
    std::vector<std::pair<std::int64_t, json>> answers;
    std::vector<std::thread> readers;
    for (auto& request : requests) {
        readers.emplace_back([&, request = request.get()] {
            json reply = request->reply();
            std::lock_guard guard(answersLock);
            answers.emplace_back(monotonicRawNs(), std::move(reply));
        });
    }
    for (auto& reader : readers) reader.join();
    for (const auto& [at, reply] : answers) EXPECT_EQ(reply["ok"], true) << reply.dump();

    const std::vector<json> touches = touchesOnceLifted(since);
    const auto downs = touchDowns(touches);
    for (int client = 0; client < clients; ++client) EXPECT_EQ(downsAt(downs, xOf(client), 0.6), 1) << "client " << client;
    ASSERT_FALSE(touches.empty());
    std::int64_t firstAnswer = answers.front().first;
    for (const auto& [at, reply] : answers) firstAnswer = std::min(firstAnswer, at);
    EXPECT_LT(firstAnswer, touches.back()["t"].get<std::int64_t>()) << "the first answer waited for the last tap";
}

// The phone's HID connection reset again and again while a script taps: no tap reaches the phone
// twice, and a tap that reached it is not answered as lost.
TEST_F(ProcessInputDeliveryTest, RepeatedHidResetsNeitherDoubleATapNorDenyOneThatArrived) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    constexpr int taps = 30;
    const auto xOf = [](int tap) { return (tap + 5) / 40.0; };
    const std::int64_t since = nextEvent();
    std::atomic<bool> tapping = true;
    std::thread resets([&] {
        while (tapping) {
            simulator_->control({{"op", "resetTransport"}, {"target", universalHid}});
            std::this_thread::sleep_for(200ms);
        }
    });
    std::vector<json> replies;
    for (int tap = 0; tap < taps; ++tap)
        replies.push_back(postJSON(base + "/v1/tap", json{{"x", xOf(tap)}, {"y", 0.6}}.dump(), 40));
    tapping = false;
    resets.join();

    const auto downs = touchDowns(touchesOnceLifted(since));
    int arrived = 0;
    for (int tap = 0; tap < taps; ++tap) {
        const int count = downsAt(downs, xOf(tap), 0.6);
        EXPECT_LE(count, 1) << "tap " << tap << " reached the phone twice";
        if (count == 1) {
            ++arrived;
            EXPECT_EQ(replies[tap]["ok"], true) << "tap " << tap << ": " << replies[tap].dump();
        }
    }
    EXPECT_GT(arrived, 0);
}

// Two clients type while the phone's HID connection is reset every 0.2 s and the phone answers
// what it took only after a while, so that resets fall between the two: a key the phone took
// before its connection ended is never pressed again. Each client types letters of its own, each
// once, and the phone gets each at most once and in order: all of them when the typing is
// answered done, else at least the ones it says arrived.
TEST_F(ProcessInputDeliveryTest, TwoTypistsUnderHidResetsNeverTypeALetterTwice) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    ASSERT_TRUE(openNotes(base));
    const std::string before = typedText();
    simulator_->control({{"op", "fault"}, {"name", "hidAnswerLatency"}, {"ms", 30}});
    struct Typist {
        std::string text;
        std::unique_ptr<Request> request;
        json reply;
    };
    Typist typists[] = {{"abcdefghijklm", {}, {}}, {"nopqrstuvwxyz", {}, {}}};

    std::atomic<bool> typing = true;
    std::thread resets([&] {
        // 0.2 s apart on average, unevenly: evenly spaced resets fall into step with the typing
        // and meet the same report every time.
        for (int reset = 0; typing; ++reset) {
            simulator_->control({{"op", "resetTransport"}, {"target", universalHid}});
            std::this_thread::sleep_for(std::chrono::milliseconds(140 + reset * 53 % 120));
        }
    });
    for (Typist& typist : typists) typist.request = postInBackground(base + "/v1/type", json{{"text", typist.text}}.dump());
    for (Typist& typist : typists) typist.reply = typist.request->reply();
    typing = false;
    resets.join();
    simulator_->control({{"op", "clearFaults"}});

    const json state = phoneStateWhen([](const json& s) { return s["heldUsages"].empty(); });
    const std::string typed = state["typedText"].get<std::string>().substr(before.size());
    for (const Typist& typist : typists) {
        std::string arrived;  // its letters, in the order the phone typed them
        for (const char c : typed)
            if (typist.text.find(c) != std::string::npos) arrived += c;
        std::string inOrder = arrived;
        std::sort(inOrder.begin(), inOrder.end());
        inOrder.erase(std::unique(inOrder.begin(), inOrder.end()), inOrder.end());
        EXPECT_EQ(arrived, inOrder) << "a letter reached the phone twice, or out of order: " << typed;
        if (typist.reply["ok"] == true) {
            EXPECT_EQ(arrived, typist.text) << typist.reply.dump() << "\n" << typed;
            continue;
        }
        ASSERT_TRUE(typist.reply["arrived"].is_number_unsigned()) << typist.reply.dump();
        EXPECT_TRUE(arrived.starts_with(typist.text.substr(0, typist.reply["arrived"].get<std::size_t>())))
            << typist.reply.dump() << "\n" << typed;
    }
}

// Input that a stopped engine left bunched up (a swipe under way when it stopped) reaches the
// phone without its timing: it is answered as cut short, and the finger is lifted where it last
// was. Input sent while the engine is stopped is refused before any of it goes out: a stopped
// engine is no connection to the phone.
TEST_F(ProcessInputDeliveryTest, GesturesThatAStoppedEngineBunchedUpAreReportedCutShort) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    const std::optional<pid_t> engine = enginePid();
    ASSERT_TRUE(engine) << applicationOutput_.snapshot();
    struct Case {
        const char* name;
        const char* path;
        const char* body;
        bool stopFirst;  // the input is sent while the engine is stopped, or is under way when it stops
        const char* error;
    };
    const Case cases[] = {
        {"a swipe under way", "/v1/do", R"({"steps":[{"op":"swipe","x":0.5,"y":0.7,"x1":0.5,"y1":0.3,"ms":2000}]})", false,
         "input did not reach the phone: the gesture was cut short: "},
        {"a tap sent meanwhile", "/v1/tap", R"({"x":0.3,"y":0.6})", true, "not connected"},
    };
    for (const Case& test : cases) {
        const std::int64_t since = nextEvent();
        if (test.stopFirst) {
            ASSERT_EQ(::kill(*engine, SIGSTOP), 0);
        }
        auto request = postInBackground(base + test.path, test.body);
        if (!test.stopFirst) {
            ASSERT_TRUE(eventually([&] { return fingerDown(); }, 10s)) << test.name;
            std::this_thread::sleep_for(400ms);
            ASSERT_EQ(::kill(*engine, SIGSTOP), 0);
        }
        // Shorter than the wait after which the program takes the engine for hung.
        std::this_thread::sleep_for(1s);
        ASSERT_EQ(::kill(*engine, SIGCONT), 0);
        const json reply = request->reply();
        EXPECT_EQ(reply["ok"], false) << test.name << ": " << reply.dump();
        EXPECT_NE(reply.value("error", "").find(test.error), std::string::npos) << test.name << ": " << reply.dump();
        if (test.stopFirst) {
            // Nothing of it went out; the phone holds nothing.
            EXPECT_FALSE(fingerDown()) << test.name;
            EXPECT_TRUE(touchesOnceLifted(since).empty()) << test.name;
            continue;
        }
        const std::vector<json> touches = touchesOnceLifted(since);
        ASSERT_GE(touches.size(), 2u) << test.name;
        const json& lift = touches.back();
        const json& last = touches[touches.size() - 2];
        EXPECT_EQ(lift["phase"], "release") << test.name;
        EXPECT_EQ(last["phase"], "contact") << test.name;
        EXPECT_EQ(lift["x"], last["x"]) << test.name;
        EXPECT_EQ(lift["y"], last["y"]) << test.name;
    }
}

// A phone slow at every touch has the engine merge the moves that wait behind one: it gets the
// swipe more sparsely but whole, from its start to its end, and the step is answered delivered.
TEST_F(ProcessInputDeliveryTest, ASwipeThroughAPhoneSlowAtEveryTouchArrivesWhole) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    simulator_->control({{"op", "fault"}, {"name", "hidLatency"}, {"ms", 45}});
    const std::int64_t since = nextEvent();
    const json reply =
        postJSON(base + "/v1/do", R"({"steps":[{"op":"swipe","x":0.5,"y":0.7,"x1":0.5,"y1":0.3,"ms":420}]})", 60);
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    const std::vector<json> touches = touchesOnceLifted(since);
    ASSERT_GE(touches.size(), 3u);
    EXPECT_EQ(touches.front()["phase"], "contact");
    EXPECT_EQ(touches.front()["y"], touchCoordinate(0.7));
    const json& last = touches[touches.size() - 2];
    EXPECT_EQ(last["phase"], "contact");
    EXPECT_EQ(last["y"], touchCoordinate(0.3));
    EXPECT_EQ(touches.back()["phase"], "release");
}

// The phone has one finger. A tap from another client during a swipe lifts the swiping finger
// where it is and goes down on its own, whole; the swipe sends nothing after that (no drag to the
// tap's point, no second touch-down) and is answered with what the phone got of it.
TEST_F(ProcessInputDeliveryTest, ATapBesideAnotherClientsSwipeTakesTheFingerAndCutsTheSwipe) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    for (int round = 0; round < 6; ++round) {
        const std::int64_t since = nextEvent();
        auto swipe = postInBackground(base + "/v1/swipe", R"({"x":0.3,"y":0.7,"x1":0.3,"y1":0.6,"ms":2000})");
        ASSERT_TRUE(eventually([&] { return fingerDown(); }, 10s)) << "round " << round;
        const json tap = postJSON(base + "/v1/tap", R"({"x":0.8,"y":0.5})");
        const json swiped = swipe->reply();
        const std::vector<json> touches = touchesOnceLifted(since);
        EXPECT_EQ(tap["ok"], true) << "round " << round << ": " << tap.dump();
        EXPECT_EQ(swiped["ok"], false) << "round " << round << ": " << swiped.dump();
        EXPECT_NE(swiped.value("error", "").find("input arrived cut short: another touch took the finger after "),
                  std::string::npos)
            << "round " << round << ": " << swiped.dump();

        const auto downs = touchDowns(touches);
        EXPECT_EQ(downsAt(downs, 0.3, 0.7), 1) << "round " << round << ": " << json(touches).dump();
        EXPECT_EQ(downsAt(downs, 0.8, 0.5), 1) << "round " << round << ": " << json(touches).dump();
        EXPECT_EQ(downs.size(), 2u) << "round " << round << ": " << json(touches).dump();
        // From the tap's touch-down on, every touch is the tap's: the swipe sent nothing more.
        const auto tapDown = std::find_if(touches.begin(), touches.end(), [](const json& touch) {
            return touch["x"] == touchCoordinate(0.8) && touch["phase"] == "contact";
        });
        ASSERT_NE(tapDown, touches.end()) << "round " << round;
        ASSERT_NE(tapDown, touches.begin()) << "round " << round;
        EXPECT_EQ((*std::prev(tapDown))["phase"], "release") << "round " << round << ": " << json(touches).dump();
        for (auto touch = tapDown; touch != touches.end(); ++touch)
            EXPECT_EQ((*touch)["x"], touchCoordinate(0.8)) << "round " << round << ": " << json(touches).dump();
    }
}

// An engine stopped in the middle of a tap, after the phone took its press, is taken for hung and
// replaced; the new engine lifts the finger seconds later. The phone got a long press, and the
// script says so rather than that nothing arrived.
TEST_F(ProcessInputDeliveryTest, ATapWhoseEngineStopsUnderItIsReportedAsTheLongPressThePhoneGot) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    const std::optional<pid_t> engine = enginePid();
    ASSERT_TRUE(engine) << applicationOutput_.snapshot();
    const int tapX = touchCoordinate(0.3);
    // The stop must fall between the tap's second contact and its release: a try that misses
    // lets the tap finish and goes again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::int64_t since = nextEvent();
        auto script = postInBackground(base + "/v1/do", R"({"steps":[{"op":"tap","x":0.3,"y":0.6}]})");
        const auto contacts = [&] {
            int count = 0;
            for (const auto& entry : eventsSince(since))
                if (entry["kind"] == "hid.touch" && entry["phase"] == "contact" && entry["x"] == tapX) ++count;
            return count;
        };
        ASSERT_TRUE(eventually([&] { return contacts() >= 2; }, 20s)) << "attempt " << attempt;
        ASSERT_EQ(::kill(*engine, SIGSTOP), 0);
        if (!fingerDown()) {
            // Too late: the tap was whole at the phone (its answers may still have met the stop).
            ::kill(*engine, SIGCONT);
            script->reply();
            continue;
        }
        // The program replaces the stopped engine, and the new one lifts the finger.
        const std::vector<json> touches = touchesOnceLifted(since);
        const json reply = script->reply();
        ::kill(*engine, SIGCONT);  // a no-op once the program has killed it
        EXPECT_EQ(reply["ok"], false) << reply.dump();
        EXPECT_EQ(reply["at"], 0) << reply.dump();
        EXPECT_EQ(reply.value("error", ""), "input arrived cut short: the phone held the tap as a long press")
            << reply.dump();
        EXPECT_EQ(downsAt(touchDowns(touches), 0.3, 0.6), 1) << json(touches).dump();
        ASSERT_FALSE(touches.empty());
        EXPECT_EQ(touches.back()["phase"], "release") << json(touches).dump();
        return;
    }
    FAIL() << "no stop fell inside a tap in 10 tries";
}

// An engine killed mid-swipe leaves the finger down at the phone. The engine the program starts in
// its place first lifts that finger where the swipe had got to: a lift far from it would be a
// drag the user never made.
TEST_F(ProcessInputDeliveryTest, AFingerAKilledEngineLeftDownIsLiftedWhereItWas) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    const std::optional<pid_t> engine = enginePid();
    ASSERT_TRUE(engine) << applicationOutput_.snapshot();
    const std::int64_t since = nextEvent();
    // Away from the middle of the screen, where an engine that knows no point lifts.
    auto script = postInBackground(base + "/v1/do",
                                   R"({"steps":[{"op":"swipe","x":0.2,"y":0.85,"x1":0.2,"y1":0.65,"ms":6000}]})");
    ASSERT_TRUE(eventually([&] { return fingerDown(); }, 10s));
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::kill(*engine, SIGKILL), 0);
    const std::vector<json> touches = touchesOnceLifted(since);
    script->reply();
    const auto lift = std::find_if(touches.begin(), touches.end(), [](const json& t) { return t["phase"] == "release"; });
    ASSERT_NE(lift, touches.end()) << json(touches).dump();
    ASSERT_NE(lift, touches.begin()) << json(touches).dump();
    const json& last = *std::prev(lift);
    EXPECT_EQ(last["phase"], "contact");
    EXPECT_EQ((*lift)["x"], last["x"]) << json(touches).dump();
    EXPECT_EQ(last["x"], touchCoordinate(0.2)) << json(touches).dump();
    // Where the phone's finger is, or one step of the swipe behind it: the killed engine may have
    // given the phone a last contact that it never got to answer, and the program knows only the
    // points the engine answered.
    std::vector<json> reached{last["y"]};
    if (std::prev(lift) != touches.begin()) reached.push_back((*std::prev(lift, 2))["y"]);
    EXPECT_NE(std::find(reached.begin(), reached.end(), (*lift)["y"]), reached.end()) << json(touches).dump();
}

}  // namespace
}  // namespace tessaray::testing
