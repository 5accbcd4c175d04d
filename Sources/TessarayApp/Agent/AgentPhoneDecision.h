#pragma once

#include "TessarayApp/Agent/AgentPhoneAction.h"

#include <optional>
#include <string>
#include <vector>

namespace tessaray {

// One decoded model reply.
struct AgentPhoneDecision {
    // The validated micro-plan in the model's order; empty exactly when `done`.
    std::vector<AgentPhoneAction> actions;
    bool done = false;
    // Trimmed; 1 to 256 characters.
    std::string checkpoint;
    // The first 512 characters, untrimmed; absent when the reply had none.
    std::optional<std::string> summary;

    friend bool operator==(const AgentPhoneDecision&, const AgentPhoneDecision&) = default;
};

}  // namespace tessaray
