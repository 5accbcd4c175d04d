/*
 * Writes a workflow as JSON text by hand and reads it back through nlohmann's event parser.
 * Encoding appends everything to one string: ObjectWriter places braces, separators and keys, and
 * the append functions add the value after each key. Decoding has two stages:
 * WorkflowDocumentReader builds the document while it bounds the nesting and turns whole-valued
 * fractions into integers, then typed getters take out each member. Violations end in fail(), so
 * the caller gets a WorkflowDecodingError and never a half-filled workflow.
 */
#include "WorkflowCoding.h"

#include "Support/UTF8.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace tessaray::WorkflowCoding {

namespace {

// A workflow file is three levels deep; anything far deeper is not one, and is refused before it
// costs memory.
constexpr int maxDepth = 16;

void appendString(std::string& out, std::string_view text) {
    // The reader refuses such a file, so it is never written.
    if (!isValidUTF8(text)) throw WorkflowEncodingError("A workflow text is not valid UTF-8.");
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        default:
            // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass as a
            // control character without the cast.
            if (static_cast<unsigned char>(c) < 0x20) {
                // The escape is six characters and a terminating NUL, so 7 of the 8 bytes are
                // used.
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
    // No terminating NUL is written, so the end comes from result.ptr. The shortest form of a
    // double takes far fewer than 64 characters, so the conversion cannot run out of room. 0.5
    // gives 0.5 and 1.0 gives 1, whatever the locale.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
}

// Members of one object, written in the order they are added.
class ObjectWriter {
public:
    ObjectWriter(std::string& out, int level) : out_(out), level_(level) { out_ += "{"; }
    // Returns the whole output, not a separate buffer: the caller must append exactly one value to
    // it before the next member() or close().
    std::string& member(std::string_view key) {
        out_ += first_ ? "\n" : ",\n";
        first_ = false;
        indent(level_ + 1);
        appendString(out_, key);
        out_ += " : ";
        return out_;
    }
    // Must be called explicitly, as there is no destructor to write the brace. An object without
    // members closes on the same line.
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

// Keys are in alphabetical order, as they are in encode(). The level is that of the step's own
// braces; its members stand one level deeper.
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

// Being noreturn, it lets a function such as integerValue() end in a call to it without returning
// a value.
[[noreturn]] void fail(const std::string& what) { throw WorkflowDecodingError("The workflow file is not valid: " + what); }

// An explicit null counts as absent, so an optional field may be null, while required() reports a
// null member as missing. The pointer leads into the document and is valid only as long as that
// lives.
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

// A number written as a fraction or with an exponent holds a signed 64-bit integer when, read
// exactly from its digits, it is a whole number within the range: 10.0 and 1e2 do, while
// -9223372036854775809 and 1.0000000000000001 do not, though their nearest doubles would.
std::optional<std::int64_t> exactInteger(std::string_view lexeme) {
    const bool negative = lexeme.starts_with('-');
    if (negative) lexeme.remove_prefix(1);
    // Digits from both sides of the point are joined, and point records where it falls. 12.50e1
    // gives digits 1250 and point 2, which the exponent moves to 3; once the trailing zero is
    // dropped, 125 with point 3 has nothing after the point and is whole.
    std::string digits;
    std::size_t index = 0;
    for (; index < lexeme.size() && lexeme[index] >= '0' && lexeme[index] <= '9'; ++index) digits += lexeme[index];
    // Where the decimal point stands among the digits.
    auto point = static_cast<std::int64_t>(digits.size());
    if (index < lexeme.size() && lexeme[index] == '.')
        for (++index; index < lexeme.size() && lexeme[index] >= '0' && lexeme[index] <= '9'; ++index)
            digits += lexeme[index];
    if (index < lexeme.size() && (lexeme[index] == 'e' || lexeme[index] == 'E')) {
        ++index;
        const bool negativeExponent = index < lexeme.size() && lexeme[index] == '-';
        if (index < lexeme.size() && (lexeme[index] == '-' || lexeme[index] == '+')) ++index;
        // Beyond this any digit lies far outside the range, or far below 1.
        constexpr std::int64_t exponentCap = 100'000;
        // Capped after every digit, so the sum cannot overflow however long the exponent is.
        std::int64_t exponent = 0;
        for (; index < lexeme.size() && lexeme[index] >= '0' && lexeme[index] <= '9'; ++index)
            exponent = std::min(exponent * 10 + (lexeme[index] - '0'), exponentCap);
        point += negativeExponent ? -exponent : exponent;
    }
    const std::size_t first = digits.find_first_not_of('0');
    // Zero in any spelling, such as 0.0 or 0e5, ends here; -0.0 loses its sign.
    if (first == std::string::npos) return 0;
    // Leading zeros go and the point moves with them: 0.05e2 has digits 005 and point 3, which
    // become 5 and point 1, so the value is 5.
    point -= static_cast<std::int64_t>(first);
    digits.erase(0, first);
    digits.erase(digits.find_last_not_of('0') + 1);
    const auto significant = static_cast<std::int64_t>(digits.size());
    // A digit after the point, or more digits than the range has (19 digits fit 64 unsigned bits).
    if (point < significant || point > 19) return std::nullopt;
    // Places past the last significant digit are filled with zeros: 1e2 has the digit 1 and point
    // 3, which gives 100.
    std::uint64_t magnitude = 0;
    for (std::int64_t position = 0; position < point; ++position)
        magnitude = magnitude * 10 + (position < significant ? static_cast<unsigned>(digits[position] - '0') : 0);
    constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
    if (!negative) {
        if (magnitude > largest) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    // The negative side reaches one further than the positive. That one magnitude, 2^63, has no
    // positive signed counterpart to negate, so the minimum is returned directly.
    if (magnitude > largest + 1) return std::nullopt;
    return magnitude == largest + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

// The document as nlohmann builds it, with two changes: nesting is bounded, and a fraction or
// exponent form that holds an exact 64-bit integer is kept as that integer, so that every number
// still held as a double is not one.
class WorkflowDocumentReader : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

public:
    using Base::Base;

    // These methods hide the base's rather than override them; they are called because sax_parse
    // is a template on the reader's own type. Integers too large for 64 bits also arrive here,
    // stay doubles, and are refused later if the member must be an integer.
    bool number_float(double value, const std::string& lexeme) {
        if (const auto whole = exactInteger(lexeme)) return Base::number_integer(*whole);
        return Base::number_float(value, lexeme);
    }
    bool start_object(std::size_t length) {
        enter();
        return Base::start_object(length);
    }
    bool start_array(std::size_t length) {
        enter();
        return Base::start_array(length);
    }
    bool end_object() {
        // Taken back at each end, so the limit applies to nesting and not to the number of
        // objects: a long list of steps stays within it.
        --depth_;
        return Base::end_object();
    }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }

private:
    void enter() {
        // Thrown before the base class builds the 17th level. The error is not an nlohmann
        // exception, so it passes the catch in decode() unchanged.
        if (++depth_ > maxDepth) fail("nested too deeply");
    }

    int depth_ = 0;
};

std::int64_t integerValue(const nlohmann::json& value, const char* key) {
    // Has to be tested first, because is_number_integer() is true for unsigned values too. The
    // parser holds plain non-negative integers as unsigned, so 2^63 comes this way, fails the
    // range test and falls through to fail().
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(unsignedValue);
    } else if (value.is_number_integer()) {
        return value.get<std::int64_t>();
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
    // Accepts integers as well as doubles, which it must: a coordinate written as 1.0 has already
    // been made the integer 1 by the reader and becomes a double again below.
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

// Only the kind is required. Which other fields a kind needs is not checked here, so a tap without
// x decodes with x absent.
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
    // This is another name for out, so the steps are written in place while the outer object is
    // still open, each by its own ObjectWriter.
    std::string& steps = object.member("steps");
    steps += "[";
    for (std::size_t index = 0; index < workflow.steps.size(); ++index) {
        steps += index == 0 ? "\n" : ",\n";
        object.indent(2);
        appendStep(steps, workflow.steps[index], 2);
    }
    // An empty list stays on one line as []; otherwise the closing bracket goes on its own line,
    // level with the key.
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
    // The parser takes a NUL byte for the end of its input and would ignore whatever follows; JSON
    // text never holds one.
    if (bytes.find('\0') != std::string_view::npos) fail("it holds a NUL byte");
    nlohmann::json document;
    try {
        // The base class throws on a parse error by default, so the result of sax_parse need not
        // be looked at. Empty input, input cut short and text after the document all end in the
        // catch below.
        WorkflowDocumentReader reader(document);
        nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader);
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
    // One bad step throws out of the loop, and the steps already decoded are dropped with the
    // local workflow.
    for (const auto& step : steps) workflow.steps.push_back(decodeStep(step));
    // Any number in range is kept as it stands; no version is treated differently here.
    workflow.version = integerValue(required(document, "version"), "version");
    return workflow;
}

}  // namespace tessaray::WorkflowCoding
