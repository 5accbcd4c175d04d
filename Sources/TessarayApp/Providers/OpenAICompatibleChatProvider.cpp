/*
 * Sends one chat request to an OpenAI-style endpoint and turns the reply into the neutral response
 * type. The request side checks settings and messages, chooses fields by model and host, and
 * writes the JSON body and headers. The reply side redacts credentials first, then checks the
 * shape strictly, and finally normalises tool calls, text and token counts. The configuration,
 * loader and redactor live in one shared core that each running call holds, so a call can outlast
 * the provider object. Failures are mapped to provider errors on the way, except cancellation and
 * other transport errors, which pass unchanged.
 */
#include "OpenAICompatibleChatProvider.h"

#include "CredentialRedactor.h"
#include "Support/JSONText.h"
#include "Platform/Http/HttpStatusText.h"
#include "ProviderText.h"
#include "Support/Clock.h"
#include "Support/TextTrim.h"

#include <curl/curl.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace tessaray {

namespace {

using nlohmann::json;

// Largest part of a failed reply's body that goes into an error message, in bytes and counted
// after redaction.
constexpr std::size_t errorBodyBytes = 4096;

// A reply body that does not have the expected shape.
class ShapeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Owns one libcurl URL handle and frees it, so keep one object per handle. The handle is null when
// allocation fails, and callers test it before use. A part that the URL lacks gives an empty
// optional.
struct CurlURL {
    CURLU* handle = curl_url();
    ~CurlURL() { curl_url_cleanup(handle); }
    std::optional<std::string> get(CURLUPart part) const {
        char* value = nullptr;
        if (curl_url_get(handle, part, &value, 0) != CURLUE_OK) return std::nullopt;
        std::string text(value);
        curl_free(value);
        return text;
    }
};

std::optional<std::string> hostOf(std::string_view baseURL) {
    CurlURL url;
    const std::string text(baseURL);
    // c_str() ends at the first NUL, so libcurl would parse only the front of such a text; it is
    // refused instead. The flag lets libcurl accept schemes it has no transfer support for.
    if (!url.handle || text.find('\0') != std::string::npos ||
        curl_url_set(url.handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    return url.get(CURLUPART_HOST);
}

// Goes by the start of the trimmed, lowercased name: "GPT-5-mini" and "o3" match, while "gpt-4o"
// and "openai/o3" do not.
bool isOpenAIReasoningModel(std::string_view model) {
    const std::string name = asciiLowercased(ProviderText::trimmed(model));
    for (const char* prefix : {"gpt-5", "o1", "o3", "o4"})
        if (name.starts_with(prefix)) return true;
    return false;
}

json requestMessage(const AgentChatMessage& message) {
    json result = {{"role", AgentChatRoleValues::rawValue(message.role)}};
    // Without images the content is a plain string; with images it becomes a list of parts, with
    // the text part first and left out when empty.
    if (message.images.empty()) {
        result["content"] = message.text;
        return result;
    }
    json parts = json::array();
    if (!message.text.empty()) parts.push_back({{"type", "text"}, {"text", message.text}});
    for (const auto& image : message.images) {
        const std::string url = ProviderText::trimmed(image.dataURL);
        // The lowercase copy serves the check alone, and the trimmed URL is sent in its own case,
        // since base64 is case-sensitive. The check covers the form of the URL, not whether the
        // payload decodes.
        const std::string lower = asciiLowercased(url);
        if (!lower.starts_with("data:image/") || lower.find(";base64,") == std::string::npos)
            throw AgentProviderError::invalidRequest("images must use a base64 data:image URL");
        parts.push_back({{"type", "image_url"},
                         {"image_url", {{"url", url}, {"detail", AgentChatImage::rawValue(image.detail)}}}});
    }
    result["content"] = std::move(parts);
    return result;
}

// A named tool becomes an object that names the function; the modes become single words.
json toolChoice(const AgentToolChoice& choice) {
    if (const auto* named = std::get_if<AgentToolChoice::Named>(&choice.value))
        return {{"type", "function"}, {"function", {{"name", named->name}}}};
    switch (std::get<AgentToolChoice::Mode>(choice.value)) {
    case AgentToolChoice::Mode::automatic: return "auto";
    case AgentToolChoice::Mode::none: return "none";
    case AgentToolChoice::Mode::required: return "required";
    }
    // Reached only by a Mode value outside the three enumerators.
    return "auto";
}

// Typed reads of the reply, in the manner of a strict decoder: a present key of the wrong type
// fails the whole reply; null counts as absent for optional keys.
const json* member(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    // Points into the object, so it is valid only while that object lives unchanged.
    return &*found;
}

// Unlike member, this lets a present null through. The caller's type check decides then; a call's
// "arguments" may therefore be null.
const json& required(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) throw ShapeError(std::string("No value associated with key \"") + key + "\".");
    return *found;
}

// Hands back the same reference so that the check can wrap a value in place. The label is used for
// the error text alone.
const json& objectValue(const json& value, const char* what) {
    if (!value.is_object()) throw ShapeError(std::string("Expected an object for \"") + what + "\".");
    return value;
}

std::optional<std::string> optionalString(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) throw ShapeError(std::string("Expected a string for \"") + key + "\".");
    return value->get<std::string>();
}

std::optional<std::int64_t> optionalCount(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        const auto count = value->get<std::uint64_t>();
        if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw ShapeError(std::string("Number for \"") + key + "\" does not fit.");
        return static_cast<std::int64_t>(count);
    }
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // A float counts when it has no fraction: 12.0 gives 12, while 12.5 fails. The bound lies
        // just under the int64 maximum of about 9.22e18, so the cast stays in range.
        if (std::trunc(number) == number && std::fabs(number) < 9.2e18) return static_cast<std::int64_t>(number);
    }
    throw ShapeError(std::string("Expected a whole number for \"") + key + "\".");
}

