/*
 * Builds a new workflow at version 1 with its creation time stored as UTC text.
 */
#include "Workflow.h"

#include "WorkflowDate.h"

#include <utility>

namespace tessaray {

Workflow Workflow::make(std::string name, std::vector<WorkflowStep> steps, std::optional<std::int64_t> latencyP95Ms) {
    // The clock is read only in this overload; the other takes the time from its caller, so a
    // fixed time can be given.
    return make(std::move(name), std::move(steps), latencyP95Ms, std::chrono::system_clock::now());
}

Workflow Workflow::make(std::string name, std::vector<WorkflowStep> steps, std::optional<std::int64_t> latencyP95Ms,
                        std::chrono::system_clock::time_point createdAt) {
    Workflow workflow;
    workflow.name = std::move(name);
    workflow.version = 1;
    workflow.createdAt = WorkflowDate::formatUTC(createdAt);
    workflow.latencyP95Ms = latencyP95Ms;
    workflow.steps = std::move(steps);
    return workflow;
}

}  // namespace tessaray
