/*
 * Drives the phone by fixed scripts of taps, swipes and keys, each a coroutine that sends an
 * input, pauses and sends the next. Steps go through WorkflowPlayer, while clearFieldScript
 * presses its keys straight on the control. One script body serves the plain and the cancellable
 * form: the flag is handed down to the steps and pauses, and decides whether a stop throws or only
 * shortens the waits. Opening an app goes home, opens the search, clears the field, types the name
 * and opens the hit; the order matters, because each part acts on the screen the one before it
 * left.
 */
#include "LocalAPIMacros.h"

#include "Platform/Text/GraphemeClusters.h"
#include "StepPause.h"
#include "Support/TextTrim.h"
#include "WorkflowPlayer.h"

#include <algorithm>

namespace tessaray {

namespace {

using StepPause::checkThenPause;

// Takes the step by value, so a shared step such as topHit() is copied and only the copy is moved
// from. The control may be a reference because the awaiting caller keeps it alive in its own frame
// until the step has ended.
Task<> runStep(WorkflowStep step, const std::shared_ptr<WorkflowControl>& control, TouchMap::Mode mode,
               bool cancellable) {
    co_await WorkflowPlayer::run(std::move(step), control, mode, cancellable, std::nullopt);
}

// Types the name into the search field, then opens its top hit: the hit, its open button, Return.
Task<> typeAndOpenTheTopHit(std::string name, std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode,
                            bool cancellable) {
    co_await WorkflowPlayer::runType(name, control, false, cancellable);
    // The next tap goes to a fixed place whatever is shown there, and nothing is read back from
    // the phone, so the results have to appear within this pause.
    co_await checkThenPause(1500, cancellable);
    co_await runStep(LocalAPIMacros::topHit(), control, mode, cancellable);
    co_await checkThenPause(900, cancellable);
    co_await runStep(LocalAPIMacros::openButton(), control, mode, cancellable);
    co_await checkThenPause(350, cancellable);
    co_await runStep(WorkflowStep::key(LocalAPIMacros::returnUsage, 0), control, mode, cancellable);
    co_await checkThenPause(900, cancellable);
}

}  // namespace

const WorkflowStep& LocalAPIMacros::searchPill() {
    // Built once, on the first call; the reference then stays valid until the program exits.
    static const WorkflowStep step = WorkflowStep::tap(0.5, 0.82);
    return step;
}

const WorkflowStep& LocalAPIMacros::topHit() {
    static const WorkflowStep step = WorkflowStep::tap(0.18, 0.18);
    return step;
}

const WorkflowStep& LocalAPIMacros::openButton() {
    static const WorkflowStep step = WorkflowStep::tap(0.78, 0.9);
    return step;
}

const WorkflowStep& LocalAPIMacros::jiggleDone() {
    static const WorkflowStep step = WorkflowStep::tap(0.92, 0.07);
    return step;
}

// Sends the same inputs whatever the phone is showing, since no result is looked at between them.
// Unstopped, the pauses alone add up to 150 + 550 + 450 + 800 = 1950 ms, on top of the time the
// steps take.
Task<> LocalAPIMacros::goHomeScript(std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode, bool cancellable) {
    co_await runStep(jiggleDone(), control, mode, cancellable);
    co_await checkThenPause(150, cancellable);
    co_await runStep(WorkflowStep::swipe(0.5, 0.98, 0.5, 0.35, 420), control, mode, cancellable);
    co_await checkThenPause(550, cancellable);
    co_await runStep(WorkflowStep::button("home"), control, mode, cancellable);
    co_await checkThenPause(450, cancellable);
    co_await runStep(WorkflowStep::swipe(0.5, 0.98, 0.5, 0.4, 380), control, mode, cancellable);
    co_await checkThenPause(800, cancellable);
}

Task<> LocalAPIMacros::goHome(std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode) {
    co_await goHomeScript(std::move(control), mode, false);
}

Task<> LocalAPIMacros::goHomeCancellable(std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode) {
    co_await goHomeScript(std::move(control), mode, true);
}

Task<> LocalAPIMacros::openSpotlight(std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode, bool goHome) {
    co_await openSpotlightScript(std::move(control), mode, goHome, false);
}

Task<> LocalAPIMacros::openSpotlightScript(std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode, bool goHome,
                                           bool cancellable) {
    // Without this the caller must already have the search pill on screen, as the tap below is
    // sent in either case. The control is copied here, not moved, because that tap still needs it.
    if (goHome) co_await goHomeScript(control, mode, cancellable);
    co_await runStep(searchPill(), control, mode, cancellable);
    co_await checkThenPause(1200, cancellable);
}

Task<> LocalAPIMacros::clearField(std::shared_ptr<WorkflowControl> control, std::int64_t backspaces) {
    co_await clearFieldScript(std::move(control), backspaces, false);
}

// A stop that ends the script comes between keys: each key's hold is only cut short, so its
// release always goes out.
Task<> LocalAPIMacros::clearFieldScript(std::shared_ptr<WorkflowControl> control, std::int64_t backspaces,
                                        bool cancellable) {
    control->keyboardReset();
    co_await checkThenPause(50, cancellable);
    control->key(true, clearUsage, "", 0);
    co_await checkThenPause(45, false);
    control->key(false, clearUsage, "", 0);
    co_await checkThenPause(120, cancellable);
    // A negative count presses nothing and 50 presses 20 times. Each press takes 40 ms down and 40
    // ms up, so the loop pauses for at most 1600 ms.
    const std::int64_t count = std::clamp<std::int64_t>(backspaces, 0, 20);
    for (std::int64_t index = 0; index < count; ++index) {
        control->key(true, backspaceUsage, "", 0);
        co_await checkThenPause(40, false);
        control->key(false, backspaceUsage, "", 0);
        co_await checkThenPause(40, cancellable);
    }
    co_await checkThenPause(180, cancellable);
}

Task<> LocalAPIMacros::openApp(std::string name, std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode,
                               bool cancellable) {
    // A name of white space alone becomes empty here and returns before the phone has been sent
    // home.
    const std::string trimmed(trimWhitespaceAndNewlines(name));
    if (trimmed.empty()) co_return;
    co_await openSpotlightScript(control, mode, true, cancellable);
    co_await clearFieldScript(control, 12, cancellable);
    co_await typeAndOpenTheTopHit(trimmed, control, mode, cancellable);
}

// Unlike openApp with its flag set, this sends the clear and Backspace keys as executor steps and
// fits the number of Backspaces to the name.
Task<> LocalAPIMacros::openAppCancellable(std::string name, std::shared_ptr<WorkflowControl> control,
                                          TouchMap::Mode mode) {
    const std::string trimmed(trimWhitespaceAndNewlines(name));
    if (trimmed.empty()) co_return;
    co_await openSpotlightScript(control, mode, true, true);
    control->keyboardReset();
    co_await checkThenPause(50, true);
    co_await runStep(WorkflowStep::key(clearUsage, 0), control, mode, true);
    // Counts what a reader sees as one character, so a letter with a combining accent counts once.
    // A name of 5 still gives 12 presses, 15 gives 15 and 30 gives 20.
    const auto backspaces = std::clamp<std::size_t>(GraphemeClusters::count(trimmed), 12, 20);
    for (std::size_t index = 0; index < backspaces; ++index)
        co_await runStep(WorkflowStep::key(backspaceUsage, 0), control, mode, true);
    co_await typeAndOpenTheTopHit(trimmed, control, mode, true);
}

Task<> LocalAPIMacros::sleepMs(std::int64_t ms) {
    if (ms < 1) co_return;
    // With false, a stop looks like the normal end of the pause, so the caller cannot tell the two
    // apart from this call.
    co_await StepPause::pause(ms, false);
}

}  // namespace tessaray
