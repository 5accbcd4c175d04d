#include "Support/JSONText.h"

#include "Support/UTF8.h"

#include <charconv>
#include <cmath>
#include <cstdint>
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

// Builds the value from the parser's events in one pass. nlohmann's callback parser, which
// would give the depth, looks over the whole parent array again after every object it closes, so
// "[{},{},...]" took quadratic time; this reader keeps only the chain of open containers.
class BoundedReader {
public:
    using json = nlohmann::json;

    explicit BoundedReader(DuplicateKeys duplicates) : duplicates_(duplicates) {}

    bool null() { return place(json(nullptr)); }
    bool boolean(bool value) { return place(json(value)); }
    bool number_integer(json::number_integer_t value) { return place(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return place(json(value)); }
    bool number_float(json::number_float_t value, const std::string&) { return place(json(value)); }
    bool string(std::string& value) { return place(json(std::move(value))); }
    bool binary(json::binary_t& value) { return place(json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(json(json::value_t::object)); }
    bool start_array(std::size_t) { return open(json(json::value_t::array)); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& key) {
        json& object = *open_.back();
        if (duplicates_ == DuplicateKeys::refuse && object.contains(key)) throw DuplicateKeyError(key);
        key_ = key;
        // A repeated key's later value replaces the earlier one, as the plain parser has it.
        slot_ = &object[key];
        return true;
    }

    [[noreturn]] bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        // 406: a number too large for a double, such as 1e400.
        throw ReadError(withoutTag(error.what()),
                        error.id == 406 ? ReadError::Kind::numberOutOfRange : ReadError::Kind::syntax, key_);
    }

    json result() { return std::move(root_); }

private:
    // Where the next value goes: the root, the end of the open array, or the slot of the last key.
    json* place(json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& container = *open_.back();
        if (container.is_array()) {
            auto& array = container.get_ref<json::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    bool open(json&& container) {
        // Each open container is one level, so a new one at maxDepth would be one too many.
        if (open_.size() >= static_cast<std::size_t>(maxDepth))
            throw ReadError("JSON nested too deeply.", ReadError::Kind::tooDeep, key_);
        open_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    DuplicateKeys duplicates_;
    json root_;
    // The containers being read, innermost last. Only the innermost one grows, so pointers to
    // the others stay valid.
    std::vector<json*> open_;
    json* slot_ = nullptr;
    std::string key_;
};

}  // namespace

DuplicateKeyError::DuplicateKeyError(std::string key)
    : ReadError(key.size() <= 64 ? "Duplicate key \"" + key + "\" in a JSON object." : "Duplicate key in a JSON object.",
                Kind::duplicateKey, key) {}

nlohmann::json read(std::string_view text, DuplicateKeys duplicates) {
    // The parser takes a NUL byte for the end of the input, so "{}\0anything" would read as {}.
    if (text.find('\0') != std::string_view::npos) throw ReadError("NUL byte in JSON text.", ReadError::Kind::syntax, {});
    BoundedReader reader(duplicates);
    nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    return reader.result();
}

std::string write(const nlohmann::json& value) {
    std::string out;
    writeValue(out, value);
    return out;
}

}  // namespace tessaray::JSONText
