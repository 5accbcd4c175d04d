#pragma once

#include "AgentLLMProvider.h"
#include "BoundedURLSessionDataLoader.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// The chat client of OpenAI-compatible endpoints: one non-streaming POST to the chat-completions
// route per call, the reply capped at 2 MiB and normalised. The configuration's credentials (the
// API key and the values of the additional headers) never appear in the reply's texts or in an
// error built from a reply. Immutable after creation; calls may run at once from any task.
class OpenAICompatibleChatProvider final : public AgentLLMProvider {
public:
    static constexpr std::int64_t maximumResponseBytes = 2 * 1024 * 1024;

    // A session of its own: request and resource time-outs of `configuration.timeout`, at most 2
    // connections per host.
    explicit OpenAICompatibleChatProvider(AgentProviderConfiguration configuration);
    // A session built from the caller's settings.
    OpenAICompatibleChatProvider(AgentProviderConfiguration configuration, BoundedURLSessionConfiguration session);

    Task<AgentChatResponse> complete(AgentChatRequest request) override;

    const AgentProviderConfiguration& configuration() const;

    // The POST that complete() sends for `request` (the model it names in `chosenModel`); throws
    // AgentProviderError for a request that cannot be built.
    static HttpRequest chatRequest(const AgentProviderConfiguration& configuration, const AgentChatRequest& request,
                                   std::string* chosenModel = nullptr);
    // The chat-completions URL for a base URL; AgentProviderError (invalidConfiguration) when
    // there is none.
    static std::string chatCompletionsURL(std::string_view baseURL);
    // The host of the public OpenAI API or one under its domain.
    static bool isOpenAIHost(std::string_view baseURL);

private:
    struct Core;
    // The call holds the core (and with it the loader) until it ends.
    static Task<AgentChatResponse> run(std::shared_ptr<const Core> core, AgentChatRequest request);
    std::shared_ptr<const Core> core_;
};

}  // namespace tessaray
