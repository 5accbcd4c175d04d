#include "LocalAPIReply.h"

#include "LocalAPIRequest.h"

#include <charconv>
#include <cmath>

namespace tessaray {
namespace {

bool writeString(const std::string& text, std::string& out) {
    if (!LocalAPIRequest::isValidUTF8(text)) return false;
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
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
    return true;
}

template <class Number>
void writeNumber(Number value, std::string& out) {
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
}

bool write(const nlohmann::json& value, std::string& out) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: out += "null"; return true;
        case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
        case nlohmann::json::value_t::number_integer: writeNumber(value.get<std::int64_t>(), out); return true;
        case nlohmann::json::value_t::number_unsigned: writeNumber(value.get<std::uint64_t>(), out); return true;
        case nlohmann::json::value_t::number_float: {
            const double number = value.get<double>();
            if (!std::isfinite(number)) return false;
            // Whole numbers read as integers, as the platform's writer gives them.
            if (number == std::trunc(number) && std::fabs(number) < 9.007199254740992e15)
                writeNumber(static_cast<std::int64_t>(number), out);
            else
                writeNumber(number, out);
            return true;
        }
        case nlohmann::json::value_t::string: return writeString(value.get_ref<const std::string&>(), out);
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                if (!write(element, out)) return false;
            }
            out += ']';
            return true;
        }
        case nlohmann::json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                if (!writeString(it.key(), out)) return false;
                out += ':';
                if (!write(it.value(), out)) return false;
            }
            out += '}';
            return true;
        }
        default: return false;
    }
}

void appendHeadTail(std::string& out, const std::optional<std::string>& allowedOrigin) {
    if (allowedOrigin) {
        out += "Access-Control-Allow-Origin: " + *allowedOrigin + "\r\n";
        out += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
        out += "Access-Control-Allow-Headers: Content-Type, Authorization\r\n";
    }
    out += "Connection: keep-alive\r\n\r\n";
}

std::string statusLine(int status) {
    std::string line = "HTTP/1.1 ";
    writeNumber(status, line);
    line += ' ';
    line += LocalAPIReply::reason(status);
    line += "\r\n";
    return line;
}

}  // namespace

std::string_view LocalAPIReply::reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

std::optional<std::string> LocalAPIReply::serialize(const nlohmann::json& value) {
    std::string out;
    if (!write(value, out)) return std::nullopt;
    return out;
}

std::string LocalAPIReply::jsonBytes(int status, const nlohmann::json& json,
                                     const std::optional<std::string>& allowedOrigin, bool headRequest) {
    const std::string body = serialize(json).value_or("{}");
    std::string out = statusLine(status);
    out += "Content-Type: application/json\r\nContent-Length: ";
    writeNumber(body.size(), out);
    out += "\r\n";
    appendHeadTail(out, allowedOrigin);
    if (!headRequest) out += body;
    return out;
}

std::string LocalAPIReply::rawBytes(int status, std::string_view contentType, std::string_view body,
                                    const std::optional<std::string>& allowedOrigin, bool headRequest) {
    std::string out = statusLine(status);
    out += "Content-Type: ";
    out += contentType;
    out += "\r\n";
    if (status != 204) {
        out += "Content-Length: ";
        writeNumber(body.size(), out);
        out += "\r\n";
    }
    out += "Cache-Control: no-cache, no-store, must-revalidate\r\n";
    appendHeadTail(out, allowedOrigin);
    if (!headRequest && status != 204) out.append(body);
    return out;
}

}  // namespace tessaray
