/*
 * Reads typed values out of a request's JSON. The parameter readers go through find(), and a
 * missing key, a body that is no object and a value of the wrong kind all count as absent. A value
 * of the right kind that cannot be used throws a ParameterError. readRequestBody() instead catches
 * that error and stores its text in Body, so the refusal can be carried to whoever handles the
 * request.
 */
#include "LocalAPIParameters.h"

#include "Support/JSONText.h"
#include "Support/NumberText.h"

#include <cmath>

namespace tessaray::LocalAPIParameters {
namespace {

// The pointer leads into `object` and holds only while that stays alive and unchanged. A key whose
// value is JSON null is found, but no reader accepts its kind, so it too counts as absent.
const nlohmann::json* find(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// What an integer parameter finds under its key.
struct IntegerValue {
    std::optional<std::int64_t> value;
    // Kept apart from an empty value, so that callers refuse a number that is too large but use
    // the fallback for a missing one.
    bool beyond64Bits = false;
};

IntegerValue integerValue(const nlohmann::json& object, std::string_view key, Kinds kinds) {
    const auto* value = find(object, key);
    if (!value) return {};
    // Tested first, because is_number_integer() is true for unsigned values as well, and reading
    // 2^63 as a signed number would turn it negative.
    if (value->is_number_unsigned()) {
        const auto unsignedValue = value->get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(INT64_MAX)) return {std::nullopt, true};
        return {static_cast<std::int64_t>(unsignedValue)};
    }
    if (value->is_number_integer()) return {value->get<std::int64_t>()};
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // NaN differs from itself and so counts as absent here; infinity passes and is caught by
        // the range check below.
        if (number != std::trunc(number)) return {};
        // 2^63 itself does not fit; every whole double below it does.
        if (number >= 9.2233720368547758e18 || number < -9.2233720368547758e18) return {std::nullopt, true};
        return {static_cast<std::int64_t>(number)};
    }
    if (kinds == Kinds::bridged && value->is_boolean()) return {value->get<bool>() ? 1 : 0};
    return {};
}

}  // namespace

std::optional<double> number(const nlohmann::json& object, std::string_view key, Kinds kinds) {
    const auto* value = find(object, key);
    if (!value) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    if (kinds == Kinds::bridged && value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
    return std::nullopt;
}

double coordinate(const nlohmann::json& object, std::string_view key, Kinds kinds, double fallback) {
    const auto value = number(object, key, kinds);
    if (!value) return fallback;
    // The negated form also refuses NaN, which fails both comparisons. The ends 0 and 1 are
    // allowed.
    if (!(*value >= 0 && *value <= 1)) throw ParameterError(std::string(key) + " must be 0..1");
    return *value;
}

std::optional<std::int64_t> integer(const nlohmann::json& object, std::string_view key, Kinds kinds) {
    const auto read = integerValue(object, key, kinds);
    if (read.beyond64Bits) throw ParameterError(std::string(key) + " must fit in 64 bits");
    return read.value;
}

std::int64_t integerIn(const nlohmann::json& object, std::string_view key, Kinds kinds, std::int64_t min,
                       std::int64_t max, std::int64_t fallback) {
    const auto read = integerValue(object, key, kinds);
    // A number beyond 64 bits gets the same message as one just outside the range: with 1..10,
    // both 11 and 1e30 are refused as "must be 1..10". The fallback itself is not checked.
    if (read.beyond64Bits || (read.value && (*read.value < min || *read.value > max)))
        throw ParameterError(std::string(key) + " must be " + decimalText(min) + ".." + decimalText(max));
    return read.value.value_or(fallback);
}

std::optional<bool> boolean(const nlohmann::json& object, std::string_view key, Kinds kinds) {
    const auto* value = find(object, key);
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    // Only exact 0 and 1 convert, 1.0 included; 2 or 0.5 falls through and counts as absent.
    if (kinds == Kinds::bridged && value->is_number()) {
        const double number = value->get<double>();
        if (number == 0) return false;
        if (number == 1) return true;
    }
    return std::nullopt;
}

// Numbers and booleans are not turned into text. An empty string is present, so a caller's default
// does not replace it.
std::optional<std::string> string(const nlohmann::json& object, std::string_view key) {
    const auto* value = find(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::string button(const nlohmann::json& object, std::string_view key, std::string_view fallback) {
    // A value that is no string, such as 5, gives the fallback, which then has to be a known name
    // too. The comparison is case-sensitive.
    std::string name = string(object, key).value_or(std::string(fallback));
    for (const auto known : knownButtons)
        if (name == known) return name;
    std::string error = std::string(key) + " must be one of ";
    for (const auto known : knownButtons) {
        if (known != knownButtons[0]) error += ", ";
        error += known;
    }
    throw ParameterError(error);
}

namespace {

// The body as JSON; none when it is no JSON at all.
std::optional<nlohmann::json> readJSON(std::string_view body, JSONText::DuplicateKeys duplicates) {
    try {
        return JSONText::read(body, duplicates);
    } catch (const JSONText::ReadError& error) {
        // Excess depth and numbers out of range throw on with a text of their own. Syntax errors
        // and refused duplicate keys become none, which readBody() turns into null and
        // readRequestBody() into a refusal.
        switch (error.kind()) {
            case JSONText::ReadError::Kind::tooDeep:
                throw ParameterError("body nested deeper than " + decimalText(JSONText::maxDepth) + " levels");
            case JSONText::ReadError::Kind::numberOutOfRange:
                throw ParameterError(error.key().empty() ? "number out of range" : error.key() + " is out of range");
            case JSONText::ReadError::Kind::syntax:
            case JSONText::ReadError::Kind::duplicateKey: return std::nullopt;
        }
        return std::nullopt;
    }
}

}  // namespace

nlohmann::json readBody(std::string_view body) {
    return readJSON(body, JSONText::DuplicateKeys::lastWins).value_or(nullptr);
}

Body readRequestBody(std::string_view body) {
    Body read;
    // These are the four white-space characters of JSON. A body of nothing else returns with a
    // null document and no refusal.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return read;
    try {
        // A key given twice could mean one value to the client's own checks and another here.
        auto document = readJSON(body, JSONText::DuplicateKeys::refuse);
        // The JSON text "null" is a document too: the optional then holds a null value, and
        // nothing is refused.
        if (document) {
            read.document = std::move(*document);
        } else {
            read.refusal = "body is not JSON";
        }
    } catch (const ParameterError& error) {
        read.refusal = error.what();
    }
    return read;
}

const nlohmann::json& requestObject(const nlohmann::json& body) {
    // Static, because the function returns a reference that must outlive the call. For an object
    // the result is `body` itself, so the caller has to keep that alive while using it.
    static const nlohmann::json empty = nlohmann::json::object();
    return body.is_object() ? body : empty;
}

}  // namespace tessaray::LocalAPIParameters
