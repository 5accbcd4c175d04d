#pragma once

#include "AgentChatModel.h"
#include "AgentProviderError.h"
#include "Support/Task.h"

#include <map>
#include <optional>
#include <string>

namespace tessaray {

// The connection settings of one chat endpoint.
struct AgentProviderConfiguration {
    std::string name;
    // Scheme, host, optional port and path, e.g. "http://127.0.0.1:1234/v1".
    std::string baseURL;
    // Sent as "Authorization: Bearer <key>" when present and not blank.
    std::optional<std::string> apiKey;
    std::string model;
    // Headers that carry a credential (an API-key header): their values are secrets like apiKey.
    std::map<std::string, std::string> additionalHeaders;
    AIReasoningEffort reasoningEffort = AIReasoningEffort::providerDefault;
    // Seconds; the runtime keeps it within 1 to 600.
    double timeout = 120;
    bool operator==(const AgentProviderConfiguration&) const = default;
};

// What the agent calls to ask a language model; the chat client implements it.
class AgentLLMProvider {
public:
    virtual ~AgentLLMProvider() = default;
    // The endpoint's answer. Fails with AgentProviderError, CancellationError when the awaiting
    // task is stopped, or the transport's HttpTransportError unchanged.
    virtual Task<AgentChatResponse> complete(AgentChatRequest request) = 0;
};

}  // namespace tessaray
