/*
 * Turns a model's tool call into an AgentPhoneDecision, or throws at the first rule it breaks.
 * decode checks the tool name and the raw JSON text, then the shape of the arguments, then how
 * done and actions fit together, and only then passes each element to decodeAction. That function
 * picks a branch by op, and each branch calls requireKeys before reading its members; several
 * later lookups use the pointer without a test and depend on that order. No state is kept between
 * calls: the limits come in as a parameter and errors leave through reject.
 */
#include "TessarayApp/Agent/AgentPhoneActionDecoder.h"

#include "Platform/Text/GraphemeClusters.h"
#include "Support/JSONText.h"
#include "Support/TextTrim.h"
#include "TessarayApp/Agent/AgentNumberText.h"
#include "TessarayApp/Agent/AgentUnicodeText.h"

#include <cmath>

namespace tessaray::AgentPhoneActionDecoder {

namespace {

// The checkpoint limit is spelled out again in decode's message and the swipe minimum in
// decodeAction's, so a change here must be repeated there.
constexpr std::size_t maximumCheckpointCharacters = 256;
constexpr std::size_t maximumSummaryCharacters = 512;
constexpr std::int64_t minimumSwipeMilliseconds = 120;
constexpr std::int64_t defaultSwipeMilliseconds = 280;

// Being noreturn, it lets callers use a pointer right after the test that rejects null, and lets
// decodeAction end without a return.
[[noreturn]] void reject(std::string detail) { throw AgentPhoneActionValidationError::invalid(std::move(detail)); }

std::string number(std::int64_t value) { return AgentNumberText::integer(value); }

std::string actionPrefix(std::size_t index) { return "action " + number(static_cast<std::int64_t>(index)); }

const AgentJSONValue* member(const AgentJSONValue::Object& members, const std::string& key) {
    const auto found = members.find(key);
    return found == members.end() ? nullptr : &found->second;
}

// More characters than `limit`; a negative limit admits nothing.
bool exceeds(std::string_view text, std::int64_t limit) {
    return limit < 0 || GraphemeClusters::count(text) > static_cast<std::uint64_t>(limit);
}

AgentPhoneAction decodeText(const AgentJSONValue::Object& members, const std::string& prefix, const AgentRunLimits& limits) {
    const AgentJSONValue* value = nullptr;
    // The first name present wins, even when its value has the wrong type: with text=5 and
    // content="a" the call is refused and content is not tried.
    for (const char* alias : {"text", "text_content", "content"}) {
        if ((value = member(members, alias))) break;
    }
    const auto* text = value ? value->get<std::string>() : nullptr;
    if (!text || text->empty()) reject(prefix + "text must be a non-empty string");
    if (exceeds(*text, limits.maxTextCharacters))
        reject(prefix + "text exceeds " + number(limits.maxTextCharacters) + " characters");
    if (AgentUnicodeText::containsControlCharacter(*text, "\t\n"))
        reject(prefix + "text contains unsupported control characters");
    return AgentPhoneAction::type(*text);
}

AgentPhoneAction decodeAppName(const AgentJSONValue::Object& members, const std::string& prefix,
                               const AgentRunLimits& limits) {
    // member returns null for an absent key, so requireKeys must have demanded name before this
    // call; decodeButton relies on the same.
    const auto* name = member(members, "name")->get<std::string>();
    if (!name) reject(prefix + "name must be a string");
    const std::string trimmed(trimWhitespaceAndNewlines(*name));
    if (trimmed.empty()) reject(prefix + "app name must not be empty");
    if (exceeds(trimmed, limits.maxAppNameCharacters))
        reject(prefix + "app name exceeds " + number(limits.maxAppNameCharacters) + " characters");
    if (AgentUnicodeText::containsControlCharacter(trimmed, ""))
        reject(prefix + "app name contains unsupported control characters");
    return AgentPhoneAction::openApp(trimmed);
}

AgentPhoneAction decodeButton(const AgentJSONValue::Object& members, const std::string& prefix,
                              const AgentRunLimits& limits) {
    const auto* name = member(members, "name")->get<std::string>();
    if (!name) reject(prefix + "name must be a string");
    // Trimming and lower-casing come before the lookup, so " Home " matches an allowed home. The
    // set must hold lower-case names to match at all, and the action carries the normalised form
    // while the message quotes the original.
    std::string normalised = AgentUnicodeText::lowercased(trimWhitespaceAndNewlines(*name));
    if (!limits.allowedButtons.contains(normalised)) reject(prefix + "button " + *name + " is not allowed");
    return AgentPhoneAction::button(std::move(normalised));
}

}  // namespace

// Missing keys are reported before unknown ones. Callers rely on a normal return to mean that each
// required key exists; its type is still unchecked.
void requireKeys(const AgentJSONValue::Object& members, const std::set<std::string>& required,
                 const std::set<std::string>& allowed, const std::string& context) {
    // Both sets and the object's keys are ordered by byte value, so the first hit is the
    // alphabetically first key.
    for (const std::string& key : required)
        if (!members.contains(key)) reject(context + " is missing " + key);
    for (const auto& [key, value] : members)
        if (!allowed.contains(key)) reject(context + " contains unknown property " + key);
}

double coordinate(const AgentJSONValue* value, const std::string& name, std::size_t index) {
    const std::string prefix = actionPrefix(index) + ": ";
    const double* number = value ? value->get<double>() : nullptr;
    // The finite test has to precede the range test: both comparisons are false for NaN, which
    // would then pass as a coordinate.
    if (!number || !std::isfinite(*number)) reject(prefix + name + " must be a finite number");
    if (*number < 0 || *number > 1) reject(prefix + name + " must be between 0 and 1");
    return *number;
}

// Numbers arrive as doubles, so 280 and 280.0 are the same and pass, while 280.5 and the string
// "280" are refused. The range is checked before the cast because converting a double outside
// int64_t is undefined behaviour.
std::int64_t integer(const AgentJSONValue* value, const std::string& name, std::size_t index) {
    const double* number = value ? value->get<double>() : nullptr;
    // 2^63 itself is a double, INT64_MAX is not: its conversion rounds up to 2^63.
    if (!number || !std::isfinite(*number) || *number != std::round(*number) || *number < -9223372036854775808.0 ||
        !(*number < 9223372036854775808.0))
        reject(actionPrefix(index) + ": " + name + " must be an integer");
    return static_cast<std::int64_t>(*number);
}

// decode counts index from 0, so the first action is called action 0 in messages. op is matched
// exactly: Tap or a padded name falls through to the final reject.
AgentPhoneAction decodeAction(const AgentJSONValue& element, std::size_t index, const AgentRunLimits& limits) {
    const std::string context = actionPrefix(index);
    const std::string prefix = context + ": ";
    const auto* members = element.get<AgentJSONValue::Object>();
    if (!members) reject(prefix + "must be an object");
    const AgentJSONValue* opValue = member(*members, "op");
    const auto* op = opValue ? opValue->get<std::string>() : nullptr;
    if (!op) reject(prefix + "op must be a string");

    if (*op == "tap") {
        requireKeys(*members, {"op", "x", "y"}, {"op", "x", "y"}, context);
        const double x = coordinate(member(*members, "x"), "x", index);
        const double y = coordinate(member(*members, "y"), "y", index);
        return AgentPhoneAction::tap(x, y);
    }
    if (*op == "swipe") {
        requireKeys(*members, {"op", "x", "y", "x1", "y1"}, {"op", "x", "y", "x1", "y1", "duration_ms"}, context);
        const AgentJSONValue* durationValue = member(*members, "duration_ms");
        // The default passes through the same range check: with a maximum of 250, a swipe without
        // duration_ms is refused because 280 exceeds it.
        const std::int64_t duration =
            durationValue ? integer(durationValue, "duration_ms", index) : defaultSwipeMilliseconds;
        if (duration < minimumSwipeMilliseconds || duration > limits.maxSwipeMilliseconds)
            reject(prefix + "duration_ms must be between 120 and " + number(limits.maxSwipeMilliseconds));
        const double x = coordinate(member(*members, "x"), "x", index);
        const double y = coordinate(member(*members, "y"), "y", index);
        const double x1 = coordinate(member(*members, "x1"), "x1", index);
        const double y1 = coordinate(member(*members, "y1"), "y1", index);
        return AgentPhoneAction::swipe(x, y, x1, y1, duration);
    }
    if (*op == "type") {
        // The text key is not listed as required because three names are accepted for it;
        // decodeText reports it when none is there.
        requireKeys(*members, {"op"}, {"op", "text", "text_content", "content"}, context);
        return decodeText(*members, prefix, limits);
    }
    if (*op == "open" || *op == "open_app") {
        requireKeys(*members, {"op", "name"}, {"op", "name"}, context);
        return decodeAppName(*members, prefix, limits);
    }
    if (*op == "button") {
        requireKeys(*members, {"op", "name"}, {"op", "name"}, context);
        return decodeButton(*members, prefix, limits);
    }
    if (*op == "wait") {
        requireKeys(*members, {"op", "ms"}, {"op", "ms"}, context);
        const std::int64_t milliseconds = integer(member(*members, "ms"), "ms", index);
        if (milliseconds < 0 || milliseconds > limits.maxWaitMilliseconds)
            reject(prefix + "ms must be between 0 and " + number(limits.maxWaitMilliseconds));
        return AgentPhoneAction::wait(milliseconds);
    }
    reject(prefix + "unsupported op " + *op);
}

AgentPhoneDecision decode(const AgentToolCall& call, const AgentRunLimits& limits) {
    if (call.name != phoneToolName) reject("unexpected tool " + call.name);
    // The parsed arguments kept the last of a repeated key ("op":"wait","op":"tap" became a
    // tap): the text as the model sent it is read again, refusing any repeat.
    try {
        // The result is thrown away, as only the checks matter here; the values used below come
        // from call.arguments. An empty raw text skips the check.
        if (!call.rawArguments.empty()) JSONText::read(call.rawArguments, JSONText::DuplicateKeys::refuse);
    } catch (const JSONText::DuplicateKeyError& error) {
        reject("tool arguments repeat the key " + error.key());
    } catch (const JSONText::ReadError&) {
        reject("tool arguments are not valid JSON");
    }
    const auto* arguments = call.arguments.get<AgentJSONValue::Object>();
    if (!arguments) reject("tool arguments must be an object");
    requireKeys(*arguments, {"actions", "done", "checkpoint"}, {"actions", "done", "checkpoint", "summary"},
                "tool arguments");

    // requireKeys has established that the key exists, so a null here means a value of another
    // type; done and checkpoint are read the same way.
    const auto* elements = member(*arguments, "actions")->get<AgentJSONValue::Array>();
    if (!elements) reject("actions must be an array");
    // The sign test keeps a negative limit from turning into a huge unsigned one that would admit
    // any number of actions.
    if (limits.maxActionsPerStep < 0 || elements->size() > static_cast<std::uint64_t>(limits.maxActionsPerStep))
        reject("at most " + number(limits.maxActionsPerStep) + " actions are allowed per step");

    const bool* done = member(*arguments, "done")->get<bool>();
    if (!done) reject("done must be a boolean");

    const auto* rawCheckpoint = member(*arguments, "checkpoint")->get<std::string>();
    if (!rawCheckpoint) reject("checkpoint must be a string");
    const std::string checkpoint(trimWhitespaceAndNewlines(*rawCheckpoint));
    if (checkpoint.empty()) reject("checkpoint must describe visible success evidence or the expected next screen");
    if (GraphemeClusters::count(checkpoint) > maximumCheckpointCharacters) reject("checkpoint exceeds 256 characters");
    if (AgentUnicodeText::containsControlCharacter(checkpoint, "\t\n"))
        reject("checkpoint contains unsupported control characters");

    std::optional<std::string> summary;
    if (const AgentJSONValue* summaryValue = member(*arguments, "summary")) {
        const auto* text = summaryValue->get<std::string>();
        if (!text) reject("summary must be a string");
        // An overlong summary is shortened, not refused, unlike the checkpoint.
        summary = GraphemeClusters::cut(*text, maximumSummaryCharacters);
    }

    // Both cross-checks run before the actions are decoded, so a finished reply with a malformed
    // action is refused for having actions at all.
    if (*done && !elements->empty()) reject("a completed decision cannot also contain actions");
    if (!*done && elements->empty()) reject("a non-completed decision must contain an action");

    std::vector<AgentPhoneAction> actions;
    actions.reserve(elements->size());
    for (std::size_t index = 0; index < elements->size(); ++index)
        actions.push_back(decodeAction((*elements)[index], index, limits));
    // Looks at every action but the last: tap then open_app passes, open_app then tap does not.
    // Writing index + 1 < size() avoids size() - 1, which would wrap around for the empty list of
    // a completed decision.
    for (std::size_t index = 0; index + 1 < actions.size(); ++index) {
        if (actions[index].as<AgentPhoneAction::OpenApp>())
            reject("open_app must end its micro-plan so the launched screen is observed before any further action");
    }
    return AgentPhoneDecision{std::move(actions), *done, checkpoint, std::move(summary)};
}

}  // namespace tessaray::AgentPhoneActionDecoder
