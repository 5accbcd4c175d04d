/*
 * The tests send JSON scripts through LocalAPIDoScript::runDo to a fake phone that writes down
 * each call it gets. Status, JSON reply and recorded calls are compared together, which shows both
 * what a script answers and how far it got before it stopped. Whole-script limits are checked
 * before any step runs, while an error in a single step appears only when its turn comes, after
 * the earlier steps have been sent. One test runs on a virtual clock to reach the running time
 * limit, and the last calls the wait rule directly.
 */
#include "LocalAPITestSupport.h"
#include "TessarayApp/LocalAPI/LocalAPIDoScript.h"
#include "TessarayApp/LocalAPI/LocalAPIParameters.h"

#include <gtest/gtest.h>

namespace tessaray {
namespace {

struct Case {
    std::string body;
    int status;
    nlohmann::json reply;
    // The phone's calls in order, waits included as "sleep" with their milliseconds. Empty means
    // that nothing reached the phone.
    std::vector<std::string> calls;
};

void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Each case gets a new record and phone, so calls of one case cannot show up in the next.
        auto record = std::make_shared<testing::PhoneRecord>();
        testing::FakePhone phone(record, TouchMap::Mode::portrait);
        // The raw text goes through readBody first, so bodies that are empty or no JSON take the
        // same path and end in the 400 for missing steps.
        const auto body = LocalAPIParameters::readBody(c.body);
        const auto reply = testing::runToEnd(LocalAPIDoScript::runDo(body, phone, {}));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.json, c.reply);
        EXPECT_EQ(record->snapshot(), c.calls);
    }
}

nlohmann::json done(std::vector<std::string> labels) {
    // Starts as an array because a default json value is null, and an empty script must answer
    // with [].
    nlohmann::json list = nlohmann::json::array();
    for (auto& label : labels) list.push_back(label);
    return {{"ok", true}, {"action", "do"}, {"count", labels.size()}, {"done", list}};
}

// The number at is the zero-based index of the step that stopped the script, and labels names the
// steps finished before it. With tap, keyframe, home the script stops at 1 and lists only tap.
nlohmann::json stopped(const char* error, int at, std::vector<std::string> labels) {
    nlohmann::json list = nlohmann::json::array();
    for (auto& label : labels) list.push_back(label);
    return {{"ok", false}, {"error", error}, {"at", at}, {"done", list}};
}

TEST(LocalAPIDoScript, StepLists) {
    const nlohmann::json missing = {{"ok", false}, {"error", "steps array required"}};
    // One entry that is no object refuses the whole list: the home in front of the 3 is not sent.
    // An empty list is valid and does nothing.
    runCases({
        {R"({"steps": []})", 200, done({}), {}},
        {"[]", 200, done({}), {}},
        {R"({"steps": "home"})", 400, missing, {}},
        {R"({"steps": [1, 2]})", 400, missing, {}},
        {R"([{"op": "home"}, 3])", 400, missing, {}},
        {"not json", 400, missing, {}},
        {"", 400, missing, {}},
        {R"([{"op": "home"}])", 200, done({"home"}), {"home"}},
        // "steps" that is not an object list falls back to the body, which is not an array.
        {R"({"steps": {"op": "home"}})", 400, missing, {}},
    });
}

