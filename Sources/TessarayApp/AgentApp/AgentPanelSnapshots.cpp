/*
 * Turns the run record, the selected provider's profile and any failed start into the text the
 * panel shows. Provider, mode and vision are filled in first, so every outcome carries them; the
 * state then comes from a failed start, from the absence of a record, or from the record itself.
 * Nothing is kept between calls: the result depends on the arguments alone.
 */
#include "TessarayApp/AgentApp/AgentPanelSnapshots.h"

namespace tessaray::AgentPanelSnapshots {

namespace {

constexpr const char* separator = " \u00B7 ";

std::string modeOf(const std::optional<AIProviderProfile>& selected) {
    return selected && selected->preset == AIProviderPreset::lmStudio
               ? "LM Studio checkpoints \u00B7 \u22643 actions \u00B7 reasoning None"
               : "Checkpoint plans \u00B7 up to 3 safe actions";
}

std::string visionOf(const std::optional<AIProviderProfile>& selected) {
    return selected && selected->allowsScreenshots ? "Trusted app state + screenshots \u00B7 higher latency"
                                                   : "Trusted app state + local OCR \u00B7 lowest latency";
}

}  // namespace

AgentPanelSnapshot unavailable() {
    AgentPanelSnapshot snapshot;
    snapshot.state = "Unavailable";
    snapshot.detail = "Agent service is not initialized";
    snapshot.provider = "\u2014";
    snapshot.mode = modeOf(std::nullopt);
    snapshot.vision = visionOf(std::nullopt);
    return snapshot;
}

AgentPanelSnapshot of(const std::optional<AgentRunSnapshot>& run, bool starting, std::string providerLabel,
                      const std::optional<AIProviderProfile>& selected, const std::optional<std::string>& startFailure,
                      const std::optional<std::string>& observationPhase) {
    AgentPanelSnapshot snapshot;
    snapshot.provider = std::move(providerLabel);
    snapshot.mode = modeOf(selected);
    snapshot.vision = visionOf(selected);
    // A start failure outranks a finished record, but not a pending start or a running run. With
    // an earlier completed run and the failure "no key", the panel reads "failed" and "no key"
    // without log or action lines, since this returns before they are filled.
    if (startFailure && !starting && !(run && run->isRunning())) {
        // The record, if any, is an earlier run's: the failure is what the user asked for last.
        snapshot.state = "failed";
        snapshot.detail = *startFailure;
        return snapshot;
    }
    if (!run) {
        snapshot.state = starting ? "starting" : "idle";
        snapshot.detail = starting ? "Resolving the selected provider" : "Enter a goal to begin";
        snapshot.running = starting;
        return snapshot;
    }
    snapshot.state = AgentRunStatusValues::rawValue(run->status);
    // An error wins over a summary and a summary over the step count. An empty string counts as
    // absent: an empty error and no summary at step 3 give "step 3".
    if (run->error && !run->error->empty()) {
        snapshot.detail = *run->error;
    } else if (run->summary && !run->summary->empty()) {
        snapshot.detail = *run->summary;
    } else {
        snapshot.detail = "step " + std::to_string(run->step);
        const bool observing = run->status == AgentRunStatus::observing || run->status == AgentRunStatus::verifying;
        if (observing && observationPhase) snapshot.detail += separator + *observationPhase;
    }
    for (const auto& entry : run->logs)
        snapshot.logs.push_back("[" + AgentRunStatusValues::rawValue(entry.status) + "] " + entry.message);
    // An event with sequence 4 in step 2 becomes "#4 · phase · step 2 · description".
    for (const auto& event : run->actions) {
        snapshot.actions.push_back("#" + std::to_string(event.sequence) + separator +
                                   AgentRunActionEvent::rawValue(event.phase) + separator + "step " +
                                   std::to_string(event.step) + separator + event.description);
    }
    snapshot.running = run->isRunning();
    return snapshot;
}

}  // namespace tessaray::AgentPanelSnapshots
