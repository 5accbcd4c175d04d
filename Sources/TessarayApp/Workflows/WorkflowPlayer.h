#pragma once

#include "TessarayApp/Mirror/TouchMap.h"
#include "Support/Executor.h"
#include "Support/Task.h"
#include "Workflow.h"
#include "WorkflowControl.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaray {

// Replays workflows, and holds the one step executor through which playback, the gesture macros,
// the agent and the local API turn steps and text into timed phone input.
//
// The executor's operations are coroutines: spawn them on the main executor (or await them from
// a task running there). Their pauses are timer suspensions on the running executor's clock, so
// a test runs them on a ManualExecutor with a virtual clock. Stopping one is a stop request on
// its task.
class WorkflowPlayer : public std::enable_shared_from_this<WorkflowPlayer> {
public:
    // No swipe lasts longer, whoever asks; the library refuses longer ones in saved files.
    static constexpr std::int64_t maxSwipeMilliseconds = 10'000;

    // The process's player, playing on MainExecutor; created on first use.
    static WorkflowPlayer& shared();
    // A player whose playbacks run on `executor`, which must outlive it.
    static std::shared_ptr<WorkflowPlayer> create(Executor& executor);

    // One step as timed input, then its settle pause; it begins once the input given to `control`
    // before it has left for the phone (see WorkflowControl::afterInputSent), so that its own
    // timing is not lost in the writer's queue. Without `latencyFallback` the timing is
    // fixed; with it (playback passes the recorded latency) the pauses follow WorkflowTiming. With
    // `cancellable` a stop request ends the step with CancellationError, after lifting a held
    // touch or key; without it, a stop only cuts the pauses short. Values beyond their ranges
    // are clamped (usage 0..65535, mods 0..255, swipes 10 s, any pause 60 s). Once the engine has
    // answered for the step's own input, a step any of whose input did not reach the phone, or a
    // gesture other than a tap that arrived cut short, ends with InputDeliveryError; a swipe sends
    // no point after one that failed, and lifts the finger where it is.
    static Task<> run(WorkflowStep step, std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode,
                      bool cancellable, std::optional<std::int64_t> latencyFallback);
    // Types `text` one user-perceived character at a time through the keyboard translator, with
    // the paste fallback for characters the phone layout cannot type; it begins as run() does. A
    // character the engine has answered as not delivered ends the typing there, before the rest,
    // with InputDeliveryError.
    static Task<> runType(std::string text, std::shared_ptr<WorkflowControl> control, bool resetBefore,
                          bool cancellable);

    // Starts playing `workflow` on the executor and returns at once; ignored while playing. The
    // touch mode holds for the whole playback. onStarted is called before this returns. The
    // steps keep the recorded spacing: each wait counts from the reference input of the step
    // before it (see the recorder) and runs together with that step's settle pause.
    void play(Workflow workflow, std::shared_ptr<WorkflowControl> control, TouchMap::Mode touchMode);

    bool isPlaying() const { return isPlaying_; }
    const std::optional<Workflow>& currentWorkflow() const { return currentWorkflow_; }
    // Cancelling it stops the playback, which then ends through onFinished(false).
    const std::optional<SpawnedTask<void>>& playbackTask() const { return playbackTask_; }

    // Set once by the application; called on the executor's thread.
    std::function<void(const Workflow&)> onStarted;
    // (step number from 1, step count, the step's summary), before the step runs.
    std::function<void(std::size_t number, std::size_t count, const std::string& summary)> onProgress;
    // True when every step ran and reached the phone.
    std::function<void(bool completed)> onFinished;
    // Of the playback that ended last: which step did not reach the phone and why, when one did not.
    const std::optional<std::string>& failure() const { return failure_; }
    // "Step N did not reach the phone: " and the reason.
    static std::string stepFailure(std::size_t number, const std::string& reason);
    // (step, index from 0), before the step runs.
    std::function<void(const WorkflowStep& step, std::size_t index)> onStepHighlight;

private:
    explicit WorkflowPlayer(Executor& executor) : executor_(executor) {}
    static Task<> playback(std::weak_ptr<WorkflowPlayer> weakSelf, std::vector<WorkflowStep> steps,
                           std::shared_ptr<WorkflowControl> control, TouchMap::Mode mode,
                           std::optional<std::int64_t> latencyFallback);
    void finish(bool completed, std::optional<std::string> failure);

    Executor& executor_;
    bool isPlaying_ = false;
    std::optional<Workflow> currentWorkflow_;
    std::optional<SpawnedTask<void>> playbackTask_;
    std::optional<std::string> failure_;
};

}  // namespace tessaray
