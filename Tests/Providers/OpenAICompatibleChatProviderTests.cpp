/*
 * Checks the chat provider from the outside: how it turns a configuration and a request into an
 * HTTP call, and how it turns the answer into a response or an error text. The fixture's tests run
 * complete() on a serial queue against a loopback endpoint, then look both at what came back and
 * at what the endpoint recorded. URL building, the host rule and one request table call static
 * functions instead, so they need no server. Failures are reduced to their message, which is what
 * the tests compare.
 */
#include "TessarayApp/Providers/OpenAICompatibleChatProvider.h"

#include "Support/JSONText.h"
#include "TessarayApp/Providers/ProviderText.h"
#include "TestSupport/FakeChatEndpoint.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeChatEndpoint;
using Reply = FakeChatEndpoint::Reply;
using Route = FakeChatEndpoint::Route;

AgentChatRequest userSays(std::string text) {
    AgentChatRequest request;
    request.messages = {{AgentChatRole::user, std::move(text), {}}};
    // 0.25 has an exact binary form, so the value read back from the JSON body can be compared for
    // equality.
    request.temperature = 0.25;
    request.maxTokens = 300;
    return request;
}

// Only AgentProviderError is turned into text. A call that succeeds gives the fixed text at the
// end, which equals none of the expected messages, and an exception of another type passes through
// and fails the test by itself.
std::string providerError(const std::function<void()>& call) {
    try {
        call();
    } catch (const AgentProviderError& error) {
        return error.description();
    }
    return "(no AgentProviderError)";
}

