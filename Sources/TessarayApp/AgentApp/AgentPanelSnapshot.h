#pragma once

#include <string>
#include <vector>

namespace tessaray {

// What the agent panel shows; made by the panel's snapshot provider.
struct AgentPanelSnapshot {
    std::string state;
    // Shown after the state; empty means none.
    std::string detail;
    std::vector<std::string> logs;
    // When not empty they replace the log lines.
    std::vector<std::string> actions;
    bool running = false;
    std::string provider;
    std::string mode;
    std::string vision;

    friend bool operator==(const AgentPanelSnapshot&, const AgentPanelSnapshot&) = default;
};

}  // namespace tessaray
