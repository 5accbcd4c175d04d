/*
 * Runs batches of phone actions through the executor on a virtual clock and checks what they leave
 * behind: the result or error, the input that reached the recording control, the host's counters
 * and the state of the gate. A test stages the screen, observes it if its actions depend on what
 * the model saw, then executes. Tests that answer a sheet or cancel midway spawn the batch
 * themselves, because `execute` runs until the batch ends or its time limit passes.
 */
#include "AgentAppFakes.h"

#include "TessarayApp/Agent/AgentIntegrationError.h"
#include "TessarayApp/AgentApp/AgentApprovalSession.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tessaray {
namespace {

using testing::AgentBridgeFixture;
using testing::integrationError;
using testing::screen;
using Action = AgentPhoneAction;

class AgentActionExecution : public ::testing::Test, protected AgentBridgeFixture {
protected:
    AgentActionExecution() {
        // Leaves room for a stamp one second in the past: stamps are unsigned, and one below zero
        // would wrap.
        clock.advance(std::chrono::seconds(10));
        // Reads `shown` at each call, so a test changes the phone's screen by assigning another
        // seed; the same seed gives an equal picture, which counts as unchanged.
        host->frames = [this] { return screen(shown); };
        // A screen whose text was read: a plain tap on it needs no approval.
        rows = {{"General", 0.9f, 0.1, 0.1, 0.3, 0.04}};
    }

    // The model looked at the screen now showing.
    void observe() { runToEnd(observations->makeAgentObservation(false)).get(); }
    // Gives up after `runToEnd`'s 30 s of virtual time, which is how a batch stuck on an
    // unexpected sheet shows up. It is then cancelled and the queue drained, so that the caller's
    // `get()` finds an ended task.
    SpawnedTask<AgentActionExecutionResult> execute(std::vector<AgentPhoneAction> batch) {
        auto handle = runToEnd(executor.executeAgentActionsAndSettle(std::move(batch)));
        EXPECT_TRUE(handle.isDone()) << "still running; the sheets open: " << host->alerts.sheets.size();
        if (!handle.isDone()) {
            handle.cancel();
            main.runUntilIdle();
        }
        return handle;
    }
    // Probes by taking the gate under an owner other than the executor's and giving it back at
    // once. If taking fails, nothing is ended, so another holder's claim is left alone.
    bool gateIsFree() {
        if (!host->gate.beginExclusive(DeviceActionGate::ExclusiveOwner::workflowPlayback)) return false;
        host->gate.endExclusive(DeviceActionGate::ExclusiveOwner::workflowPlayback);
        return true;
    }
    std::vector<std::string> inputs() const { return host->recording->names(); }

    int shown = 1;
};

// A call that begins with `key` ("down" for any key) was sent.
bool pressed(const std::vector<std::string>& names, const std::string& key) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return name.starts_with(key); });
}

// A normal result gives false, and an error of another type passes through and fails the test. The
// task has to be done first.
template <class T>
bool cancelled(const SpawnedTask<T>& handle) {
    try {
        handle.get();
    } catch (const CancellationError&) {
        return true;
    }
    return false;
}

TEST_F(AgentActionExecution, ABusyGateRefusesTheBatchAndStaysAsItWas) {
    observe();
    ASSERT_TRUE(host->gate.beginExclusive(DeviceActionGate::ExclusiveOwner::workflowPlayback));
    EXPECT_EQ(integrationError(execute({Action::tap(0.5, 0.5)})), AgentIntegrationError::Kind::deviceBusy);
    EXPECT_FALSE(host->gate.beginExclusive(DeviceActionGate::ExclusiveOwner::agentBatch));
    host->gate.endExclusive(DeviceActionGate::ExclusiveOwner::workflowPlayback);

    ASSERT_TRUE(host->gate.acquireManualLease());
    EXPECT_EQ(integrationError(execute({Action::wait(10)})), AgentIntegrationError::Kind::deviceBusy);
    // The dock button's lease is still counted.
    EXPECT_FALSE(host->gate.beginExclusive(DeviceActionGate::ExclusiveOwner::agentBatch));
    host->gate.releaseManualLease();

    // A batch that never got the gate must not end it either, as `endAgentBatch` would close a
    // hold that the batch had not opened.
    EXPECT_EQ(host->batchesEnded, 0);
    EXPECT_EQ(host->inputResets, 0);
    EXPECT_TRUE(inputs().empty());
    EXPECT_TRUE(gateIsFree());
}

