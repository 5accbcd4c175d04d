/*
 * Feeds header blocks, request lines and query strings to the static parsers of LocalAPIRequest
 * and compares what comes out. Several functions look at the same header text separately:
 * contentLength measures the body, isMalformed judges the block as a whole, requestLineRefusal
 * picks an error status, and parse splits the line into method, path and query. Their verdicts can
 * differ, so a line that parse accepts may still be refused by another. After the tables, a random
 * test checks rules that must hold for any input.
 */
#include "Support/UTF8.h"
#include "TessarayApp/LocalAPI/LocalAPIRequest.h"

#include <gtest/gtest.h>

namespace tessaray {
namespace {

TEST(LocalAPIRequest, ContentLengthTable) {
    struct Case {
        const char* header;
        // Zero in each malformed row, so a caller that looks at the length alone finds no body.
        std::uint64_t length;
        bool malformed;
    };
    // Names match in any case, and spaces or tabs around the value are dropped. The request line
    // is skipped, so a target such as /content-length:7 sets nothing. An empty value is malformed
    // even when a good line follows it.
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length:12", 12, false},
        {"POST / HTTP/1.1\r\ncontent-length: 12 ", 12, false},
        {"POST / HTTP/1.1\r\nCONTENT-LENGTH:\t7\t", 7, false},
        // Digits only: a proxy may read a sign as no length at all.
        {"POST / HTTP/1.1\r\nContent-Length: +7", 0, true},
        {"POST / HTTP/1.1\r\nContent-Length:\r\nContent-Length: 5", 0, true},
        // A space before the colon is another name (which isMalformed refuses).
        {"POST / HTTP/1.1\r\nContent-Length : 5", 0, false},
        {"POST / HTTP/1.1\r\n Content-Length: 5", 0, false},
        // Lines that differ could frame the body two ways, even with one value; repeats as
        // written are one length.
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 9", 0, true},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 03", 0, true},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length:3", 3, false},
        {"POST /content-length:7 HTTP/1.1", 0, false},
        {"POST / HTTP/1.1\r\nHost: x", 0, false},
        {"POST / HTTP/1.1\r\nContent-Length: -1", 0, true},
        {"POST / HTTP/1.1\r\nContent-Length: 1e3", 0, true},
        {"POST / HTTP/1.1\r\nContent-Length: 12 13", 0, true},
        {"POST / HTTP/1.1\r\nContent-Length: :12", 0, true},
        // Huge values saturate: the connection refuses them as too large, never wraps them.
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999999", std::uint64_t{1} << 63, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const auto length = LocalAPIRequest::contentLength(c.header);
        EXPECT_EQ(length.length, c.length);
        EXPECT_EQ(length.malformed, c.malformed);
    }
}

// Header blocks that every reader of them would not frame or read the same way.
TEST(LocalAPIRequest, MalformedHeaderBlocks) {
    struct Case {
        std::string header;
        bool malformed;
    };
    // A header with an empty value is fine, but a line without a colon, with an empty name or with
    // brackets in the name is not. Host and Origin may not repeat, even with equal values. A CR or
    // LF on its own is refused, since some readers take it for a line end. The row with the NUL
    // gives its length, as the string would otherwise stop before that byte.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Empty:", false},
        {"GET / HTTP/1.1\r\nContent-Length :2", true},
        {"GET / HTTP/1.1\r\n:Content-Length: 5", true},
        {"GET / HTTP/1.1\r\nno colon here", true},
        {"GET / HTTP/1.1\r\nX(y): 1", true},
        {"GET / HTTP/1.1\r\nX-A: 1\r\n folded", true},
        {"GET / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 02", true},
        {"GET / HTTP/1.1\r\nHost: a\r\nhost: a", true},
        {"GET / HTTP/1.1\r\nOrigin: http://127.0.0.1:1\r\nOrigin: http://127.0.0.1:1", true},
        {std::string("GET / HTTP/1.1\r\nX-A: a\0b", 23), true},
        {"GET / HTTP/1.1\r\nX-A: a\rb", true},
        {"GET / HTTP/1.1\r\nX-A: a\nb", true},
        {"GET\r\nHost: 127.0.0.1", true},
        {"", true},
    };
    for (const auto& c : cases) {
        // Printed with escapes, so that a NUL or a bare line end can be seen in a failure message.
        SCOPED_TRACE(::testing::PrintToString(c.header));
        EXPECT_EQ(LocalAPIRequest::isMalformed(c.header), c.malformed);
    }
}