TEST(ChatCompletionsURL, FollowsTheBaseURLRules) {
    struct Case {
        const char* base;
        const char* expected;  // nullptr: "base URL must be HTTP(S)"
    };
    // Trailing slashes do not count, then the path decides: one ending in /chat/completions stays,
    // one ending in /v1 gets /chat/completions, and other paths get /v1/chat/completions. The
    // check for v1 minds case, so /V1 becomes /V1/v1/chat/completions. A query stays behind the
    // new path, and the scheme may be in upper case but is written in lower case. A scheme without
    // a host is refused just like a wrong scheme.
    const Case cases[] = {
        {"http://127.0.0.1:1234/v1", "http://127.0.0.1:1234/v1/chat/completions"},
        {"http://127.0.0.1:1234/v1/", "http://127.0.0.1:1234/v1/chat/completions"},
        {"http://127.0.0.1:1234/v1///", "http://127.0.0.1:1234/v1/chat/completions"},
        {"http://127.0.0.1:1234", "http://127.0.0.1:1234/v1/chat/completions"},
        {"http://127.0.0.1:1234/", "http://127.0.0.1:1234/v1/chat/completions"},
        {"https://example.com/api", "https://example.com/api/v1/chat/completions"},
        {"https://example.com/x/chat/completions", "https://example.com/x/chat/completions"},
        {"https://example.com/V1", "https://example.com/V1/v1/chat/completions"},
        {"https://example.com/v1?key=a", "https://example.com/v1/chat/completions?key=a"},
        {"HTTPS://example.com/v1", "https://example.com/v1/chat/completions"},
        {"ftp://example.com/v1", nullptr},
        {"example.com/v1", nullptr},
        {"http://", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        if (c.expected) {
            EXPECT_EQ(OpenAICompatibleChatProvider::chatCompletionsURL(c.base), c.expected);
        } else {
            EXPECT_EQ(providerError([&] { OpenAICompatibleChatProvider::chatCompletionsURL(c.base); }),
                      "Invalid provider configuration: base URL must be HTTP(S)");
        }
    }
}

class ChatProviderTest : public ::testing::Test {
protected:
    AgentProviderConfiguration configuration(std::string model = "local-model") {
        AgentProviderConfiguration c;
        c.name = "Fake";
        c.baseURL = endpoint.baseURL();
        c.model = std::move(model);
        c.reasoningEffort = AIReasoningEffort::providerDefault;
        c.timeout = 10;
        return c;
    }

    AgentChatResponse complete(const AgentProviderConfiguration& c, AgentChatRequest request) {
        // The provider is a local of this function, which is enough because get() returns only
        // after the task has ended.
        OpenAICompatibleChatProvider provider(c);
        return spawn(queue, provider.complete(std::move(request))).get();
    }

    std::string failure(const AgentProviderConfiguration& c, AgentChatRequest request) {
        return providerError([&] { complete(c, std::move(request)); });
    }

    // Gives a null value when nothing was sent or when the last body was not JSON. The list of
    // requests is held in a local, so the body it refers to stays alive for the return.
    json lastBody() {
        const auto sent = endpoint.requests();
        return sent.empty() || !sent.back().json ? json() : *sent.back().json;
    }

    FakeChatEndpoint endpoint;
    SerialQueue queue{"test.chat"};
};

TEST_F(ChatProviderTest, RequestShapeFollowsModelHostAndEffort) {
    // Names the OpenAI host without reaching it: a proxy-free request to it would fail anyway, so
    // the shape is read from a loopback endpoint and the host rule from its own table below.
    struct Case {
        const char* model;
        AIReasoningEffort configured;
        std::optional<AIReasoningEffort> override;
        bool temperature;
        const char* tokenKey;
        std::optional<std::string> effort;
    };
    // The model name decides the first two rows: upper case and blanks around the name make no
    // difference, temperature is left out and the newer token key is used. The last three rows
    // keep the model and vary the effort. An override beats the configured value, so high with
    // none sends none, and an override of providerDefault takes a configured high out of the body
    // altogether.
    const Case cases[] = {
        {"GPT-5-mini", AIReasoningEffort::providerDefault, std::nullopt, false, "max_completion_tokens", std::nullopt},
        {"  o3 ", AIReasoningEffort::low, std::nullopt, false, "max_completion_tokens", "low"},
        {"gpt-4o", AIReasoningEffort::none, std::nullopt, true, "max_tokens", "none"},
        {"gpt-4o", AIReasoningEffort::high, AIReasoningEffort::none, true, "max_tokens", "none"},
        {"gpt-4o", AIReasoningEffort::high, AIReasoningEffort::providerDefault, true, "max_tokens", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        auto config = configuration(c.model);
        config.reasoningEffort = c.configured;
        auto request = userSays("hi");
        request.reasoningEffortOverride = c.override;
        complete(config, request);
        const json body = lastBody();
        EXPECT_EQ(body.contains("temperature"), c.temperature);
        if (c.temperature) {
            EXPECT_EQ(body["temperature"], 0.25);
        }
        EXPECT_EQ(body[c.tokenKey], 300);
        EXPECT_FALSE(body.contains(std::string(c.tokenKey) == "max_tokens" ? "max_completion_tokens" : "max_tokens"));
        EXPECT_EQ(body.contains("reasoning_effort") ? std::optional<std::string>(body["reasoning_effort"]) : std::nullopt,
                  c.effort);
        EXPECT_EQ(body["stream"], false);
        EXPECT_EQ(body["model"], ProviderText::trimmed(c.model));
    }
}

TEST(ChatProviderHosts, TheOpenAIHostGetsTheNewTokenKeyAndNoNoneEffort) {
    struct Case {
        const char* baseURL;
        AIReasoningEffort configured;
        std::optional<AIReasoningEffort> override;
        const char* tokenKey;
        std::optional<std::string> effort;
    };
    // Compare the first two rows: for api.openai.com a configured none is left out, while the same
    // none given as an override is sent. A configured medium goes out unchanged. A loopback
    // address and the bare openai.com both count as other hosts, so they keep max_tokens and send
    // the configured none.
    const Case cases[] = {
        {"https://api.openai.com/v1", AIReasoningEffort::none, std::nullopt, "max_completion_tokens", std::nullopt},
        {"https://api.openai.com/v1", AIReasoningEffort::none, AIReasoningEffort::none, "max_completion_tokens", "none"},
        {"https://api.openai.com/v1", AIReasoningEffort::medium, std::nullopt, "max_completion_tokens", "medium"},
        {"http://127.0.0.1:1234/v1", AIReasoningEffort::none, std::nullopt, "max_tokens", "none"},
        {"https://openai.com/v1", AIReasoningEffort::none, std::nullopt, "max_tokens", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baseURL);
        AgentProviderConfiguration configuration;
        configuration.baseURL = c.baseURL;
        configuration.model = "gpt-4o";
        configuration.reasoningEffort = c.configured;
        auto request = userSays("x");
        request.reasoningEffortOverride = c.override;
        // chatRequest builds the whole HTTP request without sending it, which lets the real host
        // name be used with no network access.
        const json body = json::parse(*OpenAICompatibleChatProvider::chatRequest(configuration, request).body);
        EXPECT_EQ(body[c.tokenKey], 300);
        EXPECT_TRUE(body.contains("temperature")) << "the model decides the temperature, not the host";
        EXPECT_EQ(body.contains("reasoning_effort") ? std::optional<std::string>(body["reasoning_effort"]) : std::nullopt,
                  c.effort);
    }
}

TEST(ChatProviderHosts, OnlyTheOpenAIHostAndItsSubdomainsCount) {
    EXPECT_TRUE(OpenAICompatibleChatProvider::isOpenAIHost("https://api.openai.com/v1"));
    EXPECT_TRUE(OpenAICompatibleChatProvider::isOpenAIHost("https://EU.API.OpenAI.com/v1"));
    EXPECT_FALSE(OpenAICompatibleChatProvider::isOpenAIHost("https://openai.com/v1"));
    // The known name has to end the host; here it only starts it.
    EXPECT_FALSE(OpenAICompatibleChatProvider::isOpenAIHost("https://api.openai.com.example/v1"));
    EXPECT_FALSE(OpenAICompatibleChatProvider::isOpenAIHost("http://127.0.0.1:1234/v1"));
}

TEST_F(ChatProviderTest, ToolsImagesAndMessagesAreSentAsTheWireExpects) {
    // With empty text and an image, the content array below holds the image alone and no empty
    // text part.
    auto request = userSays("");
    request.messages.push_back({AgentChatRole::system, "be brief", {}});
    // The blanks are trimmed and the upper-case prefix is accepted, but the URL keeps its letters
    // as given.
    request.messages[0].images = {{"  DATA:IMAGE/JPEG;BASE64,/9j/AA==", AgentChatImage::Detail::low}};
    request.tools = {{"phone", "drive the phone", AgentJSONValue(AgentJSONValue::Object{{"type", "object"}})}};
    request.toolChoice = AgentToolChoice::named("phone");
    complete(configuration(), request);
    json body = lastBody();
    EXPECT_EQ(body["messages"][0]["content"],
              json::parse(R"([{"type":"image_url","image_url":{"url":"DATA:IMAGE/JPEG;BASE64,/9j/AA==","detail":"low"}}])"));
    EXPECT_EQ(body["messages"][1], json::parse(R"({"role":"system","content":"be brief"})"));
    EXPECT_EQ(body["tools"], json::parse(R"([{"type":"function","function":{"name":"phone","description":"drive the phone","parameters":{"type":"object"}}}])"));
    EXPECT_EQ(body["tool_choice"], json::parse(R"({"type":"function","function":{"name":"phone"}})"));
    // Parsing removes the escapes, so only the raw bytes can show how the slashes were written.
    EXPECT_NE(endpoint.requests().back().body.find("\\/9j\\/AA=="), std::string::npos) << "slashes are escaped";

    auto noTools = userSays("look");
    // A required choice means nothing without tools, so both keys have to be missing even though
    // it is set.
    noTools.toolChoice = AgentToolChoice::required();
    noTools.messages[0].images = {{"data:image/png;base64,AA", AgentChatImage::Detail::automatic}};
    complete(configuration(), noTools);
    body = lastBody();
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_FALSE(body.contains("tool_choice"));
    EXPECT_EQ(body["messages"][0]["content"][0], json::parse(R"({"type":"text","text":"look"})"));
    EXPECT_EQ(body["messages"][0]["content"][1]["image_url"]["detail"], "auto");

    auto remote = userSays("x");
    remote.messages[0].images = {{"https://example.com/a.png", AgentChatImage::Detail::high}};
    EXPECT_EQ(failure(configuration(), remote), "Invalid LLM request: images must use a base64 data:image URL");
}

TEST_F(ChatProviderTest, RequestsThatCannotBeBuiltFailBeforeSending) {
    auto blankModel = userSays("x");
    blankModel.model = "   ";
    EXPECT_EQ(failure(configuration("  "), blankModel), "Invalid provider configuration: model is required");
    AgentChatRequest empty;
    // This request lacks both a model and messages; the model is what gets reported, so it is
    // checked first.
    EXPECT_EQ(failure(configuration("  "), empty), "Invalid provider configuration: model is required");
    EXPECT_EQ(failure(configuration(), empty), "Invalid LLM request: at least one message is required");
    auto infinite = userSays("x");
    infinite.temperature = std::numeric_limits<double>::infinity();
    // rfind with position 0 can match only at the very start, so this tests for a prefix and
    // leaves the reason after it open.
    EXPECT_EQ(failure(configuration(), infinite).rfind("Invalid LLM request: ", 0), 0u);
    auto withKey = configuration();
    // Blanks around a key are trimmed, as the header test shows, but a newline in the middle would
    // start a new header line, so the key is refused.
    withKey.apiKey = "sk-a\nb";
    EXPECT_EQ(failure(withKey, userSays("x")), "Invalid provider configuration: API key contains an invalid newline");
    EXPECT_EQ(endpoint.requestCount(), 0u);

    auto override = userSays("x");
    override.model = " other ";
    complete(configuration(), override);
    EXPECT_EQ(lastBody()["model"], "other");
}

TEST_F(ChatProviderTest, HeadersAreCleanAndTheKeyWins) {
    auto config = configuration();
    // The four entries meet different fates: a value with a line break loses its whole header, a
    // name with blanks around it is trimmed and kept, a name with a carriage return is dropped,
    // and authorization gives way to the API key although it is spelled in lower case.
    config.additionalHeaders = {{"X-Test", "a\nb"}, {" X-Kept ", "v"}, {"X-B\rad", "v"}, {"authorization", "Basic zzz"}};
    config.apiKey = "  sk-123  ";
    complete(config, userSays("x"));
    auto sent = endpoint.requests().back();
    EXPECT_FALSE(sent.header("x-test"));
    EXPECT_EQ(sent.header("x-kept"), "v");
    // A carriage return could have cut the name short on the wire, so the search is for its
    // beginning rather than the whole name.
    for (const auto& header : sent.headers) EXPECT_EQ(header.first.find("x-b"), std::string::npos);
    EXPECT_EQ(sent.header("authorization"), "Bearer sk-123");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.header("accept"), "application/json");
    EXPECT_FALSE(sent.header("expect"));
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/v1/chat/completions");

    // With the earlier authorization header cleared too, nothing is left that could supply one: a
    // key of blanks counts as no key.
    config.additionalHeaders.clear();
    config.apiKey = "   ";
    complete(config, userSays("x"));
    EXPECT_FALSE(endpoint.requests().back().header("authorization"));
}

TEST_F(ChatProviderTest, RepliesAreNormalised) {
    struct Case {
        const char* name;
        json message;
        json extra;  // merged into the top level of the reply
        std::function<void(const AgentChatResponse&)> check;
    };
    // Tool calls: a missing id becomes call_ plus the position, a string of arguments is kept as
    // it came, space included, and an object is written out with sorted keys and escaped slashes.
    // The old function_call counts only when tool_calls is empty. Text: strings under text or
    // content are joined, so he and llo give hello, while a bare string and the number 3 are
    // skipped; null content falls back to reasoning_content. Usage: a missing total is 10 + 5 =
    // 15, and negative counts become 0.
    const Case cases[] = {
        {"string arguments",
         json::parse(R"({"tool_calls":[{"function":{"name":" tap ","arguments":"{\"x\": 1}"}},
                                       {"function":{"name":"wait","arguments":"2"}}]})"),
         {},
         [](const AgentChatResponse& r) {
             ASSERT_EQ(r.toolCalls.size(), 2u);
             EXPECT_EQ(r.toolCalls[0].id, "call_0");
             EXPECT_EQ(r.toolCalls[0].name, "tap");
             EXPECT_EQ(r.toolCalls[0].rawArguments, "{\"x\": 1}");
             EXPECT_EQ(r.toolCalls[0].arguments, AgentJSONValue(AgentJSONValue::Object{{"x", 1.0}}));
             EXPECT_EQ(r.toolCalls[1].id, "call_1");
             EXPECT_EQ(r.toolCalls[1].arguments, AgentJSONValue(2.0));
         }},
        {"object arguments",
         json::parse(R"({"tool_calls":[{"id":"c9","function":{"name":"tap","arguments":{"p":"a/b","n":null}}}]})"),
         {},
         [](const AgentChatResponse& r) {
             ASSERT_EQ(r.toolCalls.size(), 1u);
             EXPECT_EQ(r.toolCalls[0].id, "c9");
             EXPECT_EQ(r.toolCalls[0].rawArguments, R"({"n":null,"p":"a\/b"})");
         }},
        {"legacy function_call",
         json::parse(R"({"tool_calls":[],"function_call":{"name":"tap","arguments":"{}"}})"),
         {},
         [](const AgentChatResponse& r) {
             ASSERT_EQ(r.toolCalls.size(), 1u);
             EXPECT_EQ(r.toolCalls[0].id, "legacy_function_call");
         }},
        {"function_call ignored beside tool_calls",
         json::parse(R"({"tool_calls":[{"function":{"name":"a","arguments":"{}"}}],"function_call":{"name":"b","arguments":"{}"}})"),
         {},
         [](const AgentChatResponse& r) {
             ASSERT_EQ(r.toolCalls.size(), 1u);
             EXPECT_EQ(r.toolCalls[0].name, "a");
         }},
        {"content parts",
         json::parse(R"({"content":[{"type":"text","text":"he"},{"content":"llo"},"skip",{"text":3}]})"),
         {},
         [](const AgentChatResponse& r) { EXPECT_EQ(r.text, "hello"); }},
        {"reasoning content",
         json::parse(R"({"content":null,"reasoning_content":"thinking"})"),
         {},
         [](const AgentChatResponse& r) { EXPECT_EQ(r.text, "thinking"); }},
        {"usage without total, no model",
         json::parse(R"({"content":"hi"})"),
         json::parse(R"({"model":null,"usage":{"prompt_tokens":10,"completion_tokens":5}})"),
         [](const AgentChatResponse& r) {
             EXPECT_EQ(r.usage, (AgentTokenUsage{10, 5, 15}));
             EXPECT_EQ(r.model, "local-model");
             EXPECT_EQ(r.text, "hi");
         }},
        {"no usage, negative counts",
         json::parse(R"({"content":"hi"})"),
         json::parse(R"({"usage":{"prompt_tokens":-3,"total_tokens":-1}})"),
         [](const AgentChatResponse& r) { EXPECT_EQ(r.usage, (AgentTokenUsage{0, 0, 0})); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extra pair of braces makes choices an array with a single object in it.
        json reply = {{"id", "r1"}, {"choices", {{{"message", c.message}, {"finish_reason", "stop"}}}}};
        // An extra of {} is a null value and adds nothing; otherwise its keys are set on the reply
        // next to id and choices.
        for (const auto& [key, value] : c.extra.items()) reply[key] = value;
        endpoint.enqueue(Route::chatCompletions, Reply::json(reply));
        const auto response = complete(configuration(), userSays("x"));
        EXPECT_EQ(response.id, "r1");
        EXPECT_EQ(response.finishReason, "stop");
        EXPECT_GT(response.latencyMilliseconds, 0);
        c.check(response);
    }
    endpoint.enqueue(Route::chatCompletions, Reply::json(json::parse(R"({"choices":[{"message":{"content":"x"}}]})")));
    EXPECT_EQ(complete(configuration(), userSays("x")).usage, (AgentTokenUsage{0, 0, 0}));
}