TEST_F(AgentActionExecution, RefusedBeforeTheGateWithoutAMirrorOrALiveCapture) {
    observe();
    host->revealed = false;
    EXPECT_EQ(integrationError(execute({Action::wait(10)})), AgentIntegrationError::Kind::notConnected);
    host->revealed = true;
    // Exactly one second old is already stale: the limit is exclusive.
    host->captureNs = [this] { return clock.now() - 1'000'000'000; };
    EXPECT_EQ(integrationError(execute({Action::wait(10)})), AgentIntegrationError::Kind::staleCapture);
    EXPECT_EQ(host->batchesEnded, 0);
    // `gone` hides the mirror although `revealed` is true again, and drops the capture stamp too;
    // the answer is the missing connection, not the stale capture.
    host->gone = true;
    EXPECT_EQ(integrationError(execute({Action::wait(10)})), AgentIntegrationError::Kind::notConnected);
}

// The action that needs longest decides the minimum: 180 ms for waits or nothing, 420 ms once text
// is typed, 720 ms with a tap, swipe, button or launch. The times do not add up: typing plus a tap
// is 720, not 1140. The deadline is worked out from the minimum alone.
TEST(AgentSettleTiming, MinimumsAndDeadlines) {
    struct Case {
        const char* name;
        std::vector<AgentPhoneAction> batch;
        std::uint64_t minimum;
        std::uint64_t deadline;
    };
    const Case cases[] = {
        {"waits only", {Action::wait(100)}, 180, 2400},
        {"nothing", {}, 180, 2400},
        {"types and waits", {Action::type("abc"), Action::wait(10)}, 420, 2400},
        {"a type and a tap", {Action::type("abc"), Action::tap(0.5, 0.5)}, 720, 2520},
        {"an app launch", {Action::openApp("Notes")}, 720, 2520},
        {"a button", {Action::button("home")}, 720, 2520},
        {"a swipe", {Action::swipe(0.5, 0.8, 0.5, 0.2, 300)}, 720, 2520},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AgentActionExecutor::minimumWaitMilliseconds(c.batch), c.minimum);
        EXPECT_EQ(AgentActionExecutor::deadlineMilliseconds(c.minimum), c.deadline);
    }
}

