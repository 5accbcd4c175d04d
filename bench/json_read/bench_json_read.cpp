// Reading the worst bodies an outside client can send, each against nlohmann's plain parser on
// the same bytes (the reference: it neither bounds depth nor looks for repeated keys).
//
//   bench_json_read [--rounds N]
//
// Bodies: 1 MiB of empty objects in one array, 1 MiB of arrays nested to the depth bound, 1 MiB of
// one-key objects read with repeated keys refused, and a chat reply whose one tool call carries
// 40 000 actions (1.7 MB, under the provider's 2 MiB cap): the reply, then the call's arguments,
// as the provider reads them, and the redaction of the reply.
//
// The engine's body reader (its own code: the engine shares none with the application) on one
// object of distinct keys at the control API's 64 KiB bound (goal at most 10 ms; nlohmann's own
// ordered parser beside it, which it replaced) and at 1 MiB, against Support's reader on the same
// 1 MiB (goal: no slower).

#include "BenchMachine.h"
#include "BenchSupport.h"
#include "Support/JSONText.h"
#ifdef BENCH_WITH_ENGINE
#include "ordered_json_reader.h"
#endif
#ifdef BENCH_WITH_PROVIDERS
#include "TessarayApp/Providers/CredentialRedactor.h"
#endif

#include <cstdlib>
#include <cstring>
#include <string>

using namespace tessaray;
using tessaray::bench::number;
using tessaray::bench::say;

namespace {

constexpr std::size_t mebibyte = 1024 * 1024;

std::string emptyObjects() {
    std::string text = "[{}";
    while (text.size() + 4 < mebibyte) text += ",{}";
    return text + "]";
}

std::string nestedArrays() {
    const std::string one = std::string(JSONText::maxDepth - 1, '[') + std::string(JSONText::maxDepth - 1, ']');
    std::string text = "[" + one;
    while (text.size() + one.size() + 2 < mebibyte) text += "," + one;
    return text + "]";
}

std::string keyedObjects() {
    std::string text = "[{\"a\":1}";
    while (text.size() + 10 < mebibyte) text += ",{\"a\":1}";
    return text + "]";
}

// One tool call whose arguments hold `actions` actions: read once as the reply, and again as the
// call's arguments, which the reply carries as a JSON string.
std::string chatArguments(int actions) {
    std::string text = R"({"actions":[)";
    for (int n = 0; n < actions; ++n) {
        if (n > 0) text += ',';
        text += R"({"type":"tap","x":0.5,"y":0.5})";
    }
    return text + "]}";
}

std::string chatReply(const std::string& arguments) {
    std::string escaped;
    for (const char c : arguments) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return R"({"id":"chatcmpl-1","model":"m","choices":[{"finish_reason":"tool_calls","message":{"role":"assistant",)"
           R"("tool_calls":[{"id":"call_0","type":"function","function":{"name":"act","arguments":")" +
           escaped + R"("}}]}}]})";
}

void report(const char* name, const std::string& text, int rounds, JSONText::DuplicateKeys duplicates) {
    const double ours = bench::medianMs(rounds, [&] { (void)JSONText::read(text, duplicates); });
    const double plain = bench::medianMs(rounds, [&] {
        const auto value = nlohmann::json::parse(text);
        (void)value;
    });
    say(std::string(name) + ": " + number(static_cast<double>(text.size()) / 1024.0) + " KiB, read " + number(ours) +
        " ms, plain parser " + number(plain) + " ms, ratio " + bench::twoDecimals(ours / plain));
}

#ifdef BENCH_WITH_ENGINE
std::string distinctKeys(std::size_t bytes) {
    std::string text = "{";
    for (int n = 0; text.size() + 24 < bytes; ++n) text += (n ? ",\"key" : "\"key") + std::to_string(n) + "\":" + std::to_string(n);
    return text + "}";
}

void engineBodies(int rounds) {
    constexpr int engineDepthLimit = 64;
    const std::string bound = distinctKeys(64 * 1024);
    const double atBound = bench::medianMs(rounds, [&] { (void)tessaray_engine::readOrderedJson(bound, engineDepthLimit); });
    const double ordered = bench::medianMs(rounds, [&] { (void)nlohmann::ordered_json::parse(bound); });
    say("engine body reader, distinct keys: 64.0 KiB in " + number(atBound) + " ms (goal at most 10.0); nlohmann's ordered parser " +
        number(ordered) + " ms");
    const std::string large = distinctKeys(mebibyte);
    const double engine = bench::medianMs(rounds, [&] { (void)tessaray_engine::readOrderedJson(large, engineDepthLimit); });
    const double support = bench::medianMs(rounds, [&] { (void)JSONText::read(large, JSONText::DuplicateKeys::lastWins); });
    say("engine body reader, distinct keys: " + number(static_cast<double>(large.size()) / 1024.0) + " KiB in " +
        number(engine) + " ms, Support's reader " + number(support) + " ms, ratio " + bench::twoDecimals(engine / support) +
        " (goal at most 1.00)");
}
#endif

}  // namespace

int main(int argc, char** argv) {
    tessaray::bench::sayMachine();
    int rounds = 5;
    for (int n = 1; n + 1 < argc; ++n)
        if (std::strcmp(argv[n], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[n + 1]));

    report("empty objects", emptyObjects(), rounds, JSONText::DuplicateKeys::lastWins);
    report("arrays nested to the bound", nestedArrays(), rounds, JSONText::DuplicateKeys::lastWins);
    report("one-key objects, repeats refused", keyedObjects(), rounds, JSONText::DuplicateKeys::refuse);
    const std::string arguments = chatArguments(40000);
    const std::string reply = chatReply(arguments);
    report("chat reply of 40000 actions", reply, rounds, JSONText::DuplicateKeys::refuse);
    report("its tool call's arguments", arguments, rounds, JSONText::DuplicateKeys::refuse);
#ifdef BENCH_WITH_ENGINE
    engineBodies(rounds);
#endif
#ifdef BENCH_WITH_PROVIDERS
    const CredentialRedactor redactor({"sk-bench-credential-0123456789"});
    const nlohmann::json parsed = JSONText::read(reply, JSONText::DuplicateKeys::refuse);
    const double redact = bench::medianMs(rounds, [&] { (void)redactor.redact(parsed); });
    say("chat reply of 40000 actions, redacted: " + number(redact) + " ms");
#endif
    return 0;
}
