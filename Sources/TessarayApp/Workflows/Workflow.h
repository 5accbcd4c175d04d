#pragma once

#include "WorkflowStep.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaray {

// A named, versioned list of steps: what a workflow file holds.
struct Workflow {
    std::string name;
    std::int64_t version = 1;
    std::string createdAt;
    // The display round trip measured when the recording began; playback's fallback latency.
    std::optional<std::int64_t> latencyP95Ms;
    std::vector<WorkflowStep> steps;

    bool operator==(const Workflow&) const = default;

    // Version 1, created now (UTC, whole seconds).
    static Workflow make(std::string name, std::vector<WorkflowStep> steps, std::optional<std::int64_t> latencyP95Ms);
    static Workflow make(std::string name, std::vector<WorkflowStep> steps, std::optional<std::int64_t> latencyP95Ms,
                         std::chrono::system_clock::time_point createdAt);
};

}  // namespace tessaray
