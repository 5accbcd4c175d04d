#include "WorkflowPlayer.h"

#include "ControlKit/InputDeliveryError.h"
#include "ControlKit/KeyboardTranslator.h"
#include "Platform/Text/GraphemeClusters.h"
#include "StepPause.h"
#include "WorkflowRecorder.h"
#include "WorkflowTiming.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tessaray {

namespace {

using StepPause::check;
using StepPause::pause;

// The delivery of one step's input, and of that alone: the step sends through control(), whose
// every call is made within the watch's current group. Typing begins a group per character, so
// that a failure can say how many characters arrived. A step ends with InputDeliveryError when
// any of its input did not reach the phone, and a gesture when it arrived without its timing
// (one of its touches late) or cut short; a tap whose press was lifted early by a lost
// connection still reached the phone as a tap, though. Input that the phone got only in part
// is answered as arrived cut short: a gesture whose finger another caller's press took, and a tap
// whose press arrived without its release (the phone kept the finger until a restore lifted it).
class DeliveryWatch {
public:
    explicit DeliveryWatch(WorkflowControl& control) : inner_(control), scoped_(*this) { segment(); }
    ~DeliveryWatch() {
        for (const std::uint64_t group : groups_) inner_.endDelivery(group);
    }
    DeliveryWatch(const DeliveryWatch&) = delete;
    DeliveryWatch& operator=(const DeliveryWatch&) = delete;

    WorkflowControl& control() { return scoped_; }
    // The input from here on is a tap, reported on its own.
    void tap() {
        segment();
        tap_ = groups_.size() - 1;
    }
    // The input from here on is one character of typed text.
    void character() {
        if (!firstCharacter_) firstCharacter_ = groups_.size();
        segment();
    }
    // A failure the engine has already answered, so that no more input follows it.
    bool failed() const {
        return std::any_of(groups_.begin(), groups_.end(), [&](std::uint64_t group) { return inner_.failureOf(group); });
    }
    // Once the engine has answered for all of it.
    Task<> confirm(WorkflowStep::Kind kind) const {
        InputDeliveryReport whole;
        bool heldTap = false;
        std::optional<std::size_t> arrived;
        if (firstCharacter_) arrived = 0;
        for (std::size_t index = 0; index < groups_.size(); ++index) {
            const InputDeliveryReport report = co_await inner_.deliveryOf(groups_[index]);
            if (!report.delivered && whole.delivered) {
                whole.delivered = false;
                whole.reason = report.reason;
            }
            whole.parts += report.parts;
            whole.late += report.late;
            whole.cut += report.cut;
            whole.taken = whole.taken || report.taken;
            whole.arrived += report.arrived;
            if (arrived && index >= *firstCharacter_ && report.delivered) ++*arrived;
            if (tap_ == index && !report.delivered && report.arrived > 0) heldTap = true;
        }
        if (heldTap) throw InputDeliveryError::arrivedCutShort(InputDeliveryTexts::heldAsLongPress);
        if (!whole.delivered) throw InputDeliveryError(whole.reason, arrived);
        if (whole.taken) throw InputDeliveryError::arrivedCutShort(InputDeliveryTexts::takenAfter(whole));
        // A slow engine merges moves and the phone still gets the gesture's shape; one touch that
        // reached it late (see InputDeliveryReport) is a pause the phone reads as a hold.
        const bool bunched = whole.late > 0;
        if (bunched || (whole.cut > 0 && kind != WorkflowStep::Kind::tap)) throw InputDeliveryError(InputDeliveryTexts::bunched(whole), arrived);
    }

private:
    // Forwards every input within the watch's current group.
    class Scoped final : public WorkflowControl {
    public:
        explicit Scoped(DeliveryWatch& watch) : watch_(watch) {}
        void keyboardReset() override {
            call([](WorkflowControl& inner) { inner.keyboardReset(); });
        }
        void tap(int x, int y) override {
            call([&](WorkflowControl& inner) { inner.tap(x, y); });
        }
        void touch(const std::string& type, int x, int y) override {
            call([&](WorkflowControl& inner) { inner.touch(type, x, y); });
        }
        void key(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods) override {
            call([&](WorkflowControl& inner) { inner.key(down, usage, character, mods); });
        }
        void button(const std::string& name, const std::string& state) override {
            call([&](WorkflowControl& inner) { inner.button(name, state); });
        }
        void swipeUp() override {
            call([](WorkflowControl& inner) { inner.swipeUp(); });
        }
        void swipeDown() override {
            call([](WorkflowControl& inner) { inner.swipeDown(); });
        }
        void afterInputSent(std::function<void()> done) override { watch_.inner_.afterInputSent(std::move(done)); }

