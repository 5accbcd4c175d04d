#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tessaray {

// Takes a provider's credentials out of texts built from its replies: an endpoint may echo the
// request (headers included) in an error body, and those texts reach the user and the run
// record. Each credential is removed as sent (trimmed), without a "Bearer " it may carry, and
// as a JSON string writes it (with and without "\/"), since bodies are mostly JSON.
class CredentialRedactor {
public:
    static constexpr const char* placeholder = "[redacted]";

    // Removes nothing.
    CredentialRedactor() = default;
    // Blank credentials are ignored.
    explicit CredentialRedactor(const std::vector<std::string>& credentials);

    // `text` with every form of every credential replaced by the placeholder.
    std::string redact(std::string_view text) const;
    // `value` with every string in it, object keys included, redacted.
    nlohmann::json redact(const nlohmann::json& value) const;
    bool isEmpty() const { return forms_.empty(); }

private:
    // Longest first, so that no form is cut up by a shorter one it contains.
    std::vector<std::string> forms_;
};

}  // namespace tessaray