TEST(LocalAPIRequest, RequestLineAndTarget) {
    struct Case {
        const char* header;
        bool parses;
        const char* method;
        const char* path;
        LocalAPIRequest::Query query;
        // Empty unless the target is in absolute form; the default spares the other rows from
        // saying so.
        std::optional<std::string> authority = std::nullopt;
    };
    // Runs of spaces count as one separator. In the absolute form the scheme matches in any case,
    // and a missing path becomes "/". A target that begins with "?" has no path before it, and the
    // text after the mark becomes the path, not a query: "?x=1" gives "x=1". The piece "b?c" holds
    // no "=", so it adds no query entry.
    const Case cases[] = {
        // Methods are case-sensitive: "get" is another method than GET.
        {"get /web HTTP/1.1", true, "get", "/web", {}},
        // The absolute form names the host in the target.
        {"GET http://127.0.0.1:8090/v1/status?w=3 HTTP/1.1", true, "GET", "/v1/status", {{"w", "3"}}, "127.0.0.1:8090"},
        {"GET HTTP://localhost HTTP/1.1", true, "GET", "/", {}, "localhost"},
        {"GET https://[::1]:1?x=1 HTTP/1.1", true, "GET", "/", {{"x", "1"}}, "[::1]:1"},
        {"GET    /v1/status   HTTP/1.1", true, "GET", "/v1/status", {}},
        {"GET /v1/status? HTTP/1.1", true, "GET", "/v1/status", {}},
        {"GET /a?b?c HTTP/1.1", true, "GET", "/a", {}},
        {"GET ?x=1 HTTP/1.1", true, "GET", "x=1", {}},
        {"GET ? HTTP/1.1", true, "GET", "", {}},
        {"GET", false, "", "", {}},
        {"", false, "", "", {}},
        {"\r\nGET / HTTP/1.1", false, "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const auto request = LocalAPIRequest::parse(c.header);
        // An assertion that ends the test, because the fields below may be read only when the row
        // really parsed.
        ASSERT_EQ(request.has_value(), c.parses);
        if (!request) continue;
        EXPECT_EQ(request->method, c.method);
        EXPECT_EQ(request->path, c.path);
        EXPECT_EQ(request->query, c.query);
        EXPECT_EQ(request->targetAuthority, c.authority);
    }
}

// Request lines as RFC 9112 §3 has them, and the methods and versions the server serves.
TEST(LocalAPIRequest, RequestLineRefusals) {
    struct Case {
        const char* line;
        int status;  // 0: served
    };
    // A wrong shape gives 400, a well-formed version with another major number 505, and a method
    // that is not served 501. A version is one digit, a dot and one digit, which is why HTTP/3 and
    // HTTP/1.10 are 400 and not 505. "get /web" passes parse in the test above, yet is refused
    // here.
    const Case cases[] = {
        {"GET /v1/status HTTP/1.1", 0},
        {"POST /v1/tap HTTP/1.0", 0},
        {"HEAD / HTTP/1.1", 0},
        {"OPTIONS * HTTP/1.1", 0},
        {"GET    /v1/status   HTTP/1.1", 0},
        // A later minor version is served as 1.1; another major version is not.
        {"GET / HTTP/1.9", 0},
        {"GET / HTTP/2.0", 505},
        {"GET / HTTP/0.9", 505},
        {"GET / HTTP/3", 400},
        {"GET / http/1.1", 400},
        {"GET / HTTP/1.10", 400},
        {"GET / HTTP/1.1 extra", 400},
        {"GET /v1/status", 400},
        {"GET", 400},
        {"", 400},
        {"G(T / HTTP/1.1", 400},
        {"get /web HTTP/1.1", 501},
        {"Post /v1/tap HTTP/1.1", 501},
        {"PUT /v1/home HTTP/1.1", 501},
        {"BREW /pot HTTP/1.1", 501},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto refusal = LocalAPIRequest::requestLineRefusal(c.line);
        // No refusal is compared as 0, the table's mark for a served line.
        EXPECT_EQ(refusal ? refusal->status : 0, c.status);
    }
}

TEST(LocalAPIRequest, OnlyHTTP11AsksToContinue) {
    // The value matches in any case. An HTTP/1.0 client does not know the interim reply, so the
    // same header from it is ignored.
    EXPECT_TRUE(LocalAPIRequest::parse("POST / HTTP/1.1\r\nExpect: 100-Continue")->expectsContinue);
    EXPECT_FALSE(LocalAPIRequest::parse("POST / HTTP/1.0\r\nExpect: 100-continue")->expectsContinue);
    EXPECT_FALSE(LocalAPIRequest::parse("POST / HTTP/1.1\r\nExpect: something")->expectsContinue);
}

TEST(LocalAPIRequest, QueryTable) {
    struct Case {
        const char* text;
        LocalAPIRequest::Query query;
    };
    // The last of several equal keys wins, and a key without a value leaves no entry. The first
    // "=" after the key splits the pair, so "k=v=w" gives "v=w". A plus sign stays a plus sign. A
    // broken escape such as %zz keeps the raw text instead of failing the request. Keys are
    // lowercased, values keep their case.
    const Case cases[] = {
        {"a=1&a=2", {{"a", "2"}}},
        {"k&k=&j=1", {{"j", "1"}}},
        {"k=v=w", {{"k", "v=w"}}},
        {"=a=b", {{"a", "b"}}},
        {"q=a%20b", {{"q", "a b"}}},
        {"q=a+b", {{"q", "a+b"}}},
        {"q=%zz", {{"q", "%zz"}}},
        {"q=%2", {{"q", "%2"}}},
        {"q=%ff", {{"q", "%ff"}}},  // decodes to a byte that is not UTF-8: kept raw
        {"q=%C3%A9", {{"q", "\xC3\xA9"}}},
        {"W=300&MaxW=%41", {{"w", "300"}, {"maxw", "A"}}},
        {"&&x=1&&", {{"x", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LocalAPIRequest::parseQuery(c.text), c.query);
    }
}

TEST(LocalAPIRequest, HeaderValueSkipsTheRequestLineAndIgnoresCase) {
    // The target holds "host:" to show that the request line is not searched. Of the two Host
    // lines the first one wins, and its surrounding spaces are trimmed.
    const std::string header = "GET /host:x HTTP/1.1\r\nX-Note: 1\r\nhOsT:  127.0.0.1:8090 \r\nHost: later";
    EXPECT_EQ(LocalAPIRequest::headerValue(header, "host"), "127.0.0.1:8090");
    EXPECT_EQ(LocalAPIRequest::headerValue(header, "origin"), std::nullopt);
}

TEST(LocalAPIRequest, UTF8Validation) {
    EXPECT_TRUE(isValidUTF8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
    // In order: a cut two-byte sequence, an overlong slash, the surrogate U+D800, U+110000 just
    // past the last code point, a cut three-byte sequence, and a byte that UTF-8 never uses.
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(isValidUTF8(bad));
    }
}

}  // namespace
}  // namespace tessaray

#include <random>

namespace tessaray {
namespace {

// Random header blocks from the characters that matter to the parsers: nothing throws, and what
// comes out keeps its promises.
TEST(LocalAPIRequest, RandomHeadersKeepTheParsersPromises) {
    // The two bytes of one accented letter are drawn separately, so both whole and broken UTF-8
    // turn up.
    const std::string alphabet = "?&=%:+-/ \r\n\tGETPOSaz09AF\xC3\xA9\xFF";
    // A fixed seed, so that a failing round comes back when the test is run again.
    std::mt19937 random(24);
    for (int round = 0; round < 20000; ++round) {
        std::string header;
        const auto length = std::uniform_int_distribution<int>(0, 80)(random);
        for (int i = 0; i < length; ++i)
            header += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
        SCOPED_TRACE(header);
        const auto parsed = LocalAPIRequest::parse(header);
        if (parsed) {
            // Other code can rely on these: the path holds no question mark, and a query entry has
            // a lowercase key and a value that is not empty.
            EXPECT_EQ(parsed->path.find('?'), std::string::npos);
            for (const auto& [key, value] : parsed->query) {
                EXPECT_FALSE(key.empty());
                EXPECT_FALSE(value.empty());
                EXPECT_EQ(key.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ&"), std::string::npos);
            }
        }
        // A malformed length must come with zero, the same rule the table above keeps.
        const auto length_ = LocalAPIRequest::contentLength(header);
        EXPECT_TRUE(!length_.malformed || length_.length == 0);
        // Decoding may refuse by returning nothing, but text it does return must be valid UTF-8.
        if (const auto decoded = LocalAPIRequest::percentDecoded(header)) {
            EXPECT_TRUE(isValidUTF8(*decoded));
        }
    }
}

}  // namespace
}  // namespace tessaray
