#include "TessarayApp/Providers/AIProviderProfile.h"

#include <gtest/gtest.h>

namespace tessaray {
namespace {

using Kind = AIProviderProfileError::Kind;
using nlohmann::json;

AIProviderProfile profileAt(std::string baseURL) {
    AIProviderProfile profile = AIProviderProfile::makeDefault();
    profile.baseURL = std::move(baseURL);
    return profile;
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

std::optional<Kind> validationError(const AIProviderProfile& profile) {
    try {
        profile.validate();
    } catch (const AIProviderProfileError& error) {
        return error.kind();
    }
    return std::nullopt;
}

TEST(AIProviderProfileValidation, BaseURLsAndNames) {
    struct Case {
        std::string name;
        std::string baseURL;
        std::optional<Kind> expected;
    };
    const Case cases[] = {
        {std::string(80, 'n'), "http://127.0.0.1:1234/v1", std::nullopt},
        // "é" written as two scalars is one character.
        {std::string(40, 'n') + repeated("e\xCC\x81", 40), "http://127.0.0.1:1234/v1", std::nullopt},
        {std::string(81, 'n'), "http://127.0.0.1:1234/v1", Kind::invalidName},
        {"   ", "http://127.0.0.1:1234/v1", Kind::invalidName},
        {"ok", "https://example.com/v1/", std::nullopt},
        {"ok", "http://example.com/v1", Kind::insecureRemoteURL},
        {"ok", "ftp://example.com/v1", Kind::invalidBaseURL},
        {"ok", "https://user@example.com/v1", Kind::invalidBaseURL},
        {"ok", "https://user:secret@example.com/v1", Kind::invalidBaseURL},
        {"ok", "https://example.com/v1?", Kind::invalidBaseURL},
        {"ok", "https://example.com/v1?a=b", Kind::invalidBaseURL},
        {"ok", "https://example.com/v1#", Kind::invalidBaseURL},
        {"ok", "https://example.com/v1#top", Kind::invalidBaseURL},
        {"ok", "https:///v1", Kind::invalidBaseURL},
        {"ok", "example.com/v1", Kind::invalidBaseURL},
        {"ok", "", Kind::invalidBaseURL},
        {"ok", "https://example.com/" + std::string(2049 - 20, 'p'), Kind::invalidBaseURL},
        {"ok", "https://example.com/" + std::string(2048 - 20, 'p'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baseURL.substr(0, 60));
        auto profile = profileAt(c.baseURL);
        profile.name = c.name;
        EXPECT_EQ(validationError(profile), c.expected);
    }
    auto noAdapter = profileAt("http://127.0.0.1:1234/v1");
    noAdapter.adapterIdentifier = "  ";
    EXPECT_EQ(validationError(noAdapter), Kind::missingAdapter);
}

TEST(AIProviderProfileValidation, PlainHttpOnlyToALoopbackHostAsWritten) {
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true},       {"localhost.", true},        {"LocalHost", true},
        {"[::1]", true},           {"[0:0:0:0:0:0:0:1]", true}, {"127.200.1.9", true},
        {"127.0.0.1", true},       {"127.0.0.256", false},      {"127.1", false},
        {"0x7f000001", false},     {"[::ffff:127.0.0.1]", false}, {"128.0.0.1", false},
        {"localhost.example", false}, {"127.0.0.1.", false},
    };
    for (const auto& [host, loopback] : cases) {
        SCOPED_TRACE(host);
        const auto profile = profileAt(std::string("http://") + host + ":1234/v1");
        EXPECT_EQ(validationError(profile), loopback ? std::nullopt : std::optional(Kind::insecureRemoteURL));
        EXPECT_EQ(validationError(profileAt(std::string("https://") + host + ":1234/v1")), std::nullopt);
    }
}

TEST(AIProviderProfileValidation, APIKeyHeaderNames) {
    const std::optional<Kind> valid;
    const std::optional<Kind> badName = Kind::invalidAuthenticationHeader;
    const std::optional<Kind> framing = Kind::reservedAuthenticationHeader;
    const std::pair<std::string, std::optional<Kind>> cases[] = {
        {"X-Api-Key", valid},
        {"Authorization", valid},
        {"api-key-2", valid},
        {std::string(128, 'k'), valid},
        {std::string(129, 'k'), badName},
        {"", badName},
        // Only what an HTTP header name can carry, and of that only letters, digits and "-".
        {"Ключ-Ä1", badName},
        {"x-key\xCC\x81", badName},
        {"X-\xFF", badName},
        {"X_Api_Key", badName},
        {" X-Api-Key", badName},
        {"X Api", badName},
        {"X-Key:", badName},
        {"X-Key\r\nHost", badName},
        // Names that frame the request, in any case.
        {"Content-Length", framing},
        {"host", framing},
        {"TRANSFER-ENCODING", framing},
        {"Connection", framing},
        {"Content-Type", framing},
        {"Upgrade", framing},
        {"TE", framing},
        {"Hosts", valid},
    };
    for (const auto& [header, expected] : cases) {
        SCOPED_TRACE(header);
        auto profile = profileAt("https://example.com/v1");
        profile.authentication = AIProviderAuthentication::apiKey(header);
        EXPECT_EQ(validationError(profile), expected);
    }
}

TEST(AIProviderProfile, SanitisingTrimsStripsSlashesAndClampsTheTimeout) {
    auto profile = AIProviderProfile::makeDefault();
    profile.name = "  Local \n";
    profile.baseURL = " https://example.com/v1// ";
    profile.model = "\tqwen ";
    profile.authentication = AIProviderAuthentication::apiKey(" X-Key");
    for (const auto& [given, kept] : {std::pair{0.5, 1.0}, {900.0, 600.0}, {30.0, 30.0}}) {
        profile.requestTimeoutSeconds = given;
        const auto clean = profile.sanitized();
        EXPECT_EQ(clean.requestTimeoutSeconds, kept);
        EXPECT_EQ(clean.name, "Local");
        EXPECT_EQ(clean.baseURL, "https://example.com/v1");
        EXPECT_EQ(clean.model, "qwen");
        EXPECT_EQ(clean.authentication.header, " X-Key");
        EXPECT_EQ(clean.id, profile.id);
    }
}

TEST(AIProviderProfile, DecodingTakesThePresetsDefaults) {
    const auto empty = AIProviderProfile::fromJSON(json::object());
    EXPECT_EQ(empty.preset, AIProviderPreset::openAICompatible);
    EXPECT_EQ(empty.name, "OpenAI-compatible");
    EXPECT_EQ(empty.baseURL, "");
    EXPECT_EQ(empty.adapterIdentifier, "openai.chat-completions");
    EXPECT_EQ(empty.authentication, AIProviderAuthentication::bearer());
    EXPECT_FALSE(empty.allowsScreenshots);
    EXPECT_EQ(empty.reasoningEffort, AIReasoningEffort::providerDefault);
    EXPECT_EQ(empty.requestTimeoutSeconds, 120);
    EXPECT_NE(AIProviderProfile::fromJSON(json::object()).id, empty.id);

    auto lmStudio = AIProviderProfile::fromJSON(json::parse(R"({"preset":"lm-studio","name":null,"requestTimeoutSeconds":0})"));
    auto expected = AIProviderProfile::makeDefault();
    expected.id = lmStudio.id;
    expected.requestTimeoutSeconds = 0;
    EXPECT_EQ(lmStudio, expected);

    const auto withId = AIProviderProfile::fromJSON(json::parse(R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"));
    EXPECT_EQ(withId.id.uppercaseString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
}

TEST(AIProviderProfile, DecodingRefusesWrongTypesAndUnknownValues) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"authentication":{}})", false},
        {R"({"authentication":{"none":{},"bearer":{}}})", false},
        {R"({"authentication":{"bearer":{},"other":1}})", true},
        {R"({"authentication":{"apiKey":{}}})", false},
        {R"({"authentication":{"apiKey":{"header":"X-K"}}})", true},
        {R"({"authentication":{"none":true}})", false},
        {R"({"preset":"other"})", false},
        {R"({"reasoningEffort":"LOW"})", false},
        {R"({"id":"not-a-uuid"})", false},
        {R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", true},
        {R"({"name":3})", false},
        {R"({"allowsScreenshots":"yes"})", false},
        {R"({"requestTimeoutSeconds":"120"})", false},
        {R"({"unknown":[1,2]})", true},
        {R"([])", false},
    };
    for (const auto& [text, decodes] : cases) {
        SCOPED_TRACE(text);
        if (decodes)
            EXPECT_NO_THROW(AIProviderProfile::fromJSON(json::parse(text)));
        else
            EXPECT_THROW(AIProviderProfile::fromJSON(json::parse(text)), AIProviderProfileDecodeError);
    }
    try {
        AIProviderProfile::fromJSON(json::parse(R"({"authentication":{}})"));
    } catch (const AIProviderProfileDecodeError& error) {
        EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
    }
}

TEST(AIProviderProfile, JSONRoundTripsWithAllTenKeys) {
    auto profile = AIProviderProfile::makeDefault();
    profile.authentication = AIProviderAuthentication::apiKey("X-Key");
    profile.allowsScreenshots = true;
    profile.requestTimeoutSeconds = 42.5;
    const json written = profile.toJSON();
    EXPECT_EQ(written.size(), 10u);
    EXPECT_EQ(written["id"], profile.id.uppercaseString());
    EXPECT_EQ(written["authentication"], json::parse(R"({"apiKey":{"header":"X-Key"}})"));
    EXPECT_EQ(written["reasoningEffort"], "none");
    EXPECT_EQ(written["preset"], "lm-studio");
    EXPECT_EQ(AIProviderProfile::fromJSON(written), profile);
}

TEST(AIProviderProfile, CredentialsAreAppliedOnlyWhenSafe) {
    struct Case {
        AIProviderAuthentication authentication;
        std::optional<std::string> token;
        std::optional<std::pair<std::string, std::string>> header;
    };
    const Case cases[] = {
        {AIProviderAuthentication::bearer(), "  sk-1  ", std::pair{std::string("Authorization"), std::string("Bearer sk-1")}},
        {AIProviderAuthentication::bearer(), "sk\n1", std::nullopt},
        {AIProviderAuthentication::bearer(), "   ", std::nullopt},
        {AIProviderAuthentication::bearer(), std::nullopt, std::nullopt},
        {AIProviderAuthentication::none(), "sk-1", std::nullopt},
        {AIProviderAuthentication::apiKey(" X-Key "), " sk-2 ", std::pair{std::string("X-Key"), std::string("sk-2")}},
        {AIProviderAuthentication::apiKey("  "), "sk-2", std::nullopt},
    };
    for (const auto& c : cases) {
        auto profile = AIProviderProfile::makeDefault();
        profile.authentication = c.authentication;
        HttpRequest request;
        request.headers = {{"authorization", "old"}};
        profile.applyAuthentication(c.token, request);
        if (c.header && c.header->first == "Authorization") {
            EXPECT_EQ(request.headers, (decltype(request.headers){*c.header}));
        } else if (c.header) {
            EXPECT_EQ(request.headers, (decltype(request.headers){{"authorization", "old"}, *c.header}));
        } else {
            EXPECT_EQ(request.headers, (decltype(request.headers){{"authorization", "old"}}));
        }
    }
}

TEST(AIProviderProfile, EndpointAppendsOnePathComponent) {
    const auto profile = profileAt("https://example.com/v1/");
    EXPECT_EQ(profile.endpoint("/models/"), "https://example.com/v1/models");
    EXPECT_EQ(profile.endpoint(""), "https://example.com/v1");
    EXPECT_EQ(profileAt("https://example.com").endpoint("models"), "https://example.com/models");
    EXPECT_THROW(profileAt("http://example.com/v1").endpoint("models"), AIProviderProfileError);
}

TEST(AIProviderProfile, ErrorMessages) {
    const std::pair<Kind, const char*> cases[] = {
        {Kind::invalidName, "Enter a provider name of 80 characters or fewer."},
        {Kind::missingAdapter, "This provider does not have an API adapter."},
        {Kind::invalidBaseURL, "Enter a valid HTTP or HTTPS API base URL without credentials, a query, or a fragment."},
        {Kind::insecureRemoteURL, "Remote AI providers must use HTTPS. Plain HTTP is allowed only on loopback."},
        {Kind::invalidAuthenticationHeader, "The API-key header may contain only the letters A to Z, digits, and hyphens."},
        {Kind::reservedAuthenticationHeader,
         "The API-key header cannot be one that frames the request, such as Host, Content-Length, Transfer-Encoding, or "
         "Connection."},
    };
    for (const auto& [kind, text] : cases) EXPECT_EQ(AIProviderProfileError(kind).description(), text);
}

}  // namespace
}  // namespace tessaray