struct ResponseFunction {
    std::string name;
    // Kept undecoded, because an endpoint may send the arguments as JSON text or as a ready JSON
    // value.
    json arguments;
};

ResponseFunction readFunction(const json& value, const char* what) {
    const json& object = objectValue(value, what);
    const json& name = required(object, "name");
    if (!name.is_string()) throw ShapeError("Expected a string for \"name\".");
    return {name.get<std::string>(), required(object, "arguments")};
}

struct ResponseToolCall {
    std::optional<std::string> id;
    ResponseFunction function;
};

// One reply message after the shape checks but before any choice between its alternatives;
// normalizedToolCalls and normalizedText make those choices.
struct ResponseMessage {
    std::optional<AgentJSONValue> content;
    std::optional<std::string> reasoningContent;
    std::vector<ResponseToolCall> toolCalls;
    std::optional<ResponseFunction> functionCall;
};

ResponseMessage readMessage(const json& value) {
    const json& object = objectValue(value, "message");
    ResponseMessage message;
    // Content of any JSON kind is accepted here; normalizedText later uses strings and lists of
    // parts and ignores the rest.
    if (const json* content = member(object, "content")) message.content = AgentJSONValue::fromJSON(*content);
    message.reasoningContent = optionalString(object, "reasoning_content");
    if (const json* calls = member(object, "tool_calls")) {
        if (!calls->is_array()) throw ShapeError("Expected an array for \"tool_calls\".");
        for (const auto& call : *calls) {
            const json& callObject = objectValue(call, "tool_calls");
            // The id may be missing, but a call without a function, or a function without name or
            // arguments, fails the whole reply.
            message.toolCalls.push_back(
                {optionalString(callObject, "id"), readFunction(required(callObject, "function"), "function")});
        }
    }
    if (const json* legacy = member(object, "function_call")) message.functionCall = readFunction(*legacy, "function_call");
    return message;
}

// The call's arguments as the model wrote them, decoded from their JSON text and redacted again:
// the reply was redacted as it was read, but a credential written with escapes inside the
// arguments' text (its "s" as a six-character escape, say) appears only with this second
// decoding, in a value or a key.
void readArguments(const std::string& raw, const CredentialRedactor& redactor, AgentToolCall& toolCall) {
    // Text that is not JSON is reported against the tool, so the name must already be set in
    // toolCall. The reader's message is redacted because it can quote the input.
    json parsed;
    try {
        parsed = JSONText::read(raw);
    } catch (const std::exception& error) {
        throw AgentProviderError::invalidToolArguments(toolCall.name, redactor.redact(std::string_view(error.what())));
    }
    json clean = redactor.redact(parsed);
    // Equality means nothing was redacted, so the model's own text is kept exactly, spacing and
    // key order included.
    if (clean == parsed) {
        toolCall.rawArguments = raw;
    } else {
        // The text still holds the credential in its escaped form, so the decoder gets the clean
        // value written out instead; a repeated key, which that would hide, is refused here.
        try {
            // This second read serves only to raise the duplicate-key error; its value is dropped.
            JSONText::read(raw, JSONText::DuplicateKeys::refuse);
        } catch (const JSONText::DuplicateKeyError& error) {
            throw AgentProviderError::invalidToolArguments(toolCall.name,
                                                           "tool arguments repeat the key " + redactor.redact(std::string_view(error.key())));
        }
        toolCall.rawArguments = JSONText::write(clean);
    }
    // Both branches decode the redacted value, so arguments and rawArguments describe the same
    // data.
    toolCall.arguments = AgentJSONValue::fromJSON(clean);
}

