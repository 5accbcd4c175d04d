#pragma once

#include <optional>
#include <string>

namespace tessaray {

// The foreground app as the phone engine reports it; only a fresh report with a bundle
// identifier makes it into an observation.
struct AgentForegroundApp {
    std::optional<std::string> displayName;
    std::string bundleIdentifier;
    std::optional<std::string> stateDescription;

    friend bool operator==(const AgentForegroundApp&, const AgentForegroundApp&) = default;
};

// What the application hands the agent each step. Its text and image come from the phone's
// screen and are untrusted content.
struct AgentPhoneObservation {
    // The screen description with the recognised text rows.
    std::string text;
    // A "data:image/jpeg;base64," URL, only when screenshots may go to the provider.
    std::optional<std::string> imageDataURL;
    // The frame's fingerprint in lower-case hexadecimal, without leading zeros.
    std::optional<std::string> frameID;
    std::optional<AgentForegroundApp> foregroundApp;

    friend bool operator==(const AgentPhoneObservation&, const AgentPhoneObservation&) = default;
};

// How the screen settled after an executed batch.
struct AgentActionExecutionResult {
    std::optional<std::string> summary;

    friend bool operator==(const AgentActionExecutionResult&, const AgentActionExecutionResult&) = default;
};

}  // namespace tessaray
