#pragma once

#include "Support/Clock.h"
#include "Support/Executor.h"
#include "TessarayApp/Mirror/MirrorRecorder.h"
#include "Workflow.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaray {

// Turns the user's manual phone input into workflow steps while a recording is on. Fed by the
// mirror view, the dock and the clipboard paste; it never sends input and never blocks it. A
// press becomes a tap or a swipe, consecutive typing one type step, idle time wait steps (less
// half the display round trip), and the list stops growing at 2,048 steps. A type step keeps the
// time its typing took and a tap's gap counts from its press, so that playback keeps the pace.
// Main thread only.
class WorkflowRecorder : public MirrorRecorder, public std::enable_shared_from_this<WorkflowRecorder> {
public:
    static constexpr double tapMaxTravel = 0.03;
    static constexpr Nanoseconds tapMaxPress = std::chrono::milliseconds(450);
    static constexpr Nanoseconds minSwipe = std::chrono::milliseconds(150);
    static constexpr Nanoseconds typingIdle = std::chrono::milliseconds(450);
    static constexpr std::size_t maxTypeBufferCharacters = 8'192;
    static constexpr std::int64_t minEventWaitMs = 80;
    static constexpr std::int64_t minTypingWaitMs = 120;
    static constexpr std::int64_t maxWaitMs = 5'000;
    static constexpr std::size_t maxSteps = 2'048;

    // The process's recorder, on MainExecutor and the system clock; created on first use.
    static WorkflowRecorder& shared();
    // A recorder that schedules its typing flush on `mainQueue` (which must outlive it) and
    // reads time from `clock`.
    static std::shared_ptr<WorkflowRecorder> create(Executor& mainQueue, const Clock& clock);
    ~WorkflowRecorder() override;
    WorkflowRecorder(const WorkflowRecorder&) = delete;
    WorkflowRecorder& operator=(const WorkflowRecorder&) = delete;

    // Begins a new recording, sampling the live round trip as its latency.
    void start();
    // Ends it and returns it as a workflow named "Recording HHmmss" (local time); the steps stay.
    Workflow stop();

    // The event operations do nothing while no recording is on.
    void touchDown(double nx, double ny) override;
    void touchUp(double nx, double ny) override;
    void typed(std::string_view text) override;
    // A dock or header action; those that are no phone buttons are ignored.
    void button(std::string_view name) override;
    void key(const KeyDecision& decision) override;
    // A key step, with the typing before it flushed and the idle time before it as a wait.
    void keyPressed(std::uint16_t usage, std::uint8_t mods);

    // For the key steps that the mirror view records itself, whatever isRecording says.
    // Pending typing as one type step.
    void flushType();
    // A wait step for the idle time since lastEventAt, when it reaches `minimum` ms after
    // compensation; lastEventAt becomes now.
    void noteWaitGap(std::int64_t minimum);
    // Appends, unless 2,048 steps are recorded already (then silently nothing).
    void append(WorkflowStep step);
    // The time of the last recorded event, on clock().
    std::uint64_t lastEventAt = 0;
    const Clock& clock() const { return clock_; }

    bool isRecording() const { return isRecording_; }
    const std::vector<WorkflowStep>& steps() const { return steps_; }

    // Set once by the application.
    std::function<void()> onChanged;
    std::function<void(const WorkflowStep& step, std::size_t index)> onStepAdded;

private:
    WorkflowRecorder(Executor& mainQueue, const Clock& clock);
    void changed() const;

    Executor& mainQueue_;
    const Clock& clock_;
    bool isRecording_ = false;
    std::vector<WorkflowStep> steps_;
    std::optional<std::pair<double, double>> downUV_;
    std::optional<std::uint64_t> downAt_;
    std::string typeBuffer_;
    // When the buffered typing began and when its last text came.
    std::uint64_t typeStartedAt_ = 0;
    std::uint64_t typeLastAt_ = 0;
    std::optional<Cancellable> typeFlushWork_;
    std::int64_t recordedLatencyP95_ = 0;
};

}  // namespace tessaray