TEST(LocalAPIDoScript, OperationNamesAndStops) {
    // Names are trimmed and lowercased, and an op that is not a string gives way to kind. The
    // numbers sit just past their limits, such as 60001 ms for a wait or 256 for mods, and the too
    // long text has 513 characters.
    runCases({
        {R"([{"kind": "  TAP \n"}])", 200, done({"tap"}), {"tap 0.5 0.5"}},
        {R"({"steps": [{"op": 5, "kind": "wait"}]})", 200, done({"wait:500"}), {"sleep 500"}},
        {R"({"steps": [{"op": "tap"}, {"op": "keyframe"}, {"op": "home"}]})", 400,
         stopped("unknown op keyframe", 1, {"tap"}), {"tap 0.5 0.5"}},
        {R"({"steps": [{"op": "  "}]})", 400, stopped("missing op", 0, {}), {}},
        {R"({"steps": [{"x": 1}]})", 400, stopped("missing op", 0, {}), {}},
        {R"({"steps": [{"op": "home"}, {"op": "open", "app": "   "}]})", 400, stopped("open requires app", 1, {"home"}),
         {"home"}},
        {R"({"steps": [{"op": "KEY", "usage": 70000}]})", 400, stopped("usage must be 0..65535", 0, {}), {}},
        {R"({"steps": [{"op": "key", "mods": 256}]})", 400, stopped("mods must be 0..255", 0, {}), {}},
        {R"({"steps": [{"op": "wait", "ms": 60001}]})", 400, stopped("ms must be at most 60000", 0, {}), {}},
        {R"({"steps": [{"op": "swipe", "ms": 20000}]})", 400, stopped("ms must be 0..10000", 0, {}), {}},
        {R"([{"op": "home"}, {"op": "tap", "x": 0.5, "y": 2}])", 400, stopped("y must be 0..1", 1, {"home"}), {"home"}},
        {R"([{"op": "swipe", "x1": -1}])", 400, stopped("x1 must be 0..1", 0, {}), {}},
        {R"([{"op": "key", "usage": 1e20}])", 400, stopped("usage must be 0..65535", 0, {}), {}},
        {R"([{"op": "home"}, {"op": "type", "text": ")" + std::string(513, 'a') + R"("}])", 400,
         stopped("text exceeds 512 characters", 1, {"home"}), {"home"}},
    });
}

std::string repeated(const std::string& step, int count) {
    std::string body = "[";
    // The comma goes in front of each step but the first, as JSON allows none at the end.
    for (int i = 0; i < count; ++i) body += (i ? "," : "") + step;
    return body + "]";
}

TEST(LocalAPIDoScript, ScriptsLongerThanTheLimitsSendNothing) {
    const std::vector<std::string> tenMinutes(10, "wait:60000");
    // Eleven waits of 60000 ms make 660000, over the 600000 allowed, while ten reach it exactly
    // and pass. In the mixed case 1 + 60 * 10000 = 600001 is one too many, so swipes count as well
    // as waits. There substr(1) drops the opening bracket, so that the wait can stand before the
    // list.
    runCases({
        {repeated(R"({"op": "tap"})", 1001), 400, {{"ok", false}, {"error", "at most 1000 steps"}}, {}},
        {repeated(R"({"op": "wait", "ms": 60000})", 11), 400,
         {{"ok", false}, {"error", "steps must last at most 600000 ms in all"}}, {}},
        {R"([{"op": "wait", "ms": 1}, )" + repeated(R"({"op": "swipe", "ms": 10000})", 60).substr(1), 400,
         {{"ok", false}, {"error", "steps must last at most 600000 ms in all"}}, {}},
        {repeated(R"({"op": "wait", "ms": 60000})", 10), 200, done(tenMinutes),
         std::vector<std::string>(10, "sleep 60000")},
    });
}

TEST(LocalAPIDoScript, AScriptEndsAtTheStepThatWouldStartPastTenMinutes) {
    VirtualClock clock;
    ManualExecutor main(clock);
    auto record = std::make_shared<testing::PhoneRecord>();
    // Each tap lasts six minutes on the virtual clock, which the script does not state, so only
    // the check while running can stop it. The taps start at 0 and 6 minutes; the third would
    // start at 12, past the ten allowed.
    record->gestureTime = std::chrono::minutes(6);
    testing::FakePhone phone(record, TouchMap::Mode::portrait);
    const auto body = nlohmann::json::parse(R"([{"op": "tap"}, {"op": "tap"}, {"op": "tap"}])");
    auto task = spawn(main, LocalAPIDoScript::runDo(body, phone, {}));
    // Lets the script run up to its first wait, before any time passes.
    main.runUntilIdle();
    // At most 20 minutes are played, so a script that hangs fails the next assertion instead of
    // looping for ever.
    for (int i = 0; i < 20 && !task.isDone(); ++i) main.advance(std::chrono::minutes(1));
    ASSERT_TRUE(task.isDone());
    EXPECT_EQ(task.get().json, stopped("script ran longer than 600000 ms", 2, {"tap", "tap"}));
    EXPECT_EQ(record->snapshot().size(), 2u);
}

