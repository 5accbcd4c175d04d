#include "Support/JSONText.h"

#include "Support/UTF8.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

namespace tessaray::JSONText {

namespace {

// nlohmann's messages begin with "[json.exception.parse_error.101] "; the rest is the useful part.
std::string withoutTag(std::string_view message) {
    if (message.starts_with("[json.exception.")) {
        const auto end = message.find("] ");
        if (end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    return std::string(message);
}

void writeString(std::string& out, const std::string& text) {
    if (!isValidUTF8(text)) throw WriteError("Invalid string: not UTF-8.");
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[(c >> 4) & 0xF];
                out += hex[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

template <class Number>
void writeInteger(std::string& out, Number value) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

void writeDouble(std::string& out, double value) {
    if (!std::isfinite(value)) throw WriteError("Invalid number value (infinite or not a number) in JSON write.");
    constexpr double exactLimit = 9007199254740992.0;  // 2^53
    if (std::trunc(value) == value && std::fabs(value) < exactLimit) {
        writeInteger(out, static_cast<std::int64_t>(value));
        return;
    }
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

void writeValue(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: writeInteger(out, value.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: writeInteger(out, value.get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: writeDouble(out, value.get<double>()); break;
    case nlohmann::json::value_t::string: writeString(out, value.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            writeValue(out, element);
        }
        out += ']';
        break;
    }
    case nlohmann::json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ',';
            first = false;
            writeString(out, key);
            out += ':';
            writeValue(out, member);
        }
        out += '}';
        break;
    }
    default: throw WriteError("Unsupported JSON value.");
    }
}

}  // namespace

DuplicateKeyError::DuplicateKeyError(std::string key)
    : ReadError(key.size() <= 64 ? "Duplicate key \"" + key + "\" in a JSON object." : "Duplicate key in a JSON object.",
                Kind::duplicateKey, key) {}

nlohmann::json read(std::string_view text, DuplicateKeys duplicates) {
    // The parser takes a NUL byte for the end of the input, so "{}\0anything" would read as {}.
    if (text.find('\0') != std::string_view::npos) throw ReadError("NUL byte in JSON text.", ReadError::Kind::syntax, {});
    std::string key;
    // The keys met so far in each object being read, innermost last.
    std::vector<std::set<std::string, std::less<>>> openObjects;
    const auto bounded = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        // `depth` counts the containers already open, so a new one at maxDepth would be one too many.
        if ((event == Event::object_start || event == Event::array_start) && depth >= maxDepth)
            throw ReadError("JSON nested too deeply.", ReadError::Kind::tooDeep, key);
        if (event == Event::key) key = parsed.get<std::string>();
        if (duplicates == DuplicateKeys::lastWins) return true;
        if (event == Event::object_start) {
            openObjects.emplace_back();
        } else if (event == Event::object_end) {
            openObjects.pop_back();
        } else if (event == Event::key) {
            if (!openObjects.back().insert(key).second) throw DuplicateKeyError(key);
        }
        return true;
    };
    try {
        return nlohmann::json::parse(text.begin(), text.end(), bounded);
    } catch (const nlohmann::json::out_of_range& error) {
        // 406: a number too large for a double, such as 1e400.
        throw ReadError(withoutTag(error.what()),
                        error.id == 406 ? ReadError::Kind::numberOutOfRange : ReadError::Kind::syntax, key);
    } catch (const nlohmann::json::exception& error) {
        throw ReadError(withoutTag(error.what()), ReadError::Kind::syntax, key);
    }
}

std::string write(const nlohmann::json& value) {
    std::string out;
    writeValue(out, value);
    return out;
}

}  // namespace tessaray::JSONText