// Turns the decoded calls into the neutral form in their given order. The older single
// function_call is used only when tool_calls is empty, so a reply that carries both does not yield
// the call twice. One bad call fails the whole list.
std::vector<AgentToolCall> normalizedToolCalls(const ResponseMessage& message, const CredentialRedactor& redactor) {
    std::vector<ResponseToolCall> calls = message.toolCalls;
    if (calls.empty() && message.functionCall) calls.push_back({std::string("legacy_function_call"), *message.functionCall});
    std::vector<AgentToolCall> result;
    result.reserve(calls.size());
    for (std::size_t n = 0; n < calls.size(); ++n) {
        const auto& call = calls[n];
        AgentToolCall toolCall;
        toolCall.name = ProviderText::trimmed(call.function.name);
        if (toolCall.name.empty()) throw AgentProviderError::invalidResponse("tool call has no function name");
        if (call.function.arguments.is_string()) {
            readArguments(call.function.arguments.get_ref<const std::string&>(), redactor, toolCall);
        } else {
            // A structured value was already redacted along with the body and has no inner text
            // left to decode, so it is converted and written out directly.
            toolCall.arguments = AgentJSONValue::fromJSON(call.function.arguments);
            toolCall.rawArguments = JSONText::write(call.function.arguments);
        }
        // An id that was sent is kept as it stands. A missing one is made from the position,
        // counted from 0, so the third call becomes "call_2".
        toolCall.id = call.id ? *call.id : "call_" + std::to_string(n);
        result.push_back(std::move(toolCall));
    }
    return result;
}

// Picks the first non-empty source: content, either joined from parts or as a plain string, then
// the reasoning text, then an empty string.
std::string normalizedText(const ResponseMessage& message) {
    if (message.content) {
        if (const auto* parts = message.content->get<AgentJSONValue::Array>()) {
            std::string joined;
            for (const auto& part : *parts) {
                const auto* object = part.get<AgentJSONValue::Object>();
                if (!object) continue;
                // Gives null both for a missing key and for a value that is not a string, so a
                // part with an unusable "text" falls back to "content". The parts {"text":"Hel"}
                // and {"content":"lo"} join to "Hello".
                const auto pick = [object](const char* key) -> const std::string* {
                    const auto found = object->find(key);
                    return found == object->end() ? nullptr : found->second.get<std::string>();
                };
                if (const auto* text = pick("text"))
                    joined += *text;
                else if (const auto* content = pick("content"))
                    joined += *content;
            }
            if (!joined.empty()) return joined;
        } else if (const auto* text = message.content->get<std::string>(); text && !text->empty()) {
            return *text;
        }
    }
    return message.reasoningContent.value_or("");
}

// Signed overflow is undefined in C++, so the checked builtin is used; the int64 maximum plus 1
// stays at the maximum.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
    return sum;
}

}  // namespace

// State shared by the provider and its running calls. It is held as const once built; the loader
// sits behind a pointer, so its non-const data() can still be called.
struct OpenAICompatibleChatProvider::Core {
    AgentProviderConfiguration configuration;
    std::unique_ptr<BoundedURLSessionDataLoader> loader;
    // Everything read from a reply, its errors included, passes through this first.
    CredentialRedactor redactor;

