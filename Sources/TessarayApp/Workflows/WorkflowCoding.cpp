#include "WorkflowCoding.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tessaray::WorkflowCoding {

namespace {

// A workflow file is three levels deep; anything far deeper is not one, and is refused before it
// costs memory.
constexpr int maxDepth = 16;

void appendString(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += escape;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void appendNumber(std::string& out, double value) {
    if (!std::isfinite(value)) throw WorkflowEncodingError("A workflow number is not finite.");
    // The shortest form that reads back as the same double; a whole value has no fraction.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
}

// Members of one object, written in the order they are added.
class ObjectWriter {
public:
    ObjectWriter(std::string& out, int level) : out_(out), level_(level) { out_ += "{"; }
    std::string& member(std::string_view key) {
        out_ += first_ ? "\n" : ",\n";
        first_ = false;
        indent(level_ + 1);
        appendString(out_, key);
        out_ += " : ";
        return out_;
    }
    void close() {
        if (!first_) {
            out_ += "\n";
            indent(level_);
        }
        out_ += "}";
    }
    void indent(int level) { out_.append(static_cast<std::size_t>(level) * 2, ' '); }

private:
    std::string& out_;
    int level_;
    bool first_ = true;
};

void appendStep(std::string& out, const WorkflowStep& step, int level) {
    ObjectWriter object(out, level);
    appendString(object.member("kind"), WorkflowStep::rawValue(step.kind));
    if (step.mods) object.member("mods") += std::to_string(*step.mods);
    if (step.ms) object.member("ms") += std::to_string(*step.ms);
    if (step.name) appendString(object.member("name"), *step.name);
    if (step.text) appendString(object.member("text"), *step.text);
    if (step.usage) object.member("usage") += std::to_string(*step.usage);
    if (step.x) appendNumber(object.member("x"), *step.x);
    if (step.x1) appendNumber(object.member("x1"), *step.x1);
    if (step.y) appendNumber(object.member("y"), *step.y);
    if (step.y1) appendNumber(object.member("y1"), *step.y1);
    object.close();
}

[[noreturn]] void fail(const std::string& what) { throw WorkflowDecodingError("The workflow file is not valid: " + what); }

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

const nlohmann::json& required(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    if (!value) fail(std::string("missing \"") + key + "\"");
    return *value;
}

std::int64_t integerValue(const nlohmann::json& value, const char* key) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(unsignedValue);
    } else if (value.is_number_float()) {
        const double number = value.get<double>();
        // [-2^63, 2^63): both bounds are exact doubles.
        if (std::isfinite(number) && number == std::trunc(number) && number >= -9223372036854775808.0 &&
            number < 9223372036854775808.0)
            return static_cast<std::int64_t>(number);
    }
    fail(std::string("\"") + key + "\" is not a whole number in range");
}

std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    if (!value) return std::nullopt;
    return integerValue(*value, key);
}

std::optional<double> optionalNumber(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_number()) fail(std::string("\"") + key + "\" is not a number");
    return value->get<double>();
}

std::string stringValue(const nlohmann::json& value, const char* key) {
    if (!value.is_string()) fail(std::string("\"") + key + "\" is not a string");
    return value.get<std::string>();
}

std::optional<std::string> optionalString(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    if (!value) return std::nullopt;
    return stringValue(*value, key);
}

WorkflowStep decodeStep(const nlohmann::json& object) {
    if (!object.is_object()) fail("a step is not an object");
    WorkflowStep step;
    const auto kind = WorkflowStep::kindFromRaw(stringValue(required(object, "kind"), "kind"));
    if (!kind) fail("unknown step kind");
    step.kind = *kind;
    step.mods = optionalInteger(object, "mods");
    step.ms = optionalInteger(object, "ms");
    step.name = optionalString(object, "name");
    step.text = optionalString(object, "text");
    step.usage = optionalInteger(object, "usage");
    step.x = optionalNumber(object, "x");
    step.x1 = optionalNumber(object, "x1");
    step.y = optionalNumber(object, "y");
    step.y1 = optionalNumber(object, "y1");
    return step;
}

}  // namespace

std::string encode(const Workflow& workflow) {
    std::string out;
    ObjectWriter object(out, 0);
    appendString(object.member("createdAt"), workflow.createdAt);
    if (workflow.latencyP95Ms) object.member("latencyP95Ms") += std::to_string(*workflow.latencyP95Ms);
    appendString(object.member("name"), workflow.name);
    std::string& steps = object.member("steps");
    steps += "[";
    for (std::size_t index = 0; index < workflow.steps.size(); ++index) {
        steps += index == 0 ? "\n" : ",\n";
        object.indent(2);
        appendStep(steps, workflow.steps[index], 2);
    }
    if (!workflow.steps.empty()) {
        steps += "\n";
        object.indent(1);
    }
    steps += "]";
    object.member("version") += std::to_string(workflow.version);
    object.close();
    return out;
}

Workflow decode(std::string_view bytes) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(bytes.begin(), bytes.end(),
                                         [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
                                             if (depth > maxDepth) fail("nested too deeply");
                                             return true;
                                         });
    } catch (const nlohmann::json::exception& error) {
        fail(error.what());
    }
    if (!document.is_object()) fail("the top level is not an object");
    Workflow workflow;
    workflow.createdAt = stringValue(required(document, "createdAt"), "createdAt");
    workflow.latencyP95Ms = optionalInteger(document, "latencyP95Ms");
    workflow.name = stringValue(required(document, "name"), "name");
    const auto& steps = required(document, "steps");
    if (!steps.is_array()) fail("\"steps\" is not an array");
    workflow.steps.reserve(steps.size());
    for (const auto& step : steps) workflow.steps.push_back(decodeStep(step));
    workflow.version = integerValue(required(document, "version"), "version");
    return workflow;
}

}  // namespace tessaray::WorkflowCoding
