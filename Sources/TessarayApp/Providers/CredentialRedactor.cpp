/*
 * Finds and replaces the known spellings of a set of credentials in plain text or throughout a
 * JSON tree. The constructor does the preparation: it trims the credentials, adds bare tokens and
 * JSON-escaped forms, then sorts and removes duplicates. Both redact functions then just apply
 * that fixed list, the JSON one by sending each string and key through the text one.
 */
#include "CredentialRedactor.h"

#include "ProviderText.h"
#include "Support/JSONText.h"
#include "Support/TextTrim.h"

#include <algorithm>

namespace tessaray {

namespace {

// The inside of the JSON string that holds `text`, as our writer (slash escaped) or another
// (slash as is) writes it; empty for text that is not UTF-8.
std::vector<std::string> jsonForms(const std::string& text) {
    // Cutting the first and last character drops the surrounding quotes.
    std::vector<std::string> forms;
    try {
        for (std::string written : {JSONText::write(text), nlohmann::json(text).dump()})
            forms.push_back(written.substr(1, written.size() - 2));
    } catch (const std::exception&) {
    }
    return forms;
}

}  // namespace

CredentialRedactor::CredentialRedactor(const std::vector<std::string>& credentials) {
    std::vector<std::string> plain;
    for (const std::string& credential : credentials) {
        const std::string value = ProviderText::trimmed(credential);
        // An empty form would match at every position, so blanks must not reach the list.
        if (value.empty()) continue;
        plain.push_back(value);
        // A token stored with its scheme ("Bearer sk-…") is echoed without it as well.
        if (asciiLowercased(value.substr(0, 7)) == "bearer ") {
            const std::string token = ProviderText::trimmed(value.substr(7));
            if (!token.empty()) plain.push_back(token);
        }
    }
    for (const std::string& value : plain) {
        forms_.push_back(value);
        for (std::string& form : jsonForms(value)) forms_.push_back(std::move(form));
    }
    // Ties are ordered by text so that equal forms sit side by side, as std::unique needs. A
    // credential a/b leaves the longer a\/b first, then one a/b.
    std::sort(forms_.begin(), forms_.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    forms_.erase(std::unique(forms_.begin(), forms_.end()), forms_.end());
}

std::string CredentialRedactor::redact(std::string_view text) const {
    std::string result(text);
    for (const std::string& form : forms_) {
        for (std::size_t at = result.find(form); at != std::string::npos; at = result.find(form, at)) {
            result.replace(at, form.size(), placeholder);
            // Continues after the inserted placeholder; a form found inside the placeholder itself
            // would otherwise match again without end.
            at += std::string_view(placeholder).size();
        }
    }
    return result;
}

nlohmann::json CredentialRedactor::redact(const nlohmann::json& value) const {
    if (forms_.empty()) return value;
    if (value.is_string()) return redact(std::string_view(value.get_ref<const std::string&>()));
    if (value.is_array()) {
        nlohmann::json result = nlohmann::json::array();
        for (const auto& element : value) result.push_back(redact(element));
        return result;
    }
    if (value.is_object()) {
        nlohmann::json result = nlohmann::json::object();
        for (const auto& [key, element] : value.items()) result[redact(std::string_view(key))] = redact(element);
        return result;
    }
    // Numbers, booleans and null pass through unchanged.
    return value;
}

}  // namespace tessaray