    // The reply as the caller sees it: no credential of the configuration in any of its texts.
    AgentChatResponse readResponse(const HttpResponse& response, const std::string& model) const {
        // Anything outside 200 to 299 is an error, redirects included, since the loader returns
        // those instead of following them.
        if (response.status < 200 || response.status > 299) {
            // Redacted before it is cut, so that no part of a credential survives at the cut.
            const std::string clean = redactor.redact(std::string_view(response.body));
            const std::string_view head = std::string_view(clean).substr(0, errorBodyBytes);
            // Decoding follows the cut because a cut by bytes can split a multi-byte character. If
            // nothing but blanks remains, the status's reason phrase stands in.
            std::string message = ProviderText::trimmed(ProviderText::decodingUTF8(head));
            if (message.empty()) message = httpReasonPhrase(response.status);
            throw AgentProviderError::http(response.status, std::move(message));
        }
        json body;
        std::vector<std::pair<ResponseMessage, std::optional<std::string>>> choices;
        AgentChatResponse result;
        std::optional<std::int64_t> prompt, completion, total;
        bool hasUsage = false;
        try {
            // The inner handler redacts the reader's message, and the outer one turns every shape
            // or decoding failure into invalidResponse. Later shape errors quote fixed key names,
            // not reply values.
            try {
                // A repeated key would let a tool call's arguments mean one thing to a check and
                // another to the decoder, which sees only the last.
                body = redactor.redact(JSONText::read(response.body, JSONText::DuplicateKeys::refuse));
            } catch (const std::exception& error) {
                // The reader's message quotes what it read last.
                throw ShapeError(redactor.redact(std::string_view(error.what())));
            }
            objectValue(body, "response");
            result.id = optionalString(body, "id");
            const auto reportedModel = optionalString(body, "model");
            // Falls back to the model that was asked for when the reply names none.
            result.model = reportedModel.value_or(model);
            const json& list = required(body, "choices");
            if (!list.is_array()) throw ShapeError("Expected an array for \"choices\".");
            // Every choice is decoded although only the first is used, so a malformed later choice
            // still fails the reply.
            for (const auto& choice : list) {
                const json& object = objectValue(choice, "choices");
                choices.emplace_back(readMessage(required(object, "message")), optionalString(object, "finish_reason"));
            }
            if (const json* usage = member(body, "usage")) {
                objectValue(*usage, "usage");
                // Set only when a usage object is present; otherwise the result keeps its zero
                // counts.
                hasUsage = true;
                prompt = optionalCount(*usage, "prompt_tokens");
                completion = optionalCount(*usage, "completion_tokens");
                total = optionalCount(*usage, "total_tokens");
            }
        } catch (const std::exception& error) {
            throw AgentProviderError::invalidResponse(error.what());
        }
        if (choices.empty()) throw AgentProviderError::invalidResponse("response contains no choices");
        const auto& [message, finishReason] = choices.front();
        // Stays outside the try above, whose handler would turn an invalidToolArguments error into
        // invalidResponse.
        result.toolCalls = normalizedToolCalls(message, redactor);
        result.text = normalizedText(message);
        result.finishReason = finishReason;
        if (hasUsage) {
            const auto nonNegative = [](std::int64_t value) { return value < 0 ? 0 : value; };
            const std::int64_t p = prompt.value_or(0);
            const std::int64_t c = completion.value_or(0);
            // A reported total wins even if it differs from the sum. With 12 prompt and 30
            // completion tokens and no total, the total is 42. Negative results are raised to 0.
            result.usage = {nonNegative(p), nonNegative(c), nonNegative(total ? *total : saturatingSum(p, c))};
        }
        return result;
    }
};

namespace {

// Uses the one configured time-out both as the silence limit and as the limit for the whole
// request, so 2.5 seconds sets each to 2,500,000,000 nanoseconds. The conversion does no range
// check of its own.
BoundedURLSessionConfiguration ownSession(double timeoutSeconds) {
    BoundedURLSessionConfiguration session;
    const auto timeout = std::chrono::duration_cast<Nanoseconds>(std::chrono::duration<double>(timeoutSeconds));
    session.requestTimeout = timeout;
    session.resourceTimeout = timeout;
    session.maxConnectionsPerHost = 2;
    return session;
}

}  // namespace

// Copies the configuration instead of moving it, because the same expression also reads its
// time-out and the order of argument evaluation is not fixed.
OpenAICompatibleChatProvider::OpenAICompatibleChatProvider(AgentProviderConfiguration configuration)
    : OpenAICompatibleChatProvider(configuration, ownSession(configuration.timeout)) {}

