/*
 * Tests a provider by asking once for its model list. test() checks the profile, builds the
 * request with modelListRequest(), sends it through a shared loader and turns the answer into a
 * message, the model names, the latency and the HTTP status. Profile errors, transport errors and
 * refusals come back as unsuccessful results, not as exceptions. Text taken from the response body
 * goes through the redactor first, in errorMessage() as well as in modelIdentifiers().
 */
#include "AIProviderConnectionTester.h"

#include "BoundedURLSessionDataLoader.h"
#include "Support/JSONText.h"
#include "Platform/Text/GraphemeClusters.h"
#include "ProviderText.h"
#include "Support/Clock.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>

namespace tessaray {

namespace {

using nlohmann::json;

// Built on first use and then shared by all tests, so the limit of two connections per host holds
// across tests that run at the same time.
BoundedURLSessionDataLoader& sharedLoader() {
    static BoundedURLSessionDataLoader loader([] {
        BoundedURLSessionConfiguration session;
        session.maxConnectionsPerHost = 2;
        session.requestTimeout = std::chrono::seconds(15);
        session.resourceTimeout = std::chrono::seconds(20);
        return session;
    }());
    return loader;
}

// Trimming comes first so that surrounding space does not use up the limit of 240. Blank text
// gives no value, which spares the caller a message ending in a bare colon.
std::optional<std::string> bounded(std::string_view text) {
    const std::string trimmed = ProviderText::trimmed(text);
    if (trimmed.empty()) return std::nullopt;
    return GraphemeClusters::cut(trimmed, 240);
}

// The clock counts nanoseconds and the division drops the remainder: 1,999,999 ns is reported as 1
// ms.
std::int64_t millisecondsSince(std::uint64_t start) {
    return static_cast<std::int64_t>((monotonicNow() - start) / 1'000'000);
}

// Takes the whole list or nothing: a body that does not parse, a missing "data" array or a single
// entry without a text "id" gives an empty list.
std::vector<std::string> modelIdentifiers(const std::string& body, const CredentialRedactor& redactor) {
    std::vector<std::string> identifiers;
    try {
        const json list = redactor.redact(JSONText::read(body));
        const json& data = list.at("data");
        if (!data.is_array()) return {};
        std::vector<std::string> raw;
        for (const auto& model : data) {
            const json& id = model.at("id");
            if (!id.is_string()) return {};
            raw.push_back(id.get<std::string>());
        }
        std::set<std::string> seen;
        for (const auto& id : raw) {
            std::string trimmed = ProviderText::trimmed(id);
            // Keeps the first of equal names and the provider's order: "b", " a ", "a", "" becomes
            // "b", "a".
            if (trimmed.empty() || !seen.insert(trimmed).second) continue;
            identifiers.push_back(std::move(trimmed));
        }
    } catch (const std::exception&) {
        return {};
    }
    return identifiers;
}

}  // namespace

// For outcomes without an HTTP status. test() builds the result of a refused request itself, so
// that it can carry the status.
AIProviderConnectionTestResult AIProviderConnectionTestResult::failed(std::string message, std::int64_t latency) {
    return {false, std::move(message), {}, latency, std::nullopt};
}

// Looks for a text in "error.message", then in "error" itself, then in the top-level "message".
// {"error":{"code":5},"message":"No"} gives "No", but a blank "error.message" ends the search with
// no value.
std::optional<std::string> AIProviderConnectionTester::errorMessage(std::string_view body,
                                                                   const CredentialRedactor& redactor) {
    json value;
    try {
        // Redacted before the text is cut, so that no part of a credential survives at the cut.
        value = redactor.redact(JSONText::read(body));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    const auto error = value.find("error");
    if (error != value.end()) {
        if (error->is_object()) {
            const auto message = error->find("message");
            if (message != error->end() && message->is_string()) return bounded(message->get<std::string>());
        } else if (error->is_string()) {
            return bounded(error->get<std::string>());
        }
    }
    const auto message = value.find("message");
    if (message != value.end() && message->is_string()) return bounded(message->get<std::string>());
    return std::nullopt;
}

HttpRequest AIProviderConnectionTester::modelListRequest(const AIProviderProfile& profile,
                                                         const std::optional<std::string>& token) {
    HttpRequest request;
    request.method = "GET";
    request.url = profile.endpoint("models");
    // A profile's 60 seconds become 15 and 0.5 become 2, so a test neither gives up at once nor
    // waits as long as a real request may.
    const double seconds = std::clamp(profile.requestTimeoutSeconds, 2.0, 15.0);
    request.idleTimeout = std::chrono::duration_cast<Nanoseconds>(std::chrono::duration<double>(seconds));
    request.setHeader("Accept", "application/json");
    profile.applyAuthentication(token, request);
    return request;
}

// Both parameters are taken by value because the coroutine uses them after it has suspended, when
// the caller's own objects may be gone.
Task<AIProviderConnectionTestResult> AIProviderConnectionTester::test(AIProviderProfile profile,
                                                                      std::optional<std::string> token) {
    const AIProviderProfile sanitized = profile.sanitized();
    HttpRequest request;
    try {
        sanitized.validate();
        // Returns before a request is built, so nothing is sent for an adapter this test does not
        // know.
        if (sanitized.adapterIdentifier != "openai.chat-completions")
            co_return AIProviderConnectionTestResult::failed("No built-in connection test exists for adapter \u201C" +
                                                             sanitized.adapterIdentifier + "\u201D.");
        request = modelListRequest(sanitized, token);
    } catch (const AIProviderProfileError& error) {
        co_return AIProviderConnectionTestResult::failed(error.description());
    }

    // An endpoint may echo the request's headers in what it answers.
    const CredentialRedactor redactor(token ? std::vector<std::string>{*token} : std::vector<std::string>{});
    const std::uint64_t start = monotonicNow();
    HttpResponse response;
    // Kept for later because co_await is not allowed inside a catch handler, and the stop token
    // has to be awaited before the failure can be judged.
    std::exception_ptr failure;
    try {
        response = co_await sharedLoader().data(std::move(request), maximumResponseBytes);
    } catch (...) {
        failure = std::current_exception();
    }
    // Read before the next co_await, so that only the request is measured.
    const std::int64_t latency = millisecondsSince(start);
    const std::stop_token stop = co_await currentStopToken();
    if (failure) {
        // A requested stop outranks the stored error, since a cancelled request may also end in an
        // ordinary transport error.
        if (stop.stop_requested()) co_return AIProviderConnectionTestResult::failed("Connection test cancelled.");
        try {
            // Thrown again only to sort it by type; the cancellation handler stands first so that
            // the general one cannot take its place.
            std::rethrow_exception(failure);
        } catch (const CancellationError&) {
            co_return AIProviderConnectionTestResult::failed("Connection test cancelled.");
        } catch (const std::exception& error) {
            co_return AIProviderConnectionTestResult::failed(error.what(), latency);
        }
    }

    // A 401 whose body says "bad key" reads "Authentication was rejected: bad key"; a 500 without
    // a readable text reads "Provider returned HTTP 500".
    if (response.status < 200 || response.status > 299) {
        std::string message = response.status == 401 || response.status == 403
                                  ? std::string("Authentication was rejected")
                                  : "Provider returned HTTP " + std::to_string(response.status);
        if (const auto detail = errorMessage(response.body, redactor)) message += ": " + *detail;
        co_return AIProviderConnectionTestResult{false, std::move(message), {}, latency, response.status};
    }
    // From here on the test has succeeded: an empty list changes the message but not the outcome.
    auto models = modelIdentifiers(response.body, redactor);
    // One model in 42 ms reads "connected; 1 model available in 42 ms".
    std::string message = models.empty() ? std::string("connected; no models were reported")
                                         : "connected; " + std::to_string(models.size()) + " model" +
                                               (models.size() == 1 ? "" : "s") + " available";
    message += " in " + std::to_string(latency) + " ms";
    co_return AIProviderConnectionTestResult{true, std::move(message), std::move(models), latency, response.status};
}

}  // namespace tessaray
