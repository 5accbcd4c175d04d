#include "WorkflowPlayer.h"

#include "ControlKit/KeyboardTranslator.h"
#include "Platform/Text/GraphemeClusters.h"
#include "StepPause.h"
#include "WorkflowTiming.h"

#include <algorithm>
#include <cmath>

namespace tessaray {

namespace {

using StepPause::check;
using StepPause::pause;

TouchMap::TouchPoint touchAt(const std::optional<double>& u, const std::optional<double>& v, TouchMap::Mode mode) {
    return TouchMap::touchPoint(Point{u.value_or(0.5), v.value_or(0.5)}, mode);
}

// Fixed timing without a fallback, latency-aware timing with one.
std::int64_t tapSettle(std::optional<std::int64_t> latencyFallback) {
    return latencyFallback ? WorkflowTiming::postTapSettle(latencyFallback) : 200;
}

std::int64_t buttonSettle(std::optional<std::int64_t> latencyFallback) {
    return latencyFallback ? WorkflowTiming::postButtonSettle(latencyFallback) : 180;
}

std::int64_t waitLength(const WorkflowStep& step, std::optional<std::int64_t> latencyFallback) {
    if (latencyFallback) return WorkflowTiming::playbackWait(step.ms.value_or(0), latencyFallback);
    return std::max<std::int64_t>(step.ms.value_or(40), 40);
}

int along(int start, int end, std::int64_t k, std::int64_t n) {
    return static_cast<int>(std::trunc(start + (static_cast<double>(k) / static_cast<double>(n)) * (end - start)));
}

Task<> runSwipe(const WorkflowStep& step, WorkflowControl& control, TouchMap::Mode mode, bool cancellable,
                std::optional<std::int64_t> latencyFallback) {
    const auto start = touchAt(step.x, step.y, mode);
    const auto end = touchAt(step.x1, step.y1, mode);
    std::int64_t durationMs = 280;
    std::int64_t count = 17;
    if (step.ms) {
        const std::int64_t ms = std::min(*step.ms, WorkflowPlayer::maxSwipeMilliseconds);
        durationMs = std::max<std::int64_t>(ms, 120);
        count = ms < 120 ? 7 : ms / 16;
    }
    const Nanoseconds interval(durationMs * 1'000'000 / count);

    Executor& executor = co_await currentExecutor();
    control.touch("contact", start.x, start.y);
    // Points keep to their planned times from the contact on, so that late wake-ups do not add
    // up along the path.
    const std::uint64_t contactAt = executor.clock().now();
    const bool stoppedAtStart = co_await StepPause::cancelled(cancellable);
    if (stoppedAtStart) {
        control.touch("release", start.x, start.y);
        throw CancellationError();
    }
    int lastX = start.x;
    int lastY = start.y;
    for (std::int64_t k = 1; k <= count; ++k) {
        bool stopped = false;
        if (k > 1) stopped = co_await StepPause::cancelled(cancellable);
        if (stopped) {
            control.touch("release", lastX, lastY);
            throw CancellationError();
        }
        lastX = k == count ? end.x : along(start.x, end.x, k, count);
        lastY = k == count ? end.y : along(start.y, end.y, k, count);
        control.touch("contact", lastX, lastY);
        const std::uint64_t planned = contactAt + static_cast<std::uint64_t>(k * interval.count());
        const std::uint64_t now = executor.clock().now();
        const Nanoseconds delay(planned > now ? planned - now : 0);
        const bool cut = co_await StepPause::cutShort(delay, cancellable);
        if (cut) {
            control.touch("release", lastX, lastY);
            throw CancellationError();
        }
    }
    control.touch("release", end.x, end.y);
    co_await pause(tapSettle(latencyFallback), cancellable);
}

Task<> runKey(const WorkflowStep& step, WorkflowControl& control, bool cancellable) {
    const auto usage = static_cast<std::uint16_t>(std::clamp<std::int64_t>(step.usage.value_or(0), 0, 65535));
    const auto mods = static_cast<std::uint8_t>(std::clamp<std::int64_t>(step.mods.value_or(0), 0, 255));
    if (mods == 0) {
        control.keyboardReset();
        co_await pause(20, cancellable);
    }
    co_await check(cancellable);
    control.key(true, usage, "", mods);
    const bool cut = co_await StepPause::cutShort(std::chrono::milliseconds(50), cancellable);
    if (cut) {
        control.key(false, usage, "", mods);
        throw CancellationError();
    }
    control.key(false, usage, "", mods);
    control.keyboardReset();
    co_await pause(40, cancellable);
}

// Key down, a 45 ms hold, key up; a stop during the hold of a cancellable run lifts the key first.
Task<> press(WorkflowControl& control, const KeyboardTranslator::Chord& chord, const std::string& character,
             bool cancellable) {
    control.key(true, chord.usage, character, chord.mods);
    const bool cut = co_await StepPause::cutShort(std::chrono::milliseconds(45), cancellable);
    if (cut) {
        control.key(false, chord.usage, character, chord.mods);
        throw CancellationError();
    }
    control.key(false, chord.usage, character, chord.mods);
}

// runType() from its keyboard reset on.
Task<> typeCharacters(std::string text, WorkflowControl& control, bool resetBefore, bool cancellable) {
    if (resetBefore) {
        control.keyboardReset();
        co_await pause(60, cancellable);
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::string character = GraphemeClusters::first(rest);
        rest.remove_prefix(std::max<std::size_t>(character.size(), 1));
        co_await check(cancellable);
        if (const auto chords = KeyboardTranslator::resolveSequence(character, 0); !chords.empty()) {
            // A dead accent and its letter go back to back, as one character.
            for (const auto& chord : chords) co_await press(control, chord, character, cancellable);
        } else if (KeyboardTranslator::pasteUnmapped()) {
            const auto chord = KeyboardTranslator::pasteChords(character);
            co_await check(cancellable);
            co_await press(control, chord, character, cancellable);
            control.keyboardReset();
        }
        co_await pause(55, cancellable);
    }
    co_await pause(120, cancellable);
}

}  // namespace

WorkflowPlayer& WorkflowPlayer::shared() {
    static const std::shared_ptr<WorkflowPlayer> player = create(MainExecutor::get());
    return *player;
}

std::shared_ptr<WorkflowPlayer> WorkflowPlayer::create(Executor& executor) {
    return std::shared_ptr<WorkflowPlayer>(new WorkflowPlayer(executor));
}

Task<> WorkflowPlayer::run(WorkflowStep step, std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode,
                           bool cancellable, std::optional<std::int64_t> latencyFallback) {
    co_await check(cancellable);
    // The settle pause of the step before ends when its input was handed over, which may still
    // wait in the writer (a tap holds it 205 ms): a step begins once that input has left.
    co_await StepPause::untilInputSent(*control, cancellable);
    switch (step.kind) {
    case WorkflowStep::Kind::tap: {
        control->keyboardReset();
        co_await pause(40, cancellable);
        const auto point = touchAt(step.x, step.y, mode);
        control->tap(point.x, point.y);
        co_await pause(tapSettle(latencyFallback), cancellable);
        break;
    }
    case WorkflowStep::Kind::swipe: co_await runSwipe(step, *control, mode, cancellable, latencyFallback); break;
    case WorkflowStep::Kind::type:
        co_await typeCharacters(step.text.value_or(""), *control, true, cancellable);
        break;
    case WorkflowStep::Kind::key: co_await runKey(step, *control, cancellable); break;
    case WorkflowStep::Kind::button:
        co_await check(cancellable);
        if (step.name == "apps")
            control->swipeUp();
        else if (step.name == "cc")
            control->swipeDown();
        else if (step.name)
            control->button(*step.name, "press");
        co_await pause(buttonSettle(latencyFallback), cancellable);
        break;
    case WorkflowStep::Kind::wait:
        co_await pause(waitLength(step, latencyFallback), cancellable);
        break;
    }
}

Task<> WorkflowPlayer::runType(std::string text, std::shared_ptr<WorkflowControl> control, bool resetBefore,
                               bool cancellable) {
    co_await check(cancellable);
    co_await StepPause::untilInputSent(*control, cancellable);
    co_await typeCharacters(std::move(text), *control, resetBefore, cancellable);
}

void WorkflowPlayer::play(Workflow workflow, std::shared_ptr<WorkflowControl> control, TouchMap::Mode touchMode) {
    if (isPlaying_) return;
    currentWorkflow_ = workflow;
    isPlaying_ = true;
    std::optional<std::int64_t> fallback;
    if (workflow.latencyP95Ms && *workflow.latencyP95Ms >= 1) fallback = workflow.latencyP95Ms;
    if (onStarted) onStarted(workflow);
    playbackTask_ = spawn(executor_, playback(weak_from_this(), std::move(workflow.steps), std::move(control),
                                              touchMode, fallback));
}

Task<> WorkflowPlayer::playback(std::weak_ptr<WorkflowPlayer> weakSelf, std::vector<WorkflowStep> steps,
                                std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode,
                                std::optional<std::int64_t> latencyFallback) {
    bool completed = true;
    for (std::size_t index = 0; index < steps.size(); ++index) {
        const bool stopped = co_await StepPause::stopRequested();
        if (stopped) {
            completed = false;
            break;
        }
        {
            const auto self = weakSelf.lock();
            if (!self) co_return;
            if (self->onStepHighlight) self->onStepHighlight(steps[index], index);
            if (self->onProgress) self->onProgress(index + 1, steps.size(), steps[index].summary());
        }
        try {
            co_await run(steps[index], control, mode, true, latencyFallback);
        } catch (const CancellationError&) {
            completed = false;
            break;
        }
    }
    if (const auto self = weakSelf.lock()) self->finish(completed);
}

void WorkflowPlayer::finish(bool completed) {
    isPlaying_ = false;
    playbackTask_.reset();
    if (onFinished) onFinished(completed);
    currentWorkflow_.reset();
}

}  // namespace tessaray
