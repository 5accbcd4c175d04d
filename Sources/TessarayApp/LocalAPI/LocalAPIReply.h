#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// One answer of a route, a script or a handler: a status and a JSON object, which the server core
// writes as a JSON reply.
struct LocalAPIReply {
    int status = 200;
    nlohmann::json json = nlohmann::json::object();

    // The reason text of the status line ("Error" for any status without one of its own).
    static std::string_view reason(int status);

    // Compact JSON in UTF-8 with "/" written as "\/"; none when the value cannot be written (a
    // string that is not UTF-8, a number that is not finite).
    static std::optional<std::string> serialize(const nlohmann::json& value);

    // How a reply is framed for the request it answers.
    struct Framing {
        // The request's Origin when it is one of the server's own; only then are Access-Control
        // lines sent.
        std::optional<std::string> allowedOrigin;
        // A reply to HEAD keeps every header line (Content-Length included) and leaves the body out.
        bool headRequest = false;
        // "Connection: keep-alive", or "Connection: close" for a last reply.
        bool keepAlive = true;
        // Further header lines, each ending in CR LF.
        std::string extraHeaders;
    };

    // The whole reply, header lines and body, as one buffer.
    static std::string jsonBytes(int status, const nlohmann::json& json, const Framing& framing);
    // 200 with a body of that content type, or 204 without Content-Length and body.
    static std::string rawBytes(int status, std::string_view contentType, std::string_view body,
                                const Framing& framing);
};

}  // namespace tessaray
