#pragma once

// The provider-neutral chat vocabulary: what the agent asks of a language model and the
// normalised reply, whichever service answers. Plain values, safe to hand between threads.

#include "AIReasoningEffort.h"
#include "AgentJSONValue.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessaray {

enum class AgentChatRole { system, user, assistant, tool };

namespace AgentChatRoleValues {
std::string rawValue(AgentChatRole role);
std::optional<AgentChatRole> fromRaw(std::string_view raw);
}  // namespace AgentChatRoleValues

struct AgentChatImage {
    enum class Detail { automatic, low, high };  // raw values "auto", "low", "high"
    static std::string rawValue(Detail detail);

    // A base64 data URL of an image type.
    std::string dataURL;
    Detail detail = Detail::automatic;
    bool operator==(const AgentChatImage&) const = default;
};

struct AgentChatMessage {
    AgentChatRole role = AgentChatRole::user;
    std::string text;
    std::vector<AgentChatImage> images;
    bool operator==(const AgentChatMessage&) const = default;
};

struct AgentToolDefinition {
    std::string name;
    std::string description;
    // The JSON Schema of the arguments, passed to the endpoint unchanged.
    AgentJSONValue inputSchema;
    bool operator==(const AgentToolDefinition&) const = default;
};

struct AgentToolChoice {
    struct Named {
        std::string name;
        bool operator==(const Named&) const = default;
    };
    enum class Mode { automatic, none, required };
    std::variant<Named, Mode> value = Mode::automatic;

    static AgentToolChoice named(std::string name) { return {Named{std::move(name)}}; }
    static AgentToolChoice automatic() { return {Mode::automatic}; }
    static AgentToolChoice none() { return {Mode::none}; }
    static AgentToolChoice required() { return {Mode::required}; }
    bool operator==(const AgentToolChoice&) const = default;
};

struct AgentChatRequest {
    std::vector<AgentChatMessage> messages;
    std::vector<AgentToolDefinition> tools;
    // Only sent when there are tools.
    AgentToolChoice toolChoice;
    // Replaces the configured model when present and not blank.
    std::optional<std::string> model;
    double temperature = 0;
    std::int64_t maxTokens = 0;
    std::optional<AIReasoningEffort> reasoningEffortOverride;
    bool operator==(const AgentChatRequest&) const = default;
};

struct AgentToolCall {
    std::string id;
    std::string name;
    AgentJSONValue arguments;
    // As received when the arguments came as JSON text, else the JSON text of `arguments`.
    std::string rawArguments;
    bool operator==(const AgentToolCall&) const = default;
};

struct AgentTokenUsage {
    std::int64_t promptTokens = 0;
    std::int64_t completionTokens = 0;
    std::int64_t totalTokens = 0;
    bool operator==(const AgentTokenUsage&) const = default;

    // {"promptTokens", "completionTokens", "totalTokens"}; reading needs all three
    // (nlohmann::json::exception otherwise).
    nlohmann::json toJSON() const;
    static AgentTokenUsage fromJSON(const nlohmann::json& json);
};

struct AgentChatResponse {
    std::optional<std::string> id;
    std::string model;
    std::string text;
    std::vector<AgentToolCall> toolCalls;
    std::optional<std::string> finishReason;
    AgentTokenUsage usage;
    double latencyMilliseconds = 0;
    bool operator==(const AgentChatResponse&) const = default;
};

}  // namespace tessaray
