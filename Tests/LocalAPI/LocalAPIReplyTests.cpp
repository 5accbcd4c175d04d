/*
 * Compares whole replies byte by byte, from the status line to the body, so header order and line
 * ends count as much as the values. A Framing carries what varies from one connection to the next:
 * keep-alive, extra header lines, an allowed origin and whether the request was HEAD. JSON goes
 * through serialize, which can refuse a value, and the tests cover both its text and what is sent
 * when it refuses. A new header line in any reply changes the expected bytes here.
 */
#include "TessarayApp/LocalAPI/LocalAPIReply.h"

#include <gtest/gtest.h>

namespace tessaray {
namespace {

TEST(LocalAPIReply, JSONReplyBytes) {
    // Each slash in the body is written as a backslash and a slash, and the length counts both:
    // the path value takes 9 bytes with its quotes, the whole body 18.
    const auto bytes = LocalAPIReply::jsonBytes(404, {{"path", "/v1/x"}}, {});
    EXPECT_EQ(bytes,
              "HTTP/1.1 404 Not Found\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 18\r\n"
              "Connection: keep-alive\r\n"
              "\r\n"
              "{\"path\":\"\\/v1\\/x\"}");
    // A last reply, with a header line of its own.
    LocalAPIReply::Framing last;
    last.keepAlive = false;
    // The text goes in as it stands, ahead of the Connection line, so it must bring its own line
    // end.
    last.extraHeaders = "WWW-Authenticate: Bearer\r\n";
    EXPECT_EQ(LocalAPIReply::jsonBytes(401, {{"ok", false}}, last),
              "HTTP/1.1 401 Unauthorized\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 12\r\n"
              "WWW-Authenticate: Bearer\r\n"
              "Connection: close\r\n"
              "\r\n"
              "{\"ok\":false}");
}

TEST(LocalAPIReply, OwnOriginGetsAccessControlLinesAndHeadKeepsTheLength) {
    LocalAPIReply::Framing framing;
    framing.allowedOrigin = "http://127.0.0.1:8090";
    // The body is left out but Content-Length still says 11, the size of {"ok":true}, as it would
    // for a GET.
    framing.headRequest = true;
    const auto bytes = LocalAPIReply::jsonBytes(200, {{"ok", true}}, framing);
    EXPECT_EQ(bytes,
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 11\r\n"
              "Access-Control-Allow-Origin: http://127.0.0.1:8090\r\n"
              "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
              "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
              "Connection: keep-alive\r\n"
              "\r\n");
}

TEST(LocalAPIReply, RawRepliesAndPreflight) {
    // A 204 has no Content-Length line at all, not one of zero. Raw replies also forbid caching,
    // which the JSON replies do not mention.
    EXPECT_EQ(LocalAPIReply::rawBytes(204, "text/plain", "", {}),
              "HTTP/1.1 204 No Content\r\n"
              "Content-Type: text/plain\r\n"
              "Cache-Control: no-cache, no-store, must-revalidate\r\n"
              "Connection: keep-alive\r\n"
              "\r\n");
    EXPECT_EQ(LocalAPIReply::rawBytes(200, "image/jpeg", "abc", {}),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: image/jpeg\r\n"
              "Content-Length: 3\r\n"
              "Cache-Control: no-cache, no-store, must-revalidate\r\n"
              "Connection: keep-alive\r\n"
              "\r\n"
              "abc");
}

TEST(LocalAPIReply, SerialisationTable) {
    struct Case {
        nlohmann::json value;
        // Empty where serialize must refuse the value.
        std::optional<std::string> text;
    };
    // Keys come out sorted, because nlohmann's default object is an ordered map: x, n, whole is
    // written as n, whole, x. A whole double loses its fraction, so 2.0 becomes 2. Control
    // characters are escaped, while valid UTF-8 such as \xC3\xA9 passes through unchanged. A byte
    // that is not UTF-8 and an infinity have no JSON form.
    const Case cases[] = {
        {nlohmann::json::object(), "{}"},
        {{{"a", nlohmann::json::array({1, 2.5, true, nullptr})}}, "{\"a\":[1,2.5,true,null]}"},
        {{{"s", "q\"\\/\n\t\x01\xC3\xA9"}}, "{\"s\":\"q\\\"\\\\\\/\\n\\t\\u0001\xC3\xA9\"}"},
        {{{"x", 0.25}, {"n", -3}, {"whole", 2.0}}, "{\"n\":-3,\"whole\":2,\"x\":0.25}"},
        {{{"bad", "\xFF"}}, std::nullopt},
        {{{"inf", std::numeric_limits<double>::infinity()}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The replace handler is needed because a strict dump throws on the row with the \xFF
        // byte.
        SCOPED_TRACE(c.value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
        EXPECT_EQ(LocalAPIReply::serialize(c.value), c.text);
    }
    // What cannot be written goes out as "{}" with the status asked for.
    const auto bytes = LocalAPIReply::jsonBytes(200, {{"bad", "\xFF"}}, {});
    EXPECT_TRUE(bytes.ends_with("Content-Length: 2\r\nConnection: keep-alive\r\n\r\n{}"));
}

TEST(LocalAPIReply, ReasonTexts) {
    // 500 and 418 share the plain text "Error".
    const std::pair<int, const char*> cases[] = {
        {200, "OK"},         {202, "Accepted"},          {400, "Bad Request"},     {401, "Unauthorized"},
        {403, "Forbidden"},  {404, "Not Found"},         {409, "Conflict"},        {411, "Length Required"},
        {413, "Payload Too Large"}, {429, "Too Many Requests"}, {501, "Not Implemented"},
        {503, "Service Unavailable"}, {500, "Error"},    {418, "Error"}};
    for (const auto& [status, reason] : cases) EXPECT_EQ(LocalAPIReply::reason(status), reason) << status;
}

}  // namespace
}  // namespace tessaray