TEST_F(ChatProviderTest, ErrorsMapToTheirMessages) {
    // 4095 + 3 = 4098 bytes. The error text keeps 4096 of the body, so just one byte of the
    // three-byte character survives and is shown as U+FFFD.
    const std::string cutAtEuro = std::string(4095, 'a') + "\xE2\x82\xAC";  // "€" cut after its first byte
    struct Case {
        Reply reply;
        std::string prefix;  // the message starts with this
        std::string exact;   // and equals this when given
    };
    // Rows with an exact text leave the prefix empty; rows with only a prefix leave the wording of
    // the reason open. The redirect is reported by its status like any other HTTP error. The
    // duplicate op is given as raw text, because a json object can hold a key only once. The last
    // row is 2097152 + 1 bytes, one past the limit, and shows a loader error arriving as a
    // provider error.
    Case cases[] = {
        {Reply::text(500, ""), "LLM HTTP 500: ", ""},
        {Reply::text(401, R"({"error":{"message":"bad key"}})", "application/json"), "",
         R"(LLM HTTP 401: {"error":{"message":"bad key"}})"},
        {Reply::text(503, "  busy \n"), "", "LLM HTTP 503: busy"},
        {Reply::text(429, cutAtEuro), "", "LLM HTTP 429: " + std::string(4095, 'a') + "\xEF\xBF\xBD"},
        {Reply::redirect("http://elsewhere/"), "", "LLM HTTP 302: moved"},
        {Reply::json(json::parse(R"({"choices":[]})")), "", "Invalid LLM response: response contains no choices"},
        {Reply::text(200, "not json"), "Invalid LLM response: ", ""},
        {Reply::json(json::parse(R"({"choices":[{"message":{},"finish_reason":3}]})")), "Invalid LLM response: ", ""},
        {Reply::json(json::parse(R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":1.5}})")),
         "Invalid LLM response: ", ""},
        {Reply::json(json::parse(R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"  ","arguments":"{}"}}]}}]})")),
         "", "Invalid LLM response: tool call has no function name"},
        {Reply::json(json::parse(R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"tap","arguments":""}}]}}]})")),
         "Invalid arguments for tap: ", ""},
        {Reply::text(200, R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"tap",
                              "arguments":{"op":"wait","op":"tap"}}}]}}]})",
                     "application/json"),
         "", "Invalid LLM response: Duplicate key \"op\" in a JSON object."},
        {Reply::bytes(2 * 1024 * 1024 + 1, Reply::Framing::chunked), "",
         "Invalid LLM response: Provider response exceeds the 2048 KiB safety limit."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.reply.body.substr(0, 80));
        endpoint.enqueue(Route::chatCompletions, c.reply);
        const std::string message = failure(configuration(), userSays("x"));
        if (!c.exact.empty()) {
            EXPECT_EQ(message, c.exact);
        }
        EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
        if (c.exact.empty()) {
            EXPECT_GT(message.size(), c.prefix.size()) << "a reason is given";
        }
    }
    // The redirect was not followed.
    EXPECT_EQ(endpoint.requestCount(), std::size(cases));
}