OpenAICompatibleChatProvider::OpenAICompatibleChatProvider(AgentProviderConfiguration configuration,
                                                           BoundedURLSessionConfiguration session) {
    auto core = std::make_shared<Core>();
    std::vector<std::string> credentials;
    if (configuration.apiKey) credentials.push_back(*configuration.apiKey);
    // Each extra header value counts as a credential, whatever its name. The list must be
    // collected before the configuration is moved into the core.
    for (const auto& [name, value] : configuration.additionalHeaders) credentials.push_back(value);
    core->redactor = CredentialRedactor(credentials);
    core->configuration = std::move(configuration);
    core->loader = std::make_unique<BoundedURLSessionDataLoader>(session);
    core_ = std::move(core);
}

const AgentProviderConfiguration& OpenAICompatibleChatProvider::configuration() const { return core_->configuration; }

// Builds the complete HTTP request from its arguments alone, without sending it. The chosen model
// is written to chosenModel, which may be null, only after every check has passed.
HttpRequest OpenAICompatibleChatProvider::chatRequest(const AgentProviderConfiguration& configuration,
                                                      const AgentChatRequest& request, std::string* chosenModel) {
    std::string model;
    // Checked first, so a bad base URL is reported ahead of a missing model or message.
    const std::string url = chatCompletionsURL(configuration.baseURL);
    // A blank model in the request leaves this empty after trimming, so the configured model takes
    // over.
    if (request.model) model = ProviderText::trimmed(*request.model);
    if (model.empty()) model = ProviderText::trimmed(configuration.model);
    if (model.empty()) throw AgentProviderError::invalidConfiguration("model is required");
    if (request.messages.empty()) throw AgentProviderError::invalidRequest("at least one message is required");

    const bool reasoning = isOpenAIReasoningModel(model);
    const bool openAIHost = isOpenAIHost(configuration.baseURL);
    AIReasoningEffort effort = configuration.reasoningEffort;
    // A configured "none" is left out for OpenAI hosts. The request's override is applied
    // afterwards and is not filtered, so an explicit "none" there is still sent.
    if (effort == AIReasoningEffort::none && openAIHost) effort = AIReasoningEffort::providerDefault;
    if (request.reasoningEffortOverride) effort = *request.reasoningEffortOverride;

    // Streaming is off because readResponse parses the reply as one JSON document.
    json body = {{"model", model}, {"stream", false}};
    json messages = json::array();
    for (const auto& message : request.messages) messages.push_back(requestMessage(message));
    body["messages"] = std::move(messages);
    if (!request.tools.empty()) {
        json tools = json::array();
        for (const auto& tool : request.tools)
            tools.push_back({{"type", "function"},
                             {"function",
                              {{"name", tool.name},
                               {"description", tool.description},
                               {"parameters", tool.inputSchema.toJSON()}}}});
        body["tools"] = std::move(tools);
        body["tool_choice"] = toolChoice(request.toolChoice);
    }
    // Reasoning models get no temperature, on whichever host they run.
    if (!reasoning) body["temperature"] = request.temperature;
    if (const auto value = AIReasoningEffortValues::requestValue(effort)) body["reasoning_effort"] = *value;
    // Either condition selects the newer field: "gpt-4o" on an OpenAI host and "o3" on a local
    // server both use max_completion_tokens, while another model on a local server uses
    // max_tokens.
    body[(openAIHost || reasoning) ? "max_completion_tokens" : "max_tokens"] = request.maxTokens;

    HttpRequest http;
    http.method = "POST";
    http.url = url;
    try {
        // Writing can fail on the data itself, such as a temperature that is not finite, so that
        // counts as an invalid request.
        http.body = JSONText::write(body);
    } catch (const JSONText::WriteError& error) {
        throw AgentProviderError::invalidRequest(error.what());
    }
    const auto timeout = std::chrono::duration_cast<Nanoseconds>(std::chrono::duration<double>(configuration.timeout));
    // A positive value here takes precedence over the loader's default silence limit.
    http.idleTimeout = timeout;
    http.setHeader("Content-Type", "application/json");
    http.setHeader("Accept", "application/json");
    for (const auto& [rawName, value] : configuration.additionalHeaders) {
        const std::string name = ProviderText::trimmed(rawName);
        // A line break would end the header early and start another. Such extra headers are
        // skipped without an error, as are blank names, whereas a bad API key below fails the
        // request.
        if (name.empty() || ProviderText::containsLineBreak(name) || ProviderText::containsLineBreak(value)) continue;
        http.setHeader(name, value);
    }
    if (configuration.apiKey) {
        const std::string key = ProviderText::trimmed(*configuration.apiKey);
        if (ProviderText::containsLineBreak(key))
            throw AgentProviderError::invalidConfiguration("API key contains an invalid newline");
        // A blank key sends no Authorization header, which suits endpoints that need none.
        if (!key.empty()) http.setHeader("Authorization", "Bearer " + key);
    }
    if (chosenModel) *chosenModel = model;
    return http;
}

