/*
 * Carries out a batch of agent actions on the mirrored phone and reports how the screen settled.
 * The work moves to the main executor, where the mirror and capture are checked, the host's batch
 * gate is taken, approval is sought if needed and the live screen is compared with the last
 * observation. Only then are the actions played in order and the screen polled until it holds
 * still. The gate stays held from before approval until settling ends, and a stop request is
 * noticed between actions and between polls.
 */
#include "TessarayApp/AgentApp/AgentActionExecutor.h"

#include "ControlKit/ControlClientRequestError.h"
#include "ControlKit/InputDeliveryError.h"
#include "Support/OnQueue.h"
#include "TessarayApp/Agent/AgentActionApprovalPolicy.h"
#include "TessarayApp/Agent/AgentIntegrationError.h"
#include "TessarayApp/AgentApp/AgentApprovalSession.h"
#include "TessarayApp/Workflows/LocalAPIMacros.h"
#include "TessarayApp/Workflows/WorkflowPlayer.h"

#include <algorithm>
#include <chrono>

namespace tessaray {

namespace {

// Nanoseconds per millisecond, as the clock readings below are in nanoseconds.
constexpr std::uint64_t millisecond = 1'000'000;

// False for an empty batch.
template <class Case>
bool contains(const std::vector<AgentPhoneAction>& batch) {
    return std::any_of(batch.begin(), batch.end(), [](const AgentPhoneAction& action) { return action.as<Case>(); });
}

// Ends the batch's hold on the gate on every way out.
class BatchOwnership {
public:
    // Construct only after beginAgentBatch() has returned true, since the destructor ends the
    // batch unconditionally.
    explicit BatchOwnership(AgentAppHost& host) : host_(host) {}
    ~BatchOwnership() { host_.endAgentBatch(); }
    // A copy would end the same batch twice.
    BatchOwnership(const BatchOwnership&) = delete;
    BatchOwnership& operator=(const BatchOwnership&) = delete;

private:
    AgentAppHost& host_;
};

// Turns a stop request into an exception, so cancellation unwinds like any other failure and
// releases the gate on the way.
Task<> throwIfCancelled() {
    const std::stop_token stop = co_await currentStopToken();
    if (stop.stop_requested()) throw CancellationError();
}

}  // namespace

AgentActionExecutor::AgentActionExecutor(std::shared_ptr<AgentAppHost> host, std::shared_ptr<AgentObservationSource> observations,
                                         Executor& main)
    : host_(std::move(host)), observations_(std::move(observations)), main_(main) {}

// Picks the shortest watch time from the most disruptive action present: 720 ms if there is a tap,
// swipe, app launch or button, 420 ms for typing without those, 180 ms for waits alone. A batch of
// type then tap therefore gets 720.
std::uint64_t AgentActionExecutor::minimumWaitMilliseconds(const std::vector<AgentPhoneAction>& batch) {
    const bool moves = std::any_of(batch.begin(), batch.end(), [](const AgentPhoneAction& action) {
        return !action.as<AgentPhoneAction::Type>() && !action.as<AgentPhoneAction::Wait>();
    });
    if (moves) return 720;
    return contains<AgentPhoneAction::Type>(batch) ? 420 : 180;
}

// Leaves 1800 ms beyond the minimum, with the minimum raised to at least 600: 720 gives 2520 ms,
// while 180 gives 2400 ms.
std::uint64_t AgentActionExecutor::deadlineMilliseconds(std::uint64_t minimum) { return std::max<std::uint64_t>(minimum, 600) + 1800; }

Task<AgentActionExecutionResult> AgentActionExecutor::executeAgentActionsAndSettle(std::vector<AgentPhoneAction> batch) {
    co_return co_await awaitOnQueue(main_, executeOnMain(std::move(batch)));
}

Task<AgentActionExecutionResult> AgentActionExecutor::executeOnMain(std::vector<AgentPhoneAction> batch) {
    using Kind = AgentIntegrationError::Kind;
    if (!host_->isMirrorRevealed()) throw AgentIntegrationError(Kind::notConnected);
    if (!observations_->isCaptureFresh()) throw AgentIntegrationError(Kind::staleCapture);
    if (!host_->beginAgentBatch()) throw AgentIntegrationError(Kind::deviceBusy);
    // Declared right after the gate is taken, so a refused gate is never ended here and every
    // later throw or return does end it.
    const BatchOwnership ownership(*host_);

    // No manual touch or held key may mix with the agent's input.
    host_->resetManualInput();
    co_await requestAgentApprovalIfNeeded(batch);
    // Approval can take any length of time, so the capture may have gone stale since the first
    // check.
    if (!observations_->isCaptureFresh()) throw AgentIntegrationError(Kind::staleCapture);
    // Sampled after approval, this serves both as the live side of the comparison below and as the
    // baseline for settling.
    const auto before = co_await observations_->currentScreen();
    if (!before) throw AgentIntegrationError(Kind::noLiveFrame);

    // Taps and swipes aim at positions, and typed text lands wherever the focus is, so these
    // depend on the screen the plan was made from. Batches of only launches, buttons and waits
    // skip the comparison.
    if (contains<AgentPhoneAction::Tap>(batch) || contains<AgentPhoneAction::Swipe>(batch) ||
        contains<AgentPhoneAction::Type>(batch)) {
        const auto observed = observations_->latest();
        if (!observed) throw AgentIntegrationError(Kind::noLiveFrame);
        if (!AgentScreenComparison::same(*before, observed->screen, AgentScreenComparison::staleScreen)) {
            // The next observation then sees the settled screen.
            co_await waitForAgentScreenToSettle(observed->screen, changedScreenMinimumMilliseconds);
            throw AgentActionExecutionError(AgentActionExecutionError::Kind::observationChanged);
        }
    }

    co_await executeValidatedAgentActions(batch);
    std::string settled = co_await waitForAgentScreenToSettle(before, minimumWaitMilliseconds(batch));
    co_return AgentActionExecutionResult{std::move(settled)};
}

// Returning normally means the batch may go ahead. Batches without a tap or typed text pass at
// once; otherwise the policy judges the actions against the latest observation's text rows, if
// there is one, and may ask for nothing. A refusal and a stop request both leave as
// CancellationError.
Task<> AgentActionExecutor::requestAgentApprovalIfNeeded(const std::vector<AgentPhoneAction>& batch) {
    if (!contains<AgentPhoneAction::Tap>(batch) && !contains<AgentPhoneAction::Type>(batch)) co_return;
    co_await throwIfCancelled();
    const auto observed = observations_->latest();
    const auto request = AgentActionApprovalPolicy::approvalRequest(
        batch, observed ? std::optional(observed->rows) : std::optional<std::vector<AgentRecognizedText>>());
    if (!request) co_return;
    // The callback holds its own reference to the host, so it does not rely on this executor
    // staying alive.
    const auto session = std::make_shared<AgentApprovalSession>(
        *request, batch,
        [host = host_](const Alert& alert, std::function<void(std::optional<std::size_t>)> answered) {
            return host->beginSheet(alert, std::move(answered));
        },
        main_);
    const bool allowed = co_await session->present();
    // A stop that arrived while the request was up wins over an approval.
    co_await throwIfCancelled();
    if (!allowed) throw CancellationError();
}

// Tries the direct launch first and plays the gesture macro only when the error permits it; other
// errors reach the caller.
Task<> AgentActionExecutor::openApp(const std::string& name, TouchMap::Mode mode) {
    // C++ forbids co_await inside a catch handler, so the handler only sets this flag and the
    // macro runs afterwards.
    bool fallBack = false;
    try {
        co_await host_->openAppDirect(name);
    } catch (const ControlClientRequestError& error) {
        if (!error.allowsAppMacroFallback()) throw;
        fallBack = true;
    }
    if (fallBack) {
        auto gestures = LocalAPIMacros::openAppCancellable(name, host_->control(), mode);
        co_await std::move(gestures);
    }
}

Task<> AgentActionExecutor::executeValidatedAgentActions(const std::vector<AgentPhoneAction>& batch) {
    // Checked again because the mirror may have gone away during the approval and sampling awaits.
    if (!host_->isMirrorRevealed()) throw AgentIntegrationError(AgentIntegrationError::Kind::notConnected);
    const TouchMap::Mode mode = host_->touchMode();
    const auto control = host_->control();
    for (std::size_t index = 0; index < batch.size(); ++index) {
        const AgentPhoneAction& action = batch[index];
        co_await throwIfCancelled();
        // Each step is a named task: GCC 12 destroys temporaries made inside a co_await
        // expression twice.
        std::optional<Task<>> step;
        if (const auto* tap = action.as<AgentPhoneAction::Tap>()) {
            host_->showTap(tap->x, tap->y);
            step = WorkflowPlayer::run(WorkflowStep::tap(tap->x, tap->y), control, mode, true, std::nullopt);
        } else if (const auto* swipe = action.as<AgentPhoneAction::Swipe>()) {
            host_->showSwipe(swipe->x, swipe->y, swipe->x1, swipe->y1, swipe->durationMilliseconds);
            step = WorkflowPlayer::run(WorkflowStep::swipe(swipe->x, swipe->y, swipe->x1, swipe->y1, swipe->durationMilliseconds),
                                       control, mode, true, std::nullopt);
        } else if (const auto* type = action.as<AgentPhoneAction::Type>()) {
            step = WorkflowPlayer::runType(type->text, control, true, true);
        } else if (const auto* open = action.as<AgentPhoneAction::OpenApp>()) {
            step = openApp(open->name, mode);
        } else if (const auto* button = action.as<AgentPhoneAction::Button>()) {
            step = button->name == "home"
                       ? LocalAPIMacros::goHomeCancellable(control, mode)
                       : WorkflowPlayer::run(WorkflowStep::button(button->name), control, mode, true, std::nullopt);
        } else if (const auto* wait = action.as<AgentPhoneAction::Wait>()) {
            if (wait->milliseconds > 0) step = sleepFor(std::chrono::milliseconds(wait->milliseconds));
        }
        // A wait of 0 ms creates no task and is skipped here.
        if (!step) continue;
        // The run's record says which action the phone did not get, and that none after it ran.
        std::optional<std::string> undelivered;
        try {
            co_await std::move(*step);
        } catch (const InputDeliveryError& error) {
            // Counts from one for the reader: a failure at index 1 in a batch of three reads
            // "action 2 of 3".
            undelivered = "action " + std::to_string(index + 1) + " of " + std::to_string(batch.size()) + " (" +
                          error.reason() + "); the actions after it did not run";
        }
        if (undelivered) throw InputDeliveryError(std::move(*undelivered));
    }
}

// Polls until the screen has moved away from `before` and then held still, or until time runs out.
// While not tracking, samples are compared with `before`; after the first difference they are
// compared with their predecessor. Without a `before`, tracking starts at once.
Task<std::string> AgentActionExecutor::waitForAgentScreenToSettle(std::optional<AgentScreenSample> before,
                                                                   std::uint64_t minimumMilliseconds) {
    const Clock& clock = main_.clock();
    const std::uint64_t start = clock.now();
    // For a minimum of 720 ms, no result is returned from inside the loop before 720 ms, and no
    // new poll starts from 2520 ms on.
    const std::uint64_t minimumDeadline = start + minimumMilliseconds * millisecond;
    const std::uint64_t deadline = start + deadlineMilliseconds(minimumMilliseconds) * millisecond;
    bool changed = !before;
    bool tracking = !before;
    std::optional<AgentScreenSample> previous = before;
    int stable = 0;
    while (clock.now() < deadline) {
        co_await throwIfCancelled();
        co_await sleepFor(std::chrono::milliseconds(pollMilliseconds));
        const auto sample = co_await observations_->currentScreen();
        // A missing sample says nothing about movement, so the count and `previous` stay as they
        // are; the deadline still bounds the loop.
        if (!sample) continue;
        const std::uint64_t now = clock.now();
        // `before` is dereferenced only while tracking is off, which implies that it holds a
        // value.
        if (!tracking && AgentScreenComparison::same(*sample, *before, AgentScreenComparison::settle)) {
            stable = 0;
            if (now >= minimumDeadline) co_return "screen unchanged after action";
        } else {
            // Tracking never switches back, so a screen that returns to its starting look still
            // counts as changed.
            changed = tracking = true;
            if (previous && AgentScreenComparison::same(*sample, *previous, AgentScreenComparison::settle)) {
                ++stable;
            } else {
                // Matches must be consecutive; one moving sample restarts the count.
                stable = 0;
            }
            if (stable >= stableSamplesNeeded && now >= minimumDeadline)
                co_return "screen settled in " + std::to_string((now - start) / millisecond) + "ms";
        }
        previous = sample;
    }
    // "Unchanged" at this point means no usable sample arrived after the minimum time, as one
    // would have returned from the loop.
    co_return changed ? "screen changed; settle timeout reached" : "screen unchanged";
}

}  // namespace tessaray