TEST(LocalAPIDoScript, StepParameters) {
    // Values of the wrong type count as absent: a true for x gives 0.5, a 1 for home is no yes,
    // and 2.5 backspaces give the default of 12. Values out of range are brought back here instead
    // of refused, 99 backspaces to 40 and a wait of -20 ms to 0. A plain x serves as both ends of
    // a swipe.
    runCases({
        {R"([{"op": "wait", "seconds": 1.5}])", 200, done({"wait:1500"}), {"sleep 1500"}},
        {R"([{"op": "wait", "ms": -20}])", 200, done({"wait:0"}), {"sleep 0"}},
        {R"([{"op": "wait", "ms": 250.0}])", 200, done({"wait:250"}), {"sleep 250"}},
        {R"([{"op": "open_app", "name": "  Settings "}])", 200, done({"open:Settings"}), {"open Settings"}},
        {R"([{"op": "open", "app": 7, "name": "Settings"}])", 200, done({"open:Settings"}), {"open Settings"}},
        {R"([{"op": "clear", "backspaces": 99}])", 200, done({"clear"}), {"clear 40"}},
        {R"([{"op": "clear_field", "backspaces": -3}])", 200, done({"clear"}), {"clear 0"}},
        {R"([{"op": "clear", "backspaces": 2.5}])", 200, done({"clear"}), {"clear 12"}},
        {R"([{"op": "swipe", "x": 0.3}])", 200, done({"swipe"}), {"swipe 0.3 0.8 0.3 0.2 300"}},
        {R"([{"op": "type", "text": "hi", "reset_before": "no", "resetBefore": false}])", 200, done({"type"}),
         {"type hi noreset"}},
        {R"([{"op": "type", "reset_before": 0}])", 200, done({"type"}), {"type  reset"}},
        {R"([{"op": "Return"}, {"op": "ret"}])", 200, done({"enter", "enter"}), {"key 40 0", "key 40 0"}},
        {R"([{"op": "key"}])", 200, done({"key"}), {"key 0 0"}},
        {R"([{"op": "button", "name": "lock"}, {"op": "button"}])", 200, done({"button:lock", "button:home"}),
         {"button lock", "button home"}},
        {R"([{"op": "spotlight"}, {"op": "spotlight", "home": true}, {"op": "spotlight", "home": 1}])", 200,
         done({"spotlight", "spotlight", "spotlight"}), {"spotlight", "spotlight home", "spotlight"}},
        {R"([{"op": "tap", "x": true}])", 200, done({"tap"}), {"tap 0.5 0.5"}},
    });
}

TEST(LocalAPIDoScript, AFailingStepStillCountsAsDone) {
    auto record = std::make_shared<testing::PhoneRecord>();
    // The phone fails both actions, yet the script goes on to the second and the reply still says
    // ok.
    record->failActions = true;
    testing::FakePhone phone(record, TouchMap::Mode::portrait);
    const auto body = nlohmann::json::parse(R"([{"op": "tap"}, {"op": "home"}])");
    const auto reply = testing::runToEnd(LocalAPIDoScript::runDo(body, phone, {}));
    EXPECT_EQ(reply.json, done({"tap", "home"}));
}

TEST(LocalAPIDoScript, WaitDurationRule) {
    struct WaitCase {
        const char* body;
        // Expected with true as second argument of waitMs, and bridged with false. They differ
        // only for a boolean: strict ignores it and takes the 500 default, bridged reads true as
        // 1.
        std::uint64_t strict;
        std::uint64_t bridged;
    };
    // A numeric ms is cut to whole milliseconds, so 2.9 gives 2; one of the wrong type leaves the
    // choice to seconds. Negative values give 0. A number of seconds too large for 64 bits ends at
    // UINT64_MAX, since converting such a double directly is undefined.
    const WaitCase cases[] = {
        {"{}", 500, 500},
        {R"({"ms": 300})", 300, 300},
        {R"({"ms": 2.9})", 2, 2},
        {R"({"ms": -5})", 0, 0},
        {R"({"ms": true})", 500, 1},
        {R"({"seconds": 2})", 2000, 2000},
        {R"({"seconds": -0.5})", 0, 0},
        {R"({"seconds": 1e300})", UINT64_MAX, UINT64_MAX},
        {R"({"ms": "5", "seconds": 0.25})", 250, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto object = nlohmann::json::parse(c.body);
        EXPECT_EQ(LocalAPIDoScript::waitMs(object, true), c.strict);
        EXPECT_EQ(LocalAPIDoScript::waitMs(object, false), c.bridged);
    }
}

}  // namespace
}  // namespace tessaray
