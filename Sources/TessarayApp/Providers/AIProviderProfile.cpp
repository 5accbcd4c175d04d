/*
 * Holds the rules for one chat endpoint's settings: reading and writing them as JSON, cleaning and
 * checking them, and building URLs and credential headers from them. fromJSON checks types and
 * known raw values and fills gaps from the preset, but does not ask whether the profile is usable.
 * That is the work of validate, which judges a sanitized copy and throws at the first broken rule.
 * endpoint goes through both before it appends a path, while applyAuthentication relies on the
 * header name having passed validate.
 */
#include "AIProviderProfile.h"

#include "Platform/Text/GraphemeClusters.h"
#include "ProviderText.h"
#include "Support/TextTrim.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace tessaray {

namespace {

using nlohmann::json;

constexpr const char* chatCompletionsAdapter = "openai.chat-completions";

// The texts written to JSON and read back. rawValue and fromRaw both search this table, so
// changing a text makes profiles saved under the old one fail to decode.
constexpr std::array<std::pair<AIProviderPreset, const char*>, 2> presets{{
    {AIProviderPreset::lmStudio, "lm-studio"},
    {AIProviderPreset::openAICompatible, "openai-compatible"},
}};

// The parts of a base URL that validation looks at, taken from the text as typed (so that a host
// such as "127.1" is judged as written, not as a URL library may normalise it).
struct BaseURLParts {
    std::string scheme;
    // Still holds any user info and port, so that validate can look for an @.
    std::string authority;
    // Without the port; an IPv6 address keeps its brackets.
    std::string host;
};

std::optional<BaseURLParts> split(std::string_view url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
    BaseURLParts parts;
    parts.scheme = asciiLowercased(url.substr(0, schemeEnd));
    const auto rest = url.substr(schemeEnd + 3);
    parts.authority = std::string(rest.substr(0, rest.find_first_of("/?#")));
    std::string_view authority = parts.authority;
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.host = std::string(authority.substr(0, close + 1));
    } else {
        parts.host = std::string(authority.substr(0, authority.find(':')));
    }
    return parts;
}

// Asks libcurl's parser whether the text is an absolute URL. CURLU_NON_SUPPORT_SCHEME lets schemes
// through that libcurl does not support, so validate has to check the scheme itself.
bool curlAccepts(const std::string& url) {
    // c_str shows libcurl the text only up to the first NUL, so anything behind one would go
    // unchecked.
    if (url.find('\0') != std::string::npos) return false;
    CURLU* handle = curl_url();
    if (!handle) return false;
    const bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    curl_url_cleanup(handle);
    return ok;
}

// ASCII letters, digits and "-": the HTTP token characters that a header name of ours may use.
bool isHeaderNameText(std::string_view name) {
    // all_of is true for an empty range, which is why validate tests for an empty name separately.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Headers that frame the request or describe its body: a token sent under one of these names
// would break the request instead of authenticating it.
bool isFramingHeader(std::string_view name) {
    static constexpr std::array<std::string_view, 12> framing{
        "connection", "content-encoding", "content-length", "content-type", "expect", "host",
        "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade",
    };
    // Header names ignore case and the table is in lower case, so Host and HOST must both be
    // folded to match.
    const std::string lower = asciiLowercased(name);
    return std::find(framing.begin(), framing.end(), lower) != framing.end();
}

// Reads of the JSON form: absent or null is "not given"; a present value of the wrong type fails.
const json* given(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    // The pointer refers into object and must not outlive it.
    return &*found;
}

std::optional<std::string> givenString(const json& object, const char* key) {
    const json* value = given(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) throw AIProviderProfileDecodeError(std::string("Expected a string for \"") + key + "\".");
    return value->get<std::string>();
}

// The kind is itself the key, as in {"bearer": {}} or {"apiKey": {"header": "X-Key"}}. Exactly one
// of the three must be there, so {} throws, and so does an object with both none and bearer; other
// keys are ignored.
AIProviderAuthentication authenticationFrom(const json& value) {
    if (!value.is_object()) throw AIProviderProfileDecodeError("Expected an object for \"authentication\".");
    int cases = 0;
    for (const char* key : {"none", "bearer", "apiKey"}) cases += value.contains(key) ? 1 : 0;
    if (cases != 1) throw AIProviderProfileDecodeError("Invalid number of keys found, expected one.");
    // The inner value must be an object even for none and bearer, whose contents are not read.
    const auto payload = [&value](const char* key) -> const json& {
        const json& inner = value.at(key);
        if (!inner.is_object()) throw AIProviderProfileDecodeError(std::string("Expected an object for \"") + key + "\".");
        return inner;
    };
    if (value.contains("none")) {
        payload("none");
        return AIProviderAuthentication::none();
    }
    if (value.contains("bearer")) {
        payload("bearer");
        return AIProviderAuthentication::bearer();
    }
    const json& apiKey = payload("apiKey");
    const auto header = apiKey.find("header");
    // Only the type is checked here; whether the name may be used is left to validate.
    if (header == apiKey.end() || !header->is_string())
        throw AIProviderProfileDecodeError("Expected a string for \"header\".");
    return AIProviderAuthentication::apiKey(header->get<std::string>());
}

// Must keep to the shape that authenticationFrom reads, or saved profiles stop decoding.
json authenticationJSON(const AIProviderAuthentication& authentication) {
    switch (authentication.kind) {
    case AIProviderAuthentication::Kind::none: return {{"none", json::object()}};
    case AIProviderAuthentication::Kind::bearer: return {{"bearer", json::object()}};
    case AIProviderAuthentication::Kind::apiKey: return {{"apiKey", {{"header", authentication.header}}}};
    }
    return json::object();
}

}  // namespace