// An endpoint that echoes the credential it was sent, in whatever form, never gets it shown.
TEST_F(ChatProviderTest, AnEchoedCredentialReachesNoErrorAndNoReplyText) {
    // A "/" shows whether the JSON-escaped form is caught too.
    const std::string token = "sk-Secret/42+Z";
    using Request = FakeChatEndpoint::Request;
    // Gives the header value as it arrived, with Bearer in front when the key was sent as a bearer
    // token, or (none) if neither header came.
    const auto sentCredential = [](const Request& request) {
        return request.header("authorization").value_or(request.header("x-api-key").value_or("(none)"));
    };
    struct Case {
        const char* name;
        bool apiKeyHeader;  // sent as "X-Api-Key" rather than as a bearer token
        std::string stored;
        FakeChatEndpoint::Responder reply;
        std::string expected;  // the error's text; empty for a reply that reads
    };
    const std::string hidden = "[redacted]";
    // In the long body, 4090 letters and the six of Bearer end exactly at the cut of 4096, so
    // nothing of the token may follow. The row for the JSON reader opens a string and never closes
    // it, so the reader's complaint could quote the token. The key stored with its scheme is
    // echoed without it, so masking only the whole stored value would miss it. The lambdas borrow
    // token and sentCredential, which have to outlive the table.
    const Case cases[] = {
        {"the header echoed as text", false, token,
         [&](const Request& r) { return Reply::text(401, "Invalid key. Authorization: " + sentCredential(r)); },
         "LLM HTTP 401: Invalid key. Authorization: Bearer " + hidden},
        {"inside JSON that escapes the slash", false, token,
         [&](const Request& r) {
             // write() gives a quoted JSON string. substr(1) drops its opening quote, as the
             // message is already open, and its closing quote then ends the message.
             return Reply::text(401, R"({"error":{"message":"bad )" + JSONText::write(sentCredential(r)).substr(1) + "}}",
                                "application/json");
         },
         R"(LLM HTTP 401: {"error":{"message":"bad Bearer )" + hidden + R"("}})"},
        {"across the cut of a long body", false, token,
         [&](const Request& r) { return Reply::text(500, std::string(4090, 'a') + sentCredential(r)); },
         "LLM HTTP 500: " + std::string(4090, 'a') + "Bearer"},
        {"in what the JSON reader quotes", false, token,
         [&](const Request& r) { return Reply::text(200, "\"" + sentCredential(r)); }, ""},
        {"an API-key header", true, token,
         [&](const Request& r) { return Reply::text(403, "key " + sentCredential(r) + " refused"); },
         "LLM HTTP 403: key " + hidden + " refused"},
        {"an API-key header stored with its scheme", true, "Bearer " + token,
         [&](const Request&) { return Reply::text(403, "unknown token " + token); },
         "LLM HTTP 403: unknown token " + hidden},
        {"a reply that reads", false, token,
         [&](const Request& r) {
             auto body = FakeChatEndpoint::chatCompletion(
                 "Your header: " + sentCredential(r), {{"phone", {{"op", "type"}, {"text", token}, {token, 1}}}});
             body["id"] = token;
             body["model"] = token;
             body["choices"][0]["finish_reason"] = token;
             return Reply::json(body);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = configuration();
        if (c.apiKeyHeader)
            settings.additionalHeaders = {{"X-Api-Key", c.stored}};
        else
            settings.apiKey = c.stored;
        endpoint.enqueue(Route::chatCompletions, c.reply);
        std::vector<std::string> texts;
        try {
            const auto response = complete(settings, userSays("x"));
            // An empty expected text has two meanings: a reply that reads, or an error of which
            // only the prefix is known. Reaching this line with a text set means that an error was
            // due.
            EXPECT_EQ(c.expected, "") << "the reply was read";
            texts = {response.text, response.id.value_or(""), response.model, response.finishReason.value_or("")};
            for (const auto& call : response.toolCalls) {
                texts.insert(texts.end(), {call.id, call.name, call.rawArguments, call.arguments.text()});
                EXPECT_EQ(call.arguments.text(), R"({"[redacted]":1,"op":"type","text":"[redacted]"})");
            }
            EXPECT_EQ(response.text, "Your header: Bearer " + hidden);
        } catch (const AgentProviderError& error) {
            texts = {error.description()};
            if (!c.expected.empty()) {
                EXPECT_EQ(error.description(), c.expected);
            } else {
                EXPECT_EQ(error.description().rfind("Invalid LLM response: ", 0), 0u) << error.description();
            }
        }
        // Without this, the search below would pass even if no credential had been sent at all.
        ASSERT_EQ(endpoint.requests().back().header(c.apiKeyHeader ? "x-api-key" : "authorization"),
                  c.apiKeyHeader ? c.stored : "Bearer " + token)
            << "the credential went out";
        // This piece of the token is the same in its plain and its escaped form, so one search
        // covers both, and a partly masked token is found too.
        for (const std::string& text : texts) EXPECT_EQ(text.find("Secret"), std::string::npos) << text;
    }
}

