/*
 * Records touches, typed text, keys and buttons as a list of workflow steps. Events other than
 * typing flush the buffered text first, then note the idle time, then append their own step, so
 * the list stays in the order things happened. Typing gathers in a buffer until another event, a
 * pause or the size limit ends the run. The steps share lastEventAt, the point from which the next
 * wait is measured.
 */
#include "WorkflowRecorder.h"

#include "Platform/Text/GraphemeClusters.h"
#include "TessarayApp/Mirror/KeyDecision.h"
#include "WorkflowStore.h"
#include "WorkflowTiming.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tessaray {

namespace {

// Stored text holds no control character but tab and line feed, and a pasted clipboard would
// otherwise make the whole recording unsavable: CR LF and a lone CR become LF, every other C0
// control a space.
std::string storable(std::string_view text) {
    // "a\r\nb" becomes "a\nb". The cast to unsigned char matters where char is signed: bytes of
    // multi-byte UTF-8 characters would be negative there and count as controls.
    std::string out;
    out.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (c == '\r') {
            out += '\n';
            if (index + 1 < text.size() && text[index + 1] == '\n') ++index;
        } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string recordingName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof(buffer), "%H%M%S", &local);
    return std::string("Recording ") + buffer;
}

}  // namespace

WorkflowRecorder& WorkflowRecorder::shared() {
    static const std::shared_ptr<WorkflowRecorder> recorder = create(MainExecutor::get(), SystemClock::shared());
    return *recorder;
}

// The constructor is private, so make_shared cannot reach it. A shared_ptr must own the recorder
// because typed() takes a weak_from_this() for its timer.
std::shared_ptr<WorkflowRecorder> WorkflowRecorder::create(Executor& mainQueue, const Clock& clock) {
    return std::shared_ptr<WorkflowRecorder>(new WorkflowRecorder(mainQueue, clock));
}

WorkflowRecorder::WorkflowRecorder(Executor& mainQueue, const Clock& clock)
    : lastEventAt(clock.now()), mainQueue_(mainQueue), clock_(clock) {}

WorkflowRecorder::~WorkflowRecorder() {
    if (typeFlushWork_) typeFlushWork_->cancel();
}

void WorkflowRecorder::changed() const {
    if (onChanged) onChanged();
}

void WorkflowRecorder::append(WorkflowStep step) {
    // At the limit neither callback runs, so onStepAdded is never given an index for a step that
    // was not stored.
    if (steps_.size() >= maxSteps) return;
    steps_.push_back(std::move(step));
    changed();
    if (onStepAdded) onStepAdded(steps_.back(), steps_.size() - 1);
}

// Runs from the idle timer and ahead of other events. The timer is cancelled even when another
// event causes the flush, as it would otherwise cut the next run of typing short.
void WorkflowRecorder::flushType() {
    if (typeFlushWork_) {
        typeFlushWork_->cancel();
        typeFlushWork_.reset();
    }
    if (typeBuffer_.empty()) return;
    // The buffer is emptied before append() runs the callbacks, so a flush started from one of
    // them finds nothing to add twice.
    WorkflowStep step = WorkflowStep::type(std::exchange(typeBuffer_, {}));
    // The time from the first character to the last, so that playback types at the user's pace.
    if (GraphemeClusters::count(*step.text) >= 2)
        step.ms = std::min(static_cast<std::int64_t>((typeLastAt_ - typeStartedAt_) / 1'000'000), WorkflowStore::maxTypeMs);
    append(std::move(step));
}

void WorkflowRecorder::noteWaitGap(std::int64_t minimum) {
    const std::uint64_t now = clock_.now();
    // The subtraction is unsigned, so a clock reading not later than lastEventAt has to give 0
    // rather than a huge gap.
    const auto gap = static_cast<std::int64_t>(now > lastEventAt ? (now - lastEventAt) / 1'000'000 : 0);
    const std::int64_t compensated = WorkflowTiming::normalizeRecordedGap(gap, recordedLatencyP95_);
    // With a minimum of 80, a compensated gap of 79 ms is dropped and one of 60,000 ms is stored
    // as 5,000. lastEventAt moves on in either case, so dropped gaps do not add up.
    if (compensated >= minimum) append(WorkflowStep::wait(std::min(compensated, maxWaitMs)));
    lastEventAt = now;
}

void WorkflowRecorder::start() {
    flushType();
    steps_.clear();
    isRecording_ = true;
    lastEventAt = clock_.now();
    recordedLatencyP95_ = WorkflowTiming::roundTripMilliseconds(std::nullopt);
    // A press whose release came after the last stop() is still held here; a later touchUp must
    // not complete it in this recording.
    downUV_.reset();
    downAt_.reset();
    changed();
}