Task<AgentChatResponse> OpenAICompatibleChatProvider::complete(AgentChatRequest request) {
    // Passes a shared reference to the core, so the task does not need this provider to stay
    // alive.
    return run(core_, std::move(request));
}

Task<AgentChatResponse> OpenAICompatibleChatProvider::run(std::shared_ptr<const Core> core, AgentChatRequest request) {
    // An already stopped caller ends here, before a request is built or sent.
    co_await checkCancellation();
    std::string model;
    HttpRequest http = chatRequest(core->configuration, request, &model);
    const std::uint64_t start = monotonicNow();
    HttpResponse response;
    // The failure is stored because co_await is not allowed inside a catch handler, and the stop
    // check below must be awaited before deciding what to throw.
    std::exception_ptr failure;
    try {
        response = co_await core->loader->data(std::move(http), maximumResponseBytes);
    } catch (...) {
        failure = std::current_exception();
    }
    const std::stop_token stop = co_await currentStopToken();
    // A stopped call ends as cancelled whatever the transport made of it, and drops a late reply.
    if (stop.stop_requested()) throw CancellationError();
    if (failure) {
        try {
            // Only the loader's own size and missing-response errors are translated; any other
            // exception leaves this try block as it was.
            std::rethrow_exception(failure);
        } catch (const BoundedURLSessionDataError& error) {
            throw AgentProviderError::invalidResponse(error.description());
        }
    }
    // Taken before the reply is decoded, so the latency covers the transfer and not the parsing.
    // The division turns nanoseconds into milliseconds: 1,500,000,000 gives 1500.
    const std::uint64_t end = monotonicNow();
    AgentChatResponse result = core->readResponse(response, model);
    result.latencyMilliseconds = static_cast<double>(end - start) / 1'000'000.0;
    co_return result;
}

// Accepts a bare host, a versioned base or the full endpoint and completes the path. An empty path
// or "/" gives "/v1/chat/completions", "/v1/" gives the same, "/api" gives
// "/api/v1/chat/completions", and a path that already ends in "/chat/completions" is kept.
std::string OpenAICompatibleChatProvider::chatCompletionsURL(std::string_view baseURL) {
    CurlURL url;
    const std::string text(baseURL);
    if (!url.handle || text.find('\0') != std::string::npos ||
        curl_url_set(url.handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        throw AgentProviderError::invalidConfiguration("base URL must be HTTP(S)");
    const auto scheme = url.get(CURLUPART_SCHEME);
    const auto host = url.get(CURLUPART_HOST);
    const std::string lowerScheme = scheme ? asciiLowercased(*scheme) : "";
    // The parse flag admits other schemes, so "ftp" and the like have to be turned away here.
    if ((lowerScheme != "http" && lowerScheme != "https") || !host || host->empty())
        throw AgentProviderError::invalidConfiguration("base URL must be HTTP(S)");

    std::string path = url.get(CURLUPART_PATH).value_or("");
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The loop above keeps a lone slash, which would otherwise give a path starting with "//v1".
    if (path == "/") path.clear();
    if (!path.ends_with("/chat/completions")) path += path.ends_with("/v1") ? "/chat/completions" : "/v1/chat/completions";

    std::optional<std::string> formed;
    // Only the path is replaced in the parsed handle, so the port and any query of the base URL
    // carry over.
    if (curl_url_set(url.handle, CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK) formed = url.get(CURLUPART_URL);
    if (!formed) throw AgentProviderError::invalidConfiguration("cannot form chat completions URL");
    return *formed;
}

bool OpenAICompatibleChatProvider::isOpenAIHost(std::string_view baseURL) {
    const auto host = hostOf(baseURL);
    if (!host) return false;
    const std::string name = asciiLowercased(*host);
    // The leading dot keeps out names that merely end alike: "eu.api.openai.com" matches,
    // "notopenai.com" does not. A base URL that cannot be parsed counts as another host.
    return name == "api.openai.com" || name.ends_with(".openai.com");
}

}  // namespace tessaray
