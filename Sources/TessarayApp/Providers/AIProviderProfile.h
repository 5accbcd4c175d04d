#pragma once

#include "AIReasoningEffort.h"
#include "Platform/Http/HttpRequest.h"
#include "UUID.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessaray {

enum class AIProviderPreset { lmStudio, openAICompatible };

namespace AIProviderPresetValues {
const std::vector<AIProviderPreset>& allCases();
std::string rawValue(AIProviderPreset preset);
std::optional<AIProviderPreset> fromRaw(std::string_view raw);
// "LM Studio" / "OpenAI-compatible"
std::string defaultName(AIProviderPreset preset);
// "http://127.0.0.1:1234/v1" / empty
std::string defaultBaseURL(AIProviderPreset preset);
AIReasoningEffort defaultReasoningEffort(AIProviderPreset preset);
}  // namespace AIProviderPresetValues

// How the token is sent: not at all, as "Authorization: Bearer <token>", or as a named header.
struct AIProviderAuthentication {
    enum class Kind { none, bearer, apiKey };
    Kind kind = Kind::bearer;
    // The header name of `apiKey`, as typed.
    std::string header;

    static AIProviderAuthentication none() { return {Kind::none, {}}; }
    static AIProviderAuthentication bearer() { return {Kind::bearer, {}}; }
    static AIProviderAuthentication apiKey(std::string header) { return {Kind::apiKey, std::move(header)}; }
    bool operator==(const AIProviderAuthentication&) const = default;
};

// A validation failure, with the text shown to the user.
class AIProviderProfileError : public std::exception {
public:
    enum class Kind {
        invalidName,
        missingAdapter,
        invalidBaseURL,
        insecureRemoteURL,
        invalidAuthenticationHeader,
        reservedAuthenticationHeader,
    };
    explicit AIProviderProfileError(Kind kind);
    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Kind kind_;
    std::string description_;
};

// A profile that cannot be read from its JSON form.
class AIProviderProfileDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One configured chat endpoint. It never holds its token: that lives in the secret store.
struct AIProviderProfile {
    UUID id = UUID::random();
    std::string name;
    AIProviderPreset preset = AIProviderPreset::openAICompatible;
    std::string adapterIdentifier = "openai.chat-completions";
    std::string baseURL;
    std::string model;
    AIProviderAuthentication authentication;
    bool allowsScreenshots = false;
    AIReasoningEffort reasoningEffort = AIReasoningEffort::providerDefault;
    double requestTimeoutSeconds = 120;

    bool operator==(const AIProviderProfile&) const = default;

    // LM Studio on its local port, a new id.
    static AIProviderProfile makeDefault();

    // Texts trimmed, trailing "/" gone from the base URL, the time-out within 1 to 600 s.
    AIProviderProfile sanitized() const;
    // Checks the sanitised copy; throws AIProviderProfileError.
    void validate() const;
    // The validated base URL with `path` (stripped of "/" at both ends) appended as one more
    // path component; the base URL itself for an empty path. Throws AIProviderProfileError.
    std::string endpoint(std::string_view path) const;
    // Adds the credential header for `token` (trimmed), or nothing: no token, a blank one, one
    // with a line break, `none`, or an API-key header that is blank.
    void applyAuthentication(const std::optional<std::string>& token, HttpRequest& request) const;
    // Whether a request carries a token at all (`none` sends none): a profile that sends none
    // never needs the secret store, which may be missing or locked.
    bool sendsCredential() const { return authentication.kind != AIProviderAuthentication::Kind::none; }

    // All ten keys; the id in upper case.
    nlohmann::json toJSON() const;
    // Every key optional (absent or null take the preset's defaults); a wrong type or an unknown
    // raw value throws AIProviderProfileDecodeError. Neither sanitises nor validates.
    static AIProviderProfile fromJSON(const nlohmann::json& json);

private:
    static bool isLoopbackHost(std::string_view host);
};

}  // namespace tessaray