TEST_F(ChatProviderTest, CancellationEndsTheCallPromptlyBeforeAndDuringTheRequest) {
    OpenAICompatibleChatProvider provider(configuration());
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(spawn(queue, provider.complete(userSays("x")), stopped.get_token()).get(), CancellationError);
    EXPECT_EQ(endpoint.requestCount(), 0u);

    auto held = Reply::json(FakeChatEndpoint::chatCompletion("late"));
    held.stall = Reply::Stall::beforeHeaders;
    endpoint.enqueue(Route::chatCompletions, held);
    auto running = spawn(queue, provider.complete(userSays("x")));
    ASSERT_TRUE(endpoint.waitForRequests(1));
    running.cancel();
    EXPECT_THROW(running.get(), CancellationError);
    // Index 0, because the call that was stopped beforehand never reached the endpoint.
    EXPECT_TRUE(endpoint.waitForAbort(0));
}

TEST_F(ChatProviderTest, TheScriptedModelAnswersWithItsToolCalls) {
    int turns = 0;
    // The first turn asks for tap with the number of messages sent, which is 1 here; later turns
    // give no call, and the endpoint then answers with the text done. The counter is borrowed, so
    // both calls have to finish while it is in scope.
    endpoint.setModel([&turns](const json& request) -> std::optional<FakeChatEndpoint::ToolCall> {
        if (++turns > 1) return std::nullopt;
        return FakeChatEndpoint::ToolCall{"tap", {{"x", request["messages"].size()}}};
    });
    const auto first = complete(configuration(), userSays("go"));
    ASSERT_EQ(first.toolCalls.size(), 1u);
    EXPECT_EQ(first.toolCalls[0].arguments, AgentJSONValue(AgentJSONValue::Object{{"x", 1.0}}));
    const auto second = complete(configuration(), userSays("go"));
    EXPECT_TRUE(second.toolCalls.empty());
    EXPECT_EQ(second.text, "done");
}

}  // namespace
}  // namespace tessaray