Workflow WorkflowRecorder::stop() {
    // Must come before the steps are copied into the workflow, or the last typing would be lost.
    flushType();
    isRecording_ = false;
    std::optional<std::int64_t> latency;
    if (recordedLatencyP95_ >= 1) latency = recordedLatencyP95_;
    Workflow workflow = Workflow::make(recordingName(), steps_, latency);
    changed();
    return workflow;
}

void WorkflowRecorder::touchDown(double nx, double ny) {
    if (!isRecording_) return;
    flushType();
    noteWaitGap(minEventWaitMs);
    downUV_ = {nx, ny};
    downAt_ = clock_.now();
}

void WorkflowRecorder::touchUp(double nx, double ny) {
    if (!isRecording_ || !downUV_) return;
    const std::uint64_t now = clock_.now();
    const Nanoseconds held(downAt_ && now > *downAt_ ? now - *downAt_ : 0);
    const auto [x, y] = *downUV_;
    // A tap plays as one unit that begins with its contact, so the time to the next event counts
    // from the press; a swipe's ends with its release.
    std::uint64_t endsAt = now;
    // Travel is the sum of both axes: 0.01 across and 0.015 down is a tap, 0.02 and 0.02 a swipe.
    // A press held for 450 ms or more becomes a swipe even if it did not move.
    if (std::abs(nx - x) + std::abs(ny - y) < tapMaxTravel && held < tapMaxPress) {
        append(WorkflowStep::tap(x, y));
        endsAt = downAt_.value_or(now);
    } else {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(held, minSwipe)).count();
        append(WorkflowStep::swipe(x, y, nx, ny, ms));
    }
    downUV_.reset();
    downAt_.reset();
    lastEventAt = endsAt;
}

void WorkflowRecorder::typed(std::string_view text) {
    if (!isRecording_ || text.empty()) return;
    const std::string normalized = storable(text);
    // Pauses within a run of typing are part of its pace (the type step's time), not waits.
    if (typeBuffer_.empty()) noteWaitGap(minTypingWaitMs);
    const std::size_t incoming = GraphemeClusters::count(normalized);
    // With 8,000 characters buffered and 300 arriving, the 8,000 become their own step and the 300
    // start a new one with its own start time.
    if (GraphemeClusters::count(typeBuffer_) + incoming > maxTypeBufferCharacters) flushType();
    const std::uint64_t now = clock_.now();
    if (typeBuffer_.empty()) typeStartedAt_ = now;
    typeLastAt_ = now;
    typeBuffer_ += incoming > maxTypeBufferCharacters ? GraphemeClusters::cut(normalized, maxTypeBufferCharacters)
                                                      : normalized;
    if (GraphemeClusters::count(typeBuffer_) > maxTypeBufferCharacters)
        typeBuffer_ = GraphemeClusters::cut(typeBuffer_, maxTypeBufferCharacters);
    if (typeFlushWork_) typeFlushWork_->cancel();
    // Each new text restarts the idle countdown. The weak pointer lets the recorder be destroyed
    // while the timer is pending.
    typeFlushWork_ = mainQueue_.postAfter(typingIdle, [weakSelf = weak_from_this()] {
        if (const auto self = weakSelf.lock()) self->flushType();
    });
    lastEventAt = clock_.now();
}

void WorkflowRecorder::button(std::string_view name) {
    static constexpr std::array<std::string_view, 9> notPhoneButtons{
        "workflow", "agent", "settings", "perf", "screenshot", "record", "pasteclip", "music", "instant"};
    if (!isRecording_) return;
    // Returns before the flush, so these actions neither split a run of typing nor shift the wait
    // that follows.
    if (std::find(notPhoneButtons.begin(), notPhoneButtons.end(), name) != notPhoneButtons.end()) return;
    flushType();
    noteWaitGap(minEventWaitMs);
    append(WorkflowStep::button(std::string(name)));
    lastEventAt = clock_.now();
}

void WorkflowRecorder::key(const KeyDecision& decision) {
    // The typed text goes first to keep its place before the held key. Both calls check
    // isRecording_ themselves, and empty text adds nothing.
    typed(decision.typed);
    if (!decision.held) return;
    if (decision.heldText.empty()) {
        keyPressed(decision.held->usage, decision.held->mods);
    } else {
        typed(decision.heldText);
    }
}

void WorkflowRecorder::keyPressed(std::uint16_t usage, std::uint8_t mods) {
    if (!isRecording_) return;
    flushType();
    noteWaitGap(minEventWaitMs);
    append(WorkflowStep::key(usage, mods));
    lastEventAt = clock_.now();
}

}  // namespace tessaray