// The screen is sampled every 180 ms. An unchanged one ends the wait at the minimum, a changed one
// once it has stayed still, and one that keeps changing at the deadline.
TEST_F(AgentActionExecution, SettleOutcomes) {
    struct Case {
        const char* name;
        std::uint64_t minimum;
        // The screen at each sample, from the sample's number (1 for the first).
        std::function<std::optional<PixelBuffer>(int sample)> screens;
        std::string expected;
        // Virtual time from start to end of the wait. In the late change, samples 1 and 2 show the
        // old screen, sample 3 at 540 ms the new one, and samples 4 to 6 match it: 6 x 180 = 1080
        // ms. With a minimum of 180 the deadline is 2400 ms; sample 13 falls at 2340, so sample 14
        // at 2520 ends the wait.
        std::uint64_t endsAtMs;
    };
    const Case cases[] = {
        {"still after a tap", 720, [](int) { return screen(1); }, "screen unchanged after action", 720},
        {"still after waits", 180, [](int) { return screen(1); }, "screen unchanged after action", 180},
        {"changed once, then still", 720, [](int) { return screen(2); }, "screen settled in 720ms", 720},
        {"changed late, then still", 720, [](int n) { return screen(n < 3 ? 1 : 2); }, "screen settled in 1080ms", 1080},
        // Samples every 180 ms: the first one at or after the 2520 ms deadline is the 14th.
        {"an animation that never stops", 720, [](int n) { return screen(100 + n); },
         "screen changed; settle timeout reached", 2520},
        {"an animation after waits", 180, [](int n) { return screen(100 + n); }, "screen changed; settle timeout reached",
         2520},
        {"no frame at all", 720, [](int) { return std::optional<PixelBuffer>(); }, "screen unchanged", 2520},
    };
    const auto before = AgentScreenSample::of(screen(1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int sample = 0;
        host->frames = [&] { return c.screens(++sample); };
        host->sampledAtMs.clear();
        const std::uint64_t start = nowMs();
        const auto handle = runToEnd(executor.waitForAgentScreenToSettle(before, c.minimum));
        EXPECT_EQ(handle.get(), c.expected);
        EXPECT_EQ(nowMs() - start, c.endsAtMs);
        ASSERT_FALSE(host->sampledAtMs.empty());
        EXPECT_EQ(host->sampledAtMs.front() - start, 180u) << host->sampledAtMs.size() << " " << start << " " << host->sampledAtMs.front();
    }
}

TEST_F(AgentActionExecution, ActsOnlyOnTheScreenTheModelSaw) {
    observe();
    // The screen changes between the observation and the tap, so the coordinates the model chose
    // belong to a picture that is gone.
    shown = 2;
    const std::uint64_t start = nowMs();
    const auto handle = execute({Action::tap(0.5, 0.5)});
    EXPECT_THROW(handle.get(), AgentActionExecutionError);
    // It waited for the new screen to settle, so that the next observation sees it.
    EXPECT_GE(nowMs() - start, 720u);
    EXPECT_TRUE(inputs().empty());
    EXPECT_TRUE(gateIsFree());

    // Buttons, launches and waits do not depend on what the screen shows.
    EXPECT_NO_THROW(execute({Action::button("volume-up")}).get());

    observe();
    EXPECT_EQ(execute({Action::tap(0.25, 0.75)}).get().summary, "screen unchanged after action");
    EXPECT_EQ(host->indicator, std::vector<std::string>{"tap 0.250000,0.750000"});
    // Normalized coordinates are scaled to 65535 and cut, not rounded: 0.25 x 65535 = 16383.75
    // gives 16383, and 0.75 x 65535 = 49151.25 gives 49151.
    EXPECT_EQ(host->recording->countOf("tap 16383,49151"), 1u);
    EXPECT_EQ(host->inputResets, 3);
    EXPECT_TRUE(gateIsFree());
}

TEST_F(AgentActionExecution, SwipesAndTypesNeedAnObservation) {
    // Nothing has been observed yet, so there is no picture to hold the current screen against,
    // and the batch fails instead of swiping blind.
    EXPECT_EQ(integrationError(execute({Action::swipe(0.5, 0.8, 0.5, 0.2, 300)})), AgentIntegrationError::Kind::noLiveFrame);
    EXPECT_TRUE(gateIsFree());
    observe();
    EXPECT_NO_THROW(execute({Action::swipe(0.5, 0.8, 0.5, 0.2, 300)}).get());
    EXPECT_EQ(host->indicator, std::vector<std::string>{"swipe 0.500000,0.800000 0.500000,0.200000 300"});
    EXPECT_TRUE(host->alerts.sheets.empty());
}

// A launch goes to the engine first. A refusal with 503 or an unreachable engine falls back to
// typing the name into Spotlight, while a 500 reaches the caller as an error and the button after
// it is not pressed.
TEST_F(AgentActionExecution, ButtonsAndAppLaunches) {
    struct Case {
        const char* name;
        std::vector<AgentPhoneAction> batch;
        std::exception_ptr launchFailure;
        // Which of the gestures went out.
        bool spotlight;
        bool homeGesture;
        bool volumeButton;
        bool fails;
    };
    const auto rejected = [](int status) {
        return std::make_exception_ptr(ControlClientRequestError::rejected(status, std::string("launch_failed"), "no"));
    };
    const Case cases[] = {
        {"home is the gesture", {Action::button("home")}, nullptr, false, true, false, false},
        {"other buttons are pressed", {Action::button("volume-up")}, nullptr, false, false, true, false},
        {"a direct launch", {Action::openApp("Notes")}, nullptr, false, false, false, false},
        {"launch refused with 503", {Action::openApp("Notes")}, rejected(503), true, false, false, false},
        {"engine unreachable",
         {Action::openApp("Notes")},
         std::make_exception_ptr(ControlClientRequestError::endpointUnavailable("down")),
         true,
         false,
         false,
         false},
        {"launch refused with 500", {Action::openApp("Notes"), Action::button("volume-up")}, rejected(500), false, false,
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host->recording->calls.clear();
        host->launches.clear();
        host->launchFailure = c.launchFailure;
        const auto handle = execute(c.batch);
        if (c.fails) {
            EXPECT_THROW(handle.get(), ControlClientRequestError);
        } else {
            EXPECT_NO_THROW(handle.get());
        }
        const auto names = inputs();
        // The name is typed into Spotlight's search field; the home gesture is a swipe up from the
        // bottom edge.
        EXPECT_EQ(pressed(names, "down"), c.spotlight);
        EXPECT_EQ(host->recording->countOf("button volume-up press"), c.volumeButton ? 1u : 0u);
        EXPECT_EQ(std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("contact"); }),
                  c.homeGesture || c.spotlight);
        // The fake notes the name before it throws, so a refused launch is listed too: one attempt
        // per batch, with no second try.
        const bool launched = std::any_of(c.batch.begin(), c.batch.end(), [](const AgentPhoneAction& a) { return a.as<AgentPhoneAction::OpenApp>(); });
        EXPECT_EQ(host->launches, launched ? std::vector<std::string>{"Notes"} : std::vector<std::string>{});
        EXPECT_TRUE(gateIsFree());
    }
}