const std::vector<AIProviderPreset>& AIProviderPresetValues::allCases() {
    static const std::vector<AIProviderPreset> cases{AIProviderPreset::lmStudio, AIProviderPreset::openAICompatible};
    return cases;
}

std::string AIProviderPresetValues::rawValue(AIProviderPreset preset) {
    // A new preset needs a row in the table as well: without one it falls through to the empty
    // result, which fromRaw does not recognise.
    for (const auto& [candidate, raw] : presets)
        if (candidate == preset) return raw;
    return {};
}

std::optional<AIProviderPreset> AIProviderPresetValues::fromRaw(std::string_view raw) {
    for (const auto& [preset, text] : presets)
        if (raw == text) return preset;
    return std::nullopt;
}

std::string AIProviderPresetValues::defaultName(AIProviderPreset preset) {
    return preset == AIProviderPreset::lmStudio ? "LM Studio" : "OpenAI-compatible";
}

std::string AIProviderPresetValues::defaultBaseURL(AIProviderPreset preset) {
    return preset == AIProviderPreset::lmStudio ? "http://127.0.0.1:1234/v1" : "";
}

AIReasoningEffort AIProviderPresetValues::defaultReasoningEffort(AIProviderPreset preset) {
    return preset == AIProviderPreset::lmStudio ? AIReasoningEffort::none : AIReasoningEffort::providerDefault;
}

// The text is chosen once here, so that what, which is noexcept, only has to point at it.
AIProviderProfileError::AIProviderProfileError(Kind kind) : kind_(kind) {
    switch (kind) {
    case Kind::invalidName: description_ = "Enter a provider name of 80 characters or fewer."; break;
    case Kind::missingAdapter: description_ = "This provider does not have an API adapter."; break;
    case Kind::invalidBaseURL:
        description_ = "Enter a valid HTTP or HTTPS API base URL without credentials, a query, or a fragment.";
        break;
    case Kind::insecureRemoteURL:
        description_ = "Remote AI providers must use HTTPS. Plain HTTP is allowed only on loopback.";
        break;
    case Kind::invalidAuthenticationHeader:
        description_ = "The API-key header may contain only the letters A to Z, digits, and hyphens.";
        break;
    case Kind::reservedAuthenticationHeader:
        description_ = "The API-key header cannot be one that frames the request, such as Host, Content-Length, "
                       "Transfer-Encoding, or Connection.";
        break;
    }
}

// Name, URL and effort repeat the lmStudio values of AIProviderPresetValues, so a change there
// belongs here too. The model stays empty, which validate accepts.
AIProviderProfile AIProviderProfile::makeDefault() {
    AIProviderProfile profile;
    profile.name = "LM Studio";
    profile.preset = AIProviderPreset::lmStudio;
    profile.baseURL = "http://127.0.0.1:1234/v1";
    profile.authentication = AIProviderAuthentication::bearer();
    profile.reasoningEffort = AIReasoningEffort::none;
    return profile;
}

// The authentication is copied as typed, so validate refuses a header name with spaces around it
// instead of trimming them away.
AIProviderProfile AIProviderProfile::sanitized() const {
    AIProviderProfile copy = *this;
    copy.name = ProviderText::trimmed(name);
    copy.adapterIdentifier = ProviderText::trimmed(adapterIdentifier);
    // Trimmed before the trailing slashes are removed: with a space after the last slash,
    // ends_with would not see the slash.
    copy.baseURL = ProviderText::trimmed(baseURL);
    copy.model = ProviderText::trimmed(model);
    while (copy.baseURL.ends_with('/')) copy.baseURL.pop_back();
    // A time-out of 0.2 becomes 1 and one of 900 becomes 600, so validate has no error for it.
    copy.requestTimeoutSeconds = std::clamp(requestTimeoutSeconds, 1.0, 600.0);
    return copy;
}

