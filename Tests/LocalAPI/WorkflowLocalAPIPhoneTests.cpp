/*
 * Checks which phone input comes out of an API request once it has passed through the routes and
 * the step executor. Each test builds a virtual clock, a manual executor on it and a recording
 * control, spawns the work, and then advances the clock by hand until the task is done. The
 * control stamps its calls from the same clock, so the tests can compare order and timing without
 * real waiting. The loops that advance the clock are bounded, so work that never ends fails an
 * assertion instead of hanging.
 */
#include "RecordingWorkflowControl.h"
#include "LocalAPITestSupport.h"
#include "TessarayApp/LocalAPI/LocalAPIRoutes.h"
#include "TessarayApp/LocalAPI/WorkflowLocalAPIPhone.h"

#include <gtest/gtest.h>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

// The routes with the real step executor and macros driving `control`.
LocalAPIRoutes routesTo(std::shared_ptr<WorkflowControl> control, const LocalAPISlots& slots) {
    // The factory ignores the client it is given and makes a new phone on each call. Those phones
    // share one control, so what a request sends ends up in a single recording.
    return LocalAPIRoutes(
        slots,
        [control](std::shared_ptr<ControlClient>, TouchMap::Mode mode) {
            return std::make_unique<WorkflowLocalAPIPhone>(control, mode);
        },
        {});
}

// Routes through the real step executor and macros on a virtual clock: what reaches the control.
TEST(WorkflowLocalAPIPhone, RoutesReachTheControlAsTheExecutorSendsThem) {
    struct Case {
        const char* path;
        const char* body;
        TouchMap::Mode mode;
        std::vector<std::string> calls;
    };
    // Coordinates from 0 to 1 are scaled to 65535 and cut to whole numbers: 0.25 gives 16383 (from
    // 16383.75) and 0.4 gives 26214. In the landscape case 1 - 0.4 = 0.6 becomes the first
    // coordinate, 39321. The calls are compared as a complete list, so an extra or missing
    // keyboard reset fails a case too; the wait must send nothing.
    const Case cases[] = {
        {"/v1/tap", R"({"x": 0.25, "y": 0.4})", TouchMap::Mode::portrait, {"keyboardReset", "tap 16383 26214"}},
        // Landscape with home on the right: (1 - y, x).
        {"/v1/tap", R"({"x": 0.25, "y": 0.4})", TouchMap::Mode::landscapeRight, {"keyboardReset", "tap 39321 16383"}},
        {"/v1/key", R"({"usage": 40, "mods": 8})", TouchMap::Mode::portrait, {"down 40 8", "up 40 8", "keyboardReset"}},
        {"/v1/button", R"({"name": "apps"})", TouchMap::Mode::portrait, {"swipeUp"}},
        {"/v1/button", R"({"name": "cc"})", TouchMap::Mode::portrait, {"swipeDown"}},
        {"/v1/button", R"({"name": "lock"})", TouchMap::Mode::portrait, {"button lock press"}},
        {"/v1/keyboard/reset", "", TouchMap::Mode::portrait, {"keyboardReset"}},
        {"/v1/clear", R"({"backspaces": 2})", TouchMap::Mode::portrait,
         {"keyboardReset", "down 156 0", "up 156 0", "down 42 0", "up 42 0", "down 42 0", "up 42 0"}},
        {"/v1/do", R"([{"op": "enter"}])", TouchMap::Mode::portrait,
         {"keyboardReset", "down 40 0", "up 40 0", "keyboardReset"}},
        {"/v1/wait", R"({"ms": 20})", TouchMap::Mode::portrait, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        VirtualClock clock;
        ManualExecutor main(clock);
        auto control = std::make_shared<testing::RecordingWorkflowControl>(clock);
        LocalAPISlots slots;
        auto client = testing::idleControlClient();
        slots.controlProvider = [client] { return client; };
        const auto mode = c.mode;
        slots.touchModeProvider = [mode] { return mode; };
        LocalAPIRoutes routes = routesTo(control, slots);
        auto task = spawn(main, routes.route("POST", c.path, {}, LocalAPIParameters::readRequestBody(c.body), {}));
        // At most 200 steps of 50 ms, which is ten seconds of virtual time.
        for (int i = 0; i < 200 && !task.isDone(); ++i) main.advance(50ms);
        ASSERT_TRUE(task.isDone());
        EXPECT_EQ(task.get().status, 200);
        EXPECT_EQ(control->texts(), c.calls);
    }
}

// Start and end are scaled as for a tap: 0.8 gives 52428 and 0.2 gives 13107, while x stays at
// 32767. At least three calls are required, so something must be sent between the contact and the
// release. The clock counts nanoseconds, so 300 ms is 300e6, with one microsecond of tolerance.
TEST(WorkflowLocalAPIPhone, ASwipeGoesFromItsStartToItsEndInItsTime) {
    VirtualClock clock;
    ManualExecutor main(clock);
    auto control = std::make_shared<testing::RecordingWorkflowControl>(clock);
    WorkflowLocalAPIPhone phone(control, TouchMap::Mode::portrait);
    auto task = spawn(main, phone.swipe(0.5, 0.8, 0.5, 0.2, 300));
    for (int i = 0; i < 100 && !task.isDone(); ++i) main.advance(10ms);
    ASSERT_TRUE(task.isDone());
    const auto calls = control->calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front().text, "contact 32767 52428");
    EXPECT_EQ(calls.back().text, "release 32767 13107");
    // The executor spreads the time over whole nanoseconds per move.
    EXPECT_NEAR(static_cast<double>(calls.back().at - calls.front().at), 300e6, 1e3);
}

// A caller that hangs up one second into 300 characters: the typing ends there, with no key left down.
TEST(WorkflowLocalAPIPhone, TypingEndsWhenItsCallerHangsUp) {
    VirtualClock clock;
    ManualExecutor main(clock);
    auto control = std::make_shared<testing::RecordingWorkflowControl>(clock);
    LocalAPISlots slots;
    auto client = testing::idleControlClient();
    slots.controlProvider = [client] { return client; };
    LocalAPIRoutes routes = routesTo(control, slots);
    std::stop_source hangUp;
    auto task = spawn(main, routes.route("POST", "/v1/type", {},
                                         LocalAPIParameters::readRequestBody(R"({"text": ")" + std::string(300, 'a') + R"("})"),
                                         hangUp.get_token()));
    main.advance(1s);
    // Taken before the stop is requested, so a key pressed at this moment or later fails the check
    // on the recorded times below.
    const std::uint64_t stoppedAt = clock.now();
    hangUp.request_stop();
    for (int i = 0; i < 100 && !task.isDone(); ++i) main.advance(1s);
    ASSERT_TRUE(task.isDone());
    // Being done is not enough: at about ten characters a second, 300 would take some 30 seconds,
    // and the loop above allows 100. The exception shows that the task was cancelled and did not
    // simply finish.
    EXPECT_THROW(task.get(), CancellationError);
    const auto calls = control->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().text.starts_with("up ")) << calls.back().text;
    std::size_t downs = 0;
    for (const auto& call : calls) {
        if (call.text.starts_with("down ")) {
            ++downs;
            EXPECT_LT(call.at, stoppedAt);
        }
    }
    // About ten characters a second.
    EXPECT_GT(downs, 3u);
    // One second at that pace is about ten presses; the wide bounds leave room for a change of
    // rhythm but not for the whole text.
    EXPECT_LT(downs, 20u);
}

}  // namespace
}  // namespace tessaray
