/*
 * Turns a status and a body into the complete bytes of one HTTP/1.1 reply. jsonBytes and rawBytes
 * keep the same order: status line, content headers, then appendHeadTail, which closes the header
 * block, and last the body. No state is held between calls; what depends on the request arrives in
 * Framing.
 */
#include "LocalAPIReply.h"

#include "Support/JSONText.h"

#include <charconv>

namespace tessaray {
namespace {

template <class Number>
void writeNumber(Number value, std::string& out) {
    // to_chars writes no terminating NUL, so the text ends at result.ptr. 40 characters are enough
    // for a 64-bit integer, which needs at most 20.
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
}

// Must come after the other header lines and before the body, because its Connection line also
// carries the blank line that closes the block. extraHeaders go in unchanged, so one without its
// CR LF would run into the line after it.
void appendHeadTail(std::string& out, const LocalAPIReply::Framing& framing) {
    out += framing.extraHeaders;
    if (framing.allowedOrigin) {
        out += "Access-Control-Allow-Origin: " + *framing.allowedOrigin + "\r\n";
        out += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
        out += "Access-Control-Allow-Headers: Content-Type, Authorization\r\n";
    }
    out += framing.keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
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
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 426: return "Upgrade Required";
        case 429: return "Too Many Requests";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Error";
    }
}

std::optional<std::string> LocalAPIReply::serialize(const nlohmann::json& value) {
    try {
        return JSONText::write(value);
    } catch (const JSONText::WriteError&) {
        return std::nullopt;
    }
}

std::string LocalAPIReply::jsonBytes(int status, const nlohmann::json& json, const Framing& framing) {
    // A value that cannot be written still gets a reply: the body becomes "{}" with Content-Length
    // 2, and the status stays as the caller gave it.
    const std::string body = serialize(json).value_or("{}");
    std::string out = statusLine(status);
    out += "Content-Type: application/json\r\nContent-Length: ";
    writeNumber(body.size(), out);
    out += "\r\n";
    appendHeadTail(out, framing);
    if (!framing.headRequest) out += body;
    return out;
}

std::string LocalAPIReply::rawBytes(int status, std::string_view contentType, std::string_view body,
                                    const Framing& framing) {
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
    appendHeadTail(out, framing);
    if (!framing.headRequest && status != 204) out.append(body);
    return out;
}

}  // namespace tessaray
