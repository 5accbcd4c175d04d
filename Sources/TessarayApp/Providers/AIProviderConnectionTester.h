#pragma once

#include "AIProviderProfile.h"
#include "CredentialRedactor.h"
#include "Platform/Http/HttpRequest.h"
#include "Support/Task.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaray {

struct AIProviderConnectionTestResult {
    bool succeeded = false;
    std::string message;
    std::vector<std::string> models;
    std::int64_t latencyMilliseconds = 0;
    std::optional<long> statusCode;
    bool operator==(const AIProviderConnectionTestResult&) const = default;

    static AIProviderConnectionTestResult failed(std::string message, std::int64_t latency = 0);
};

// Whether a profile reaches a working OpenAI-compatible endpoint with a token, and which models it
// offers: one GET of its model list over a shared bounded loader. The token never appears in the
// result. Never throws.
class AIProviderConnectionTester {
public:
    static constexpr std::int64_t maximumResponseBytes = 2 * 1024 * 1024;

    static Task<AIProviderConnectionTestResult> test(AIProviderProfile profile, std::optional<std::string> token);

    // The model-list request for a sanitised, valid profile: its time-out within 2 to 15 s as the
    // idle limit. Throws AIProviderProfileError.
    static HttpRequest modelListRequest(const AIProviderProfile& profile, const std::optional<std::string>& token);
    // The detail of an error body: "error.message", "error" or "message", redacted, trimmed and
    // cut to 240 characters; none when there is no such text.
    static std::optional<std::string> errorMessage(std::string_view body, const CredentialRedactor& redactor = {});

    AIProviderConnectionTester() = delete;
};

}  // namespace tessaray
