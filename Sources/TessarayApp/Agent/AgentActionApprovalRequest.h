#pragma once

#include <string>

namespace tessaray {

// The question put to the user before a risky action batch runs.
struct AgentActionApprovalRequest {
    std::string title;    // the alert's message text
    std::string message;  // the alert's informative text

    friend bool operator==(const AgentActionApprovalRequest&, const AgentActionApprovalRequest&) = default;
};

}  // namespace tessaray