// Name, adapter, URL and authentication are checked in this order, so a profile with several
// mistakes reports just the first.
void AIProviderProfile::validate() const {
    using Kind = AIProviderProfileError::Kind;
    const AIProviderProfile profile = sanitized();
    // Counted in grapheme clusters, so an emoji made of several code points is one of the 80.
    if (profile.name.empty() || GraphemeClusters::count(profile.name) > 80) throw AIProviderProfileError(Kind::invalidName);
    if (profile.adapterIdentifier.empty()) throw AIProviderProfileError(Kind::missingAdapter);

    const std::string& url = profile.baseURL;
    // libcurl judges the syntax; split then reads the same text again, because the host has to be
    // judged as typed.
    if (url.empty() || GraphemeClusters::count(url) > 2048 || !curlAccepts(url)) throw AIProviderProfileError(Kind::invalidBaseURL);
    const auto parts = split(url);
    // An @ is refused only in the authority, so one in the path is fine, while ? and # are refused
    // anywhere, even with nothing after them.
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty() ||
        parts->host == "[]" || parts->authority.find('@') != std::string::npos ||
        url.find_first_of("?#") != std::string::npos)
        throw AIProviderProfileError(Kind::invalidBaseURL);
    if (parts->scheme == "http" && !isLoopbackHost(parts->host)) throw AIProviderProfileError(Kind::insecureRemoteURL);

    if (profile.authentication.kind == AIProviderAuthentication::Kind::apiKey) {
        const std::string& header = profile.authentication.header;
        // The limit of 128 is in bytes, which are also characters here because only ASCII gets
        // past isHeaderNameText.
        if (header.empty() || header.size() > 128 || !isHeaderNameText(header))
            throw AIProviderProfileError(Kind::invalidAuthenticationHeader);
        if (isFramingHeader(header)) throw AIProviderProfileError(Kind::reservedAuthenticationHeader);
    }
}