    private:
        void call(const std::function<void(WorkflowControl&)>& input) {
            WorkflowControl& inner = watch_.inner_;
            inner.within(watch_.groups_.back(), [&] { input(inner); });
        }
        DeliveryWatch& watch_;
    };

    void segment() { groups_.push_back(inner_.beginDelivery()); }

    WorkflowControl& inner_;
    Scoped scoped_;
    std::vector<std::uint64_t> groups_;
    std::optional<std::size_t> firstCharacter_;
    std::optional<std::size_t> tap_;
};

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

// What a step leaves for the one after it: when its reference input went out (a tap's contact,
// a swipe's release, the key down of the last typed character, a key's down, a button's press,
// a wait's start) and how long after that the next input may come at the earliest. The recorder
// measures the gap before the next event from the same moments, so playback spaces the steps
// as they were recorded.
struct StepTiming {
    std::uint64_t anchorNs = 0;
    Nanoseconds settle{0};
    // When the step's first input went out.
    std::uint64_t firstNs = 0;
};

// A settle of `ms` milliseconds, bounded as every pause is.
Nanoseconds settleOf(std::int64_t ms) {
    return std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 0, StepPause::maxPauseMilliseconds));
}

// `ms` milliseconds after (or, negative, before) `at`, never before the clock's origin.
std::uint64_t shifted(std::uint64_t at, std::int64_t ms) {
    const auto bounded = static_cast<std::uint64_t>(std::min<std::int64_t>(std::abs(ms), 1'000'000'000)) * 1'000'000;
    if (ms >= 0) return at + bounded;
    return at > bounded ? at - bounded : 0;
}

std::uint64_t settledAt(const StepTiming& timing) {
    return timing.anchorNs + static_cast<std::uint64_t>(std::max<Nanoseconds::rep>(timing.settle.count(), 0));
}

Task<std::uint64_t> clockNow() {
    Executor& executor = co_await currentExecutor();
    co_return executor.clock().now();
}

Task<StepTiming> runSwipe(const WorkflowStep& step, DeliveryWatch& delivery, TouchMap::Mode mode, bool cancellable,
                          std::optional<std::int64_t> latencyFallback) {
    WorkflowControl& control = delivery.control();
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
        // Points after one the phone did not get would move a finger it may no longer hold: the
        // finger is lifted where it is, and the step reports what arrived.
        if (delivery.failed()) break;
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
    control.touch("release", lastX, lastY);
    co_return StepTiming{executor.clock().now(), settleOf(tapSettle(latencyFallback)), contactAt};
}

Task<StepTiming> runKey(const WorkflowStep& step, WorkflowControl& control, bool cancellable) {
    const auto usage = static_cast<std::uint16_t>(std::clamp<std::int64_t>(step.usage.value_or(0), 0, 65535));
    const auto mods = static_cast<std::uint8_t>(std::clamp<std::int64_t>(step.mods.value_or(0), 0, 255));
    if (mods == 0) {
        control.keyboardReset();
        co_await pause(20, cancellable);
    }
    co_await check(cancellable);
    control.key(true, usage, "", mods);
    const std::uint64_t downAt = co_await clockNow();
    const bool cut = co_await StepPause::cutShort(std::chrono::milliseconds(50), cancellable);
    if (cut) {
        control.key(false, usage, "", mods);
        throw CancellationError();
    }
    control.key(false, usage, "", mods);
    control.keyboardReset();
    const std::uint64_t upAt = co_await clockNow();
    co_return StepTiming{downAt, Nanoseconds(upAt - downAt) + std::chrono::milliseconds(40), downAt};
}

// Key down, a hold, key up; a stop during the hold of a cancellable run lifts the key first.
Task<> press(WorkflowControl& control, const KeyboardTranslator::Chord& chord, const std::string& character,
             Nanoseconds hold, bool cancellable) {
    control.key(true, chord.usage, character, chord.mods);
    const bool cut = co_await StepPause::cutShort(hold, cancellable);
    if (cut) {
        control.key(false, chord.usage, character, chord.mods);
        throw CancellationError();
    }
    control.key(false, chord.usage, character, chord.mods);
}

constexpr Nanoseconds keyHold = std::chrono::milliseconds(45);
constexpr Nanoseconds afterCharacter = std::chrono::milliseconds(55);
constexpr Nanoseconds afterTyping = std::chrono::milliseconds(120);
// The shortest hold and release a recorded pace may ask of the phone's keyboard.
constexpr Nanoseconds shortestHold = std::chrono::milliseconds(10);
constexpr Nanoseconds shortestRelease = std::chrono::milliseconds(10);

// Types `text` from its keyboard reset on. Each character is pressed as its chords (a dead accent
// and its letter back to back) or pasted, then the next one follows 55 ms after the last key up;
// with `spanMs` (a recorded type step's time from its first character to its last) the
// characters keep to the recorded pace instead, each at its planned time from the first key
// down, held for at most half its share and never less than the shortest hold. A pasted
// character always takes its full time, since the phone reads the clipboard after the keys.
Task<StepTiming> typeCharacters(std::string text, DeliveryWatch& delivery, bool resetBefore, bool cancellable,
                                std::optional<std::int64_t> spanMs) {
    WorkflowControl& control = delivery.control();
    if (resetBefore) {
        control.keyboardReset();
        co_await pause(60, cancellable);
    }
    const std::size_t count = GraphemeClusters::count(text);
    std::optional<Nanoseconds> interval;
    if (spanMs && count >= 2) {
        const std::int64_t perCharacter = std::max<std::int64_t>(*spanMs, 0) / static_cast<std::int64_t>(count - 1);
        const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(WorkflowRecorder::typingIdle).count();
        interval = std::chrono::milliseconds(std::min(perCharacter, longest));
    }
    const std::uint64_t startAt = co_await clockNow();
    StepTiming timing{startAt, afterTyping, startAt};
    std::uint64_t lastUpAt = startAt;
    bool any = false;
    std::string_view rest = text;
    for (std::size_t index = 0; !rest.empty(); ++index) {
        const std::string character = GraphemeClusters::first(rest);
        rest.remove_prefix(std::max<std::size_t>(character.size(), 1));
        if (index > 0) {
            std::uint64_t next = lastUpAt + static_cast<std::uint64_t>(afterCharacter.count());
            if (interval) {
                const std::uint64_t planned = startAt + index * static_cast<std::uint64_t>(interval->count());
                next = std::max(planned, lastUpAt + static_cast<std::uint64_t>(shortestRelease.count()));
            }
            co_await StepPause::until(next, cancellable);
        }
        co_await check(cancellable);
        // A phone that went away mid-way gets none of the rest.
        if (delivery.failed()) break;
        delivery.character();
        const std::uint64_t downAt = co_await clockNow();
        if (index == 0) timing.firstNs = downAt;
        if (const auto chords = KeyboardTranslator::resolveSequence(character, 0); !chords.empty()) {
            Nanoseconds hold = keyHold;
            if (interval) {
                const Nanoseconds share = *interval / static_cast<Nanoseconds::rep>(2 * chords.size());
                hold = std::clamp(share, shortestHold, keyHold);
            }
            // A dead accent and its letter go back to back, as one character.
            for (const auto& chord : chords) co_await press(control, chord, character, hold, cancellable);
            timing.anchorNs = downAt;
        } else if (KeyboardTranslator::pasteUnmapped()) {
            const auto chord = KeyboardTranslator::pasteChords(character);
            co_await check(cancellable);
            co_await press(control, chord, character, keyHold, cancellable);
            control.keyboardReset();
            timing.anchorNs = downAt;
            if (interval) co_await pause(55, cancellable);
        }
        lastUpAt = co_await clockNow();
        any = true;
    }
    if (any) timing.settle = Nanoseconds(lastUpAt - timing.anchorNs) + afterCharacter + afterTyping;
    co_return timing;
}

// One step's input, without its settle pause.
Task<StepTiming> perform(const WorkflowStep& step, DeliveryWatch& delivery, TouchMap::Mode mode, bool cancellable,
                         std::optional<std::int64_t> latencyFallback) {
    WorkflowControl& control = delivery.control();
    co_await check(cancellable);
    // The settle pause of the step before ends when its input was handed over, which may still
    // wait in the writer (a tap holds it 205 ms): a step begins once that input has left.
    co_await StepPause::untilInputSent(control, cancellable);
    switch (step.kind) {
    case WorkflowStep::Kind::tap: {
        control.keyboardReset();
        co_await pause(40, cancellable);
        const auto point = touchAt(step.x, step.y, mode);
        delivery.tap();
        control.tap(point.x, point.y);
        const std::uint64_t tappedAt = co_await clockNow();
        co_return StepTiming{tappedAt, settleOf(tapSettle(latencyFallback)), tappedAt};
    }
    case WorkflowStep::Kind::swipe: co_return co_await runSwipe(step, delivery, mode, cancellable, latencyFallback);
    case WorkflowStep::Kind::type:
        co_return co_await typeCharacters(step.text.value_or(""), delivery, true, cancellable, step.ms);
    case WorkflowStep::Kind::key: co_return co_await runKey(step, control, cancellable);
    case WorkflowStep::Kind::button: {
        co_await check(cancellable);
        if (step.name == "apps")
            control.swipeUp();
        else if (step.name == "cc")
            control.swipeDown();
        else if (step.name)
            control.button(*step.name, "press");
        const std::uint64_t pressedAt = co_await clockNow();
        co_return StepTiming{pressedAt, settleOf(buttonSettle(latencyFallback)), pressedAt};
    }
    case WorkflowStep::Kind::wait: break;
    }
    const std::uint64_t startAt = co_await clockNow();
    co_return StepTiming{startAt, settleOf(waitLength(step, latencyFallback)), startAt};
}

Task<> settleAfter(StepTiming timing, bool cancellable) { co_await StepPause::until(settledAt(timing), cancellable); }

// The pause a step takes before its reference input (a keyboard reset and its wait), which
// playback takes out of the time before the step.
std::int64_t leadIn(const WorkflowStep& step) {
    switch (step.kind) {
    case WorkflowStep::Kind::tap: return 40;
    case WorkflowStep::Kind::type: return 60;
    case WorkflowStep::Kind::key: return std::clamp<std::int64_t>(step.mods.value_or(0), 0, 255) == 0 ? 20 : 0;
    case WorkflowStep::Kind::swipe:
    case WorkflowStep::Kind::button:
    case WorkflowStep::Kind::wait: break;
    }
    return 0;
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
    DeliveryWatch delivery(*control);
    const StepTiming timing = co_await perform(step, delivery, mode, cancellable, latencyFallback);
    co_await settleAfter(timing, cancellable);
    co_await delivery.confirm(step.kind);
}

Task<> WorkflowPlayer::runType(std::string text, std::shared_ptr<WorkflowControl> control, bool resetBefore,
                               bool cancellable) {
    co_await check(cancellable);
    co_await StepPause::untilInputSent(*control, cancellable);
    DeliveryWatch delivery(*control);
    const StepTiming timing = co_await typeCharacters(std::move(text), delivery, resetBefore, cancellable, std::nullopt);
    co_await settleAfter(timing, cancellable);
    co_await delivery.confirm(WorkflowStep::Kind::type);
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
    // The steps keep to the recorded spacing: the waits after a step count from its reference
    // input, together with its settle pause rather than after it, and the keyboard reset a step
    // begins with comes out of the waits before it. A step that went out late (a late timer, a
    // writer still busy) does not push the rest back: the waits after it count from when its
    // reference input was due, though never end before its settle.
    const std::uint64_t startedAt = co_await clockNow();
    StepTiming last{startedAt, Nanoseconds(0), startedAt};
    std::uint64_t plannedAnchor = startedAt;
    // When the step before had sent its input, and the next one could begin.
    std::uint64_t readyAt = startedAt;
    std::int64_t waitedMs = 0;
    const auto due = [&] { return std::max(settledAt(last), shifted(plannedAnchor, waitedMs)); };
    bool completed = true;
    std::optional<std::string> failure;
    // Each step's delivery is confirmed before the next step's input, once its settle has passed,
    // so that waiting for the engine's answer does not move the recorded spacing.
    std::optional<DeliveryWatch> previous;
    std::size_t previousIndex = 0;
    const auto confirmPrevious = [&]() -> Task<> {
        if (!previous) co_return;
        try {
            co_await previous->confirm(steps[previousIndex].kind);
        } catch (const InputDeliveryError& error) {
            failure = WorkflowPlayer::stepFailure(previousIndex + 1, error.reason());
        }
        previous.reset();
    };
    try {
        for (std::size_t index = 0; index < steps.size() && !failure; ++index) {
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
            const WorkflowStep& step = steps[index];
            if (step.kind == WorkflowStep::Kind::wait) {
                waitedMs = std::min<std::int64_t>(waitedMs, 1'000'000'000) +
                           std::clamp<std::int64_t>(waitLength(step, latencyFallback), 0, StepPause::maxPauseMilliseconds);
                const bool inputNext = index + 1 < steps.size() && steps[index + 1].kind != WorkflowStep::Kind::wait;
                co_await StepPause::until(shifted(due(), -(inputNext ? leadIn(steps[index + 1]) : 0)), true);
                continue;
            }
            const std::uint64_t dueAt = due();
            co_await StepPause::until(shifted(dueAt, -leadIn(step)), true);
            co_await confirmPrevious();
            if (failure) break;
            previous.emplace(*control);
            previousIndex = index;
            last = co_await perform(step, *previous, mode, true, latencyFallback);
            // Without room for its lead-in the step could not go out before the lead-in had passed.
            const std::uint64_t expected = std::max(dueAt, shifted(readyAt, leadIn(step)));
            const std::uint64_t late = last.firstNs > expected ? last.firstNs - expected : 0;
            plannedAnchor = last.anchorNs - std::min(last.anchorNs, late);
            readyAt = co_await clockNow();
            waitedMs = 0;
        }
        if (completed && !failure) co_await StepPause::until(due(), true);
        if (completed) co_await confirmPrevious();
    } catch (const CancellationError&) {
        completed = false;
    }
    if (failure) completed = false;
    if (const auto self = weakSelf.lock()) self->finish(completed, std::move(failure));
}

std::string WorkflowPlayer::stepFailure(std::size_t number, const std::string& reason) {
    return "Step " + std::to_string(number) + " did not reach the phone: " + reason;
}

void WorkflowPlayer::finish(bool completed, std::optional<std::string> failure) {
    isPlaying_ = false;
    playbackTask_.reset();
    failure_ = std::move(failure);
    if (onFinished) onFinished(completed);
    currentWorkflow_.reset();
}

}  // namespace tessaray