// The sheet's text: the policy's question, then each text the batch types, in batch order, with a
// Return, a carriage return and a tab in sight.
TEST(AgentApprovalSheet, ShowsEveryTextTheBatchTypes) {
    const AgentActionApprovalRequest request{"Allow text entry and tap?", "Question."};
    const struct {
        const char* name;
        std::vector<AgentPhoneAction> batch;
        // The first typed text follows a blank line, the next one a single line break. Return and
        // carriage return both show as U+23CE and a tab as U+21E5, while quotes inside a text stay
        // as typed.
        std::string text;
    } cases[] = {
        {"nothing typed", {Action::tap(0.5, 0.5)}, "Question."},
        {"one text", {Action::type("hello")}, "Question.\n\nText to type: \u201chello\u201d"},
        {"keys that submit or move on",
         {Action::type("a\nb\rc\td")},
         "Question.\n\nText to type: \u201ca\u23CEb\u23CEc\u21E5d\u201d"},
        {"two texts around a tap",
         {Action::type("L\u00e9a"), Action::tap(0.5, 0.5), Action::type("\"quoted\"")},
         "Question.\n\nText to type: \u201cL\u00e9a\u201d\nText to type: \u201c\"quoted\"\u201d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Alert alert = AgentApprovalSession::alertFor(request, c.batch);
        EXPECT_EQ(alert.title, request.title);
        EXPECT_EQ(alert.text, c.text);
        EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Allow Once", "Deny & Stop"}));
    }
}

TEST_F(AgentActionExecution, ApprovalSheetAnswers) {
    observe();
    const std::vector<AgentPhoneAction> submit{Action::type("hello\n")};

    // Allowed once: the text goes out.
    auto allowed = spawn(main, executor.executeAgentActionsAndSettle(submit));
    // Runs what is ready without moving the clock. The batch stops at the sheet, where `execute`
    // would have waited until its limit.
    main.runUntilIdle();
    ASSERT_EQ(host->alerts.sheets.size(), 1u);
    const auto& sheet = host->alerts.sheets.back();
    EXPECT_EQ(sheet->alert.title, "Allow text submission?");
    EXPECT_EQ(sheet->alert.buttons, (std::vector<std::string>{"Allow Once", "Deny & Stop"}));
    // The batch keeps the gate while it waits for the answer, so manual input stays shut out under
    // the open question.
    EXPECT_FALSE(host->gate.allowsManualInput());
    sheet->press(0);
    while (!allowed.isDone()) main.advance(std::chrono::milliseconds(10));
    EXPECT_NO_THROW(allowed.get());
    EXPECT_TRUE(pressed(inputs(), "down"));

    // Denied, and cancelled while the sheet is up: nothing is sent, the gate is free.
    struct Case {
        const char* name;
        bool cancelTask;
    };
    for (const Case c : {Case{"deny", false}, Case{"cancel", true}}) {
        SCOPED_TRACE(c.name);
        host->recording->calls.clear();
        auto handle = spawn(main, executor.executeAgentActionsAndSettle(submit));
        main.runUntilIdle();
        const auto open = host->alerts.sheets.back();
        ASSERT_TRUE(open->isOpen());
        if (c.cancelTask) {
            handle.cancel();
        } else {
            open->press(1);
        }
        main.runUntilIdle();
        EXPECT_FALSE(open->isOpen());
        ASSERT_TRUE(handle.isDone());
        EXPECT_TRUE(cancelled(handle));
        EXPECT_FALSE(pressed(inputs(), "down"));
        EXPECT_TRUE(gateIsFree());
    }

    // No window to carry the sheet: the batch stops as cancelled.
    host->alerts.hasWindow = false;
    EXPECT_TRUE(cancelled(execute(submit)));
    EXPECT_TRUE(gateIsFree());
}

TEST_F(AgentActionExecution, CancellingDuringTheSettleWaitEndsTheBatch) {
    observe();
    auto handle = spawn(main, executor.executeAgentActionsAndSettle({Action::wait(50)}));
    // At 100 ms the 50 ms wait is over and the first settle sample, due 180 ms after it, has not
    // been taken, so the cancellation lands inside the settle wait.
    main.advance(std::chrono::milliseconds(100));
    ASSERT_FALSE(handle.isDone());
    handle.cancel();
    main.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_TRUE(cancelled(handle));
    EXPECT_TRUE(gateIsFree());
}

}  // namespace
}  // namespace tessaray