std::string AIProviderProfile::endpoint(std::string_view path) const {
    const AIProviderProfile profile = sanitized();
    // validate cleans a copy of its own and does not hand it back, so the sanitized profile made
    // above is the one whose URL is used below.
    profile.validate();
    CURLU* handle = curl_url();
    std::optional<std::string> result;
    if (handle && curl_url_set(handle, CURLUPART_URL, profile.baseURL.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        while (path.starts_with('/')) path.remove_prefix(1);
        while (path.ends_with('/')) path.remove_suffix(1);
        if (path.empty()) {
            result = profile.baseURL;
        } else {
            char* current = nullptr;
            std::string newPath;
            // libcurl allocates the strings that curl_url_get hands out, so each one is copied and
            // then released with curl_free.
            if (curl_url_get(handle, CURLUPART_PATH, &current, 0) == CURLUE_OK) {
                newPath = current;
                curl_free(current);
            }
            if (!newPath.ends_with('/')) newPath += '/';
            newPath += path;
            char* url = nullptr;
            if (curl_url_set(handle, CURLUPART_PATH, newPath.c_str(), 0) == CURLUE_OK &&
                curl_url_get(handle, CURLUPART_URL, &url, 0) == CURLUE_OK) {
                result = url;
                curl_free(url);
            }
        }
    }
    curl_url_cleanup(handle);
    // Every way of failing above, from a handle that could not be made to a path libcurl refuses,
    // leaves result unset and ends in this one error.
    if (!result) throw AIProviderProfileError(AIProviderProfileError::Kind::invalidBaseURL);
    return *result;
}

void AIProviderProfile::applyAuthentication(const std::optional<std::string>& token, HttpRequest& request) const {
    if (!token) return;
    const std::string value = ProviderText::trimmed(*token);
    // A line break inside a header value would end that header early and let the rest of the token
    // be read as further request lines.
    if (value.empty() || ProviderText::containsLineBreak(value)) return;
    switch (authentication.kind) {
    case AIProviderAuthentication::Kind::none: return;
    case AIProviderAuthentication::Kind::bearer: request.setHeader("Authorization", "Bearer " + value); return;
    case AIProviderAuthentication::Kind::apiKey: {
        // Trimmed here because sanitized leaves the header name as typed.
        const std::string header = ProviderText::trimmed(authentication.header);
        if (!header.empty()) request.setHeader(header, value);
        return;
    }
    }
}

bool AIProviderProfile::isLoopbackHost(std::string_view host) {
    std::string name = asciiLowercased(host);
    while (name.starts_with('[')) name.erase(0, 1);
    while (name.ends_with(']')) name.pop_back();
    if (name == "localhost" || name == "localhost." || name == "::1" || name == "0:0:0:0:0:0:0:1") return true;
    std::vector<std::string_view> pieces;
    std::string_view rest = name;
    // At the last piece dot is npos and substr takes all that is left, so the piece is stored
    // before the loop ends. Two dots in a row give an empty piece, which the check below refuses.
    for (;;) {
        const auto dot = rest.find('.');
        pieces.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    // The first piece is compared as text: 127.1 fails for having two pieces, 0127.0.0.1 for its
    // first one.
    if (pieces.size() != 4 || pieces[0] != "127") return false;
    return std::all_of(pieces.begin(), pieces.end(), [](std::string_view piece) {
        if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        // With digits alone left, from_chars can fail only by overflow, which error reports; 256
        // parses and is refused by the range.
        unsigned value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        return error == std::errc() && value <= 255;
    });
}

// Writes the fields as they stand, without sanitizing. A new field needs a line here and one in
// fromJSON, or it is lost when a profile is saved and read back.
json AIProviderProfile::toJSON() const {
    return {
        {"id", id.uppercaseString()},
        {"name", name},
        {"preset", AIProviderPresetValues::rawValue(preset)},
        {"adapterIdentifier", adapterIdentifier},
        {"baseURL", baseURL},
        {"model", model},
        {"authentication", authenticationJSON(authentication)},
        {"allowsScreenshots", allowsScreenshots},
        {"reasoningEffort", AIReasoningEffortValues::rawValue(reasoningEffort)},
        {"requestTimeoutSeconds", requestTimeoutSeconds},
    };
}

// Starts from the member defaults and overwrites them field by field; keys it does not know are
// ignored.
AIProviderProfile AIProviderProfile::fromJSON(const json& object) {
    if (!object.is_object()) throw AIProviderProfileDecodeError("Expected an object for a provider profile.");
    AIProviderProfile profile;
    // Without an id the random one from the member initialiser stays, so decoding the same text
    // twice gives two ids. Tokens are stored by profile id, so one saved under the first would not
    // be found under the second.
    if (const auto id = givenString(object, "id")) {
        const auto parsed = UUID::parse(*id);
        if (!parsed) throw AIProviderProfileDecodeError("Attempted to decode UUID from invalid UUID string.");
        profile.id = *parsed;
    }
    // Read before name, base URL and reasoning effort, whose defaults depend on it. With no preset
    // given, openAICompatible stays and the name falls back to "OpenAI-compatible".
    if (const auto raw = givenString(object, "preset")) {
        const auto preset = AIProviderPresetValues::fromRaw(*raw);
        if (!preset) throw AIProviderProfileDecodeError("Cannot initialize AIProviderPreset from invalid String value " + *raw);
        profile.preset = *preset;
    }
    // value_or steps in only for an absent or null key; an empty text counts as given and is kept.
    profile.name = givenString(object, "name").value_or(AIProviderPresetValues::defaultName(profile.preset));
    profile.adapterIdentifier = givenString(object, "adapterIdentifier").value_or(chatCompletionsAdapter);
    profile.baseURL = givenString(object, "baseURL").value_or(AIProviderPresetValues::defaultBaseURL(profile.preset));
    profile.model = givenString(object, "model").value_or("");
    profile.authentication = AIProviderAuthentication::bearer();
    if (const json* authentication = given(object, "authentication"))
        profile.authentication = authenticationFrom(*authentication);
    if (const json* screenshots = given(object, "allowsScreenshots")) {
        if (!screenshots->is_boolean()) throw AIProviderProfileDecodeError("Expected a boolean for \"allowsScreenshots\".");
        profile.allowsScreenshots = screenshots->get<bool>();
    }
    // The preset's default is set first and replaced only by a known text; an unknown one throws
    // instead of falling back.
    profile.reasoningEffort = AIProviderPresetValues::defaultReasoningEffort(profile.preset);
    if (const auto raw = givenString(object, "reasoningEffort")) {
        const auto effort = AIReasoningEffortValues::fromRaw(*raw);
        if (!effort) throw AIProviderProfileDecodeError("Cannot initialize AIReasoningEffort from invalid String value " + *raw);
        profile.reasoningEffort = *effort;
    }
    // Whole and fractional numbers are both taken, and a value outside 1 to 600 is kept until
    // sanitized clamps it.
    if (const json* timeout = given(object, "requestTimeoutSeconds")) {
        if (!timeout->is_number()) throw AIProviderProfileDecodeError("Expected a number for \"requestTimeoutSeconds\".");
        profile.requestTimeoutSeconds = timeout->get<double>();
    }
    return profile;
}

}  // namespace tessaray
