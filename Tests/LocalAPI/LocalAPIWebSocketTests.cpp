/*
 * Checks the WebSocket frame writer, the frame parser and the opening handshake byte by byte, with
 * no socket involved. Most tests are tables whose rows give an input and the exact result, run by
 * one loop under SCOPED_TRACE so that a failure names its row. Parser rows go through a parser as
 * a series of reads, which is drained after each read and asked for its failure status at the end.
 * The timing test hands its parser made-up time points, so it waits for nothing. Handshake rows
 * pass header text straight to the functions.
 */
#include "ClientFrame.h"
#include "TessarayApp/LocalAPI/LocalAPIWebSocketFrame.h"
#include "TessarayApp/LocalAPI/LocalAPIWebSocketHandshake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tessaray {
namespace {

using namespace std::string_literals;
using testing::clientFrame;
namespace Frame = LocalAPIWebSocketFrame;
namespace Handshake = LocalAPIWebSocketHandshake;

// The sizes sit on both sides of each change of form: up to 125 the second byte is the length
// itself, 126 there announces a 16-bit length and 127 a 64-bit one, both big-endian. So 126
// becomes 7E 00 7E, and 65536 (0x10000) becomes 7F followed by 00 00 00 00 00 01 00 00.
TEST(LocalAPIWebSocketFrame, TheWriterUsesTheShortestLengthForm) {
    struct Case {
        std::size_t size;
        std::string header;
    };
    // The s suffix keeps the zero bytes. A plain literal would end at the first one, and the
    // header for size 0 would shrink to a single byte.
    const Case cases[] = {
        {0, "\x82\x00"s},
        {125, "\x82\x7D"s},
        {126, "\x82\x7E\x00\x7E"s},
        {65535, "\x82\x7E\xFF\xFF"s},
        {65536, "\x82\x7F\x00\x00\x00\x00\x00\x01\x00\x00"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(Frame::binaryHeader(c.size), c.header);
    }
}

// A client frame with its first byte as given (FIN, RSV bits, opcode), masked.
std::string rawFrame(std::uint8_t first, const std::string& payload) {
    // The first byte is neither masked nor counted in the length, so it can be replaced afterwards
    // and the rest of the frame still holds.
    std::string frame = clientFrame(0, payload);
    frame[0] = static_cast<char>(first);
    return frame;
}

// Status 1002 is a protocol error and 1009 a message too big. Each row that expects a failure
// expects no frames before it, so a broken message must not be handed over in part.
TEST(LocalAPIWebSocketFrame, TheParserTakesEveryFrameHoweverTheReadsCutThem) {
    const std::string touch = R"({"action":"touch"})";
    const std::string release = R"({"action":"touch","type":"release"})";
    const std::string medium(300, 'm');
    // Longer than the parser takes. Its row passes only the first 20 bytes, so the refusal has to
    // come from the announced length, without waiting for the payload.
    const std::string large(70000, 'L');
    struct Case {
        const char* name;
        // Each element is one append(), so the places where the strings are cut are part of the
        // case.
        std::vector<std::string> reads;
        std::vector<std::pair<int, std::string>> frames;
        // Empty also when the parser is merely waiting for the rest of a frame: being incomplete
        // is no failure.
        std::optional<std::uint16_t> failure;
    };
    const std::string both = clientFrame(1, touch) + clientFrame(1, release);
    // Cut later after byte 1 and after byte 6. The first cut falls inside the two-byte header, the
    // second between the four-byte masking key and the payload.
    const std::string split = clientFrame(2, release);
    // The first bytes read as FIN (0x80), RSV bits (0x70) and opcode (0x0F): 0xC1 is a final text
    // frame with an RSV bit set, 0x83 has the reserved opcode 3, and 0x09 is a ping without FIN.
    // Control frames may not be fragmented or carry more than 125 bytes. In the row of fragments
    // above the bound, 40000 bytes would pass alone; the sum of 80000 is what fails.
    const Case cases[] = {
        {"masked text", {clientFrame(1, touch)}, {{1, touch}}, {}},
        {"a 16-bit length", {clientFrame(1, medium)}, {{1, medium}}, {}},
        {"a 64-bit length within the bound", {clientFrame(2, std::string(60000, 'x'))}, {{2, std::string(60000, 'x')}}, {}},
        {"two frames in one read", {both}, {{1, touch}, {1, release}}, {}},
        {"one frame over three reads", {split.substr(0, 1), split.substr(1, 5), split.substr(6)}, {{2, release}}, {}},
        {"a truncated frame waits", {clientFrame(1, touch).substr(0, 10)}, {}, {}},
        {"a ping, then a close", {clientFrame(9, "hi") + clientFrame(8, "")}, {{9, "hi"}, {8, ""}}, {}},
        {"empty messages", {clientFrame(1, "") + clientFrame(2, "")}, {{1, ""}, {2, ""}}, {}},
        // A fragmented message comes whole, with a control frame between its fragments first.
        {"fragments joined",
         {rawFrame(0x01, "{\"act") + clientFrame(9, "p") + rawFrame(0x00, "ion\":") + rawFrame(0x80, "1}")},
         {{9, "p"}, {1, "{\"action\":1}"}}, {}},
        {"unmasked", {clientFrame(2, touch, "")}, {}, 1002},
        {"an RSV bit with no extension", {rawFrame(0xC1, touch)}, {}, 1002},
        {"a reserved opcode", {rawFrame(0x83, "")}, {}, 1002},
        {"a fragmented ping", {rawFrame(0x09, "")}, {}, 1002},
        {"a ping of 126 bytes", {clientFrame(9, std::string(126, 'p'))}, {}, 1002},
        {"a continuation with no message", {rawFrame(0x80, "x")}, {}, 1002},
        {"a new message inside a fragmented one", {rawFrame(0x01, "a") + rawFrame(0x81, "b")}, {}, 1002},
        {"the top bit of a 64-bit length", {"\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x05"s + "\x11\x22\x33\x44" + "hello"}, {},
         1002},
        {"above the bound", {clientFrame(2, large).substr(0, 20)}, {}, 1009},
        {"fragments above the bound", {rawFrame(0x02, std::string(40000, 'a')) + rawFrame(0x80, std::string(40000, 'b'))},
         {}, 1009},
        // A message is bounded in fragments as in bytes: empty ones would never fill it.
        {"empty fragments without end", {[&] {
             // One opening fragment and 300 empty ones, with no FIN: the payload stays at one
             // byte, so a bound on bytes alone would let this go on.
             std::string reads = rawFrame(0x01, "{");
             for (int i = 0; i < 300; ++i) reads += rawFrame(0x00, "");
             return reads;
         }()},
         {}, 1009},
        {"as many fragments as a message may have", {[&] {
             // 1 + 254 + 1 = 256 fragments are still taken. With the row above, which fails by its
             // 301st, this holds the limit between 256 and 300.
             std::string reads = rawFrame(0x01, "{");
             for (int i = 0; i < 254; ++i) reads += rawFrame(0x00, "");
             return reads + rawFrame(0x80, "}");
         }()},
         {{1, "{}"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A parser for each row, because it keeps unread bytes and half-joined messages from one
        // append() to the next.
        Frame::Parser parser;
        std::vector<std::pair<int, std::string>> frames;
        for (const auto& read : c.reads) {
            // One read may complete several frames or none, so next() is called until it gives
            // nothing. That happens both when bytes are lacking and after a failure, which is why
            // failure() is compared as well.
            parser.append(read);
            while (auto frame = parser.next()) frames.emplace_back(frame->opcode, frame->payload);
        }
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(parser.failure(), c.failure);
    }
}

// A message whose fragments still come after its time is ended, whatever comes between them;
// one that ends in time is taken, and the next message has a time of its own.
TEST(LocalAPIWebSocketFrame, AMessageHasItsTime) {
    using Clock = Frame::Parser::Clock;
    // Any fixed point will do, since only the differences between the times given to append()
    // matter here.
    const Clock::time_point start{};
    Frame::Parser parser;
    parser.append(rawFrame(0x01, "{"), start);
    EXPECT_FALSE(parser.next());
    // Ten seconds after its first fragment the message is still in time.
    parser.append(rawFrame(0x80, "}"), start + std::chrono::seconds(10));
    EXPECT_EQ(parser.next()->payload, "{}");
    // The second message starts at 11 s. Were the time still counted from the first message, the
    // ping at 15 s would already be refused.
    parser.append(rawFrame(0x01, "{"), start + std::chrono::seconds(11));
    EXPECT_FALSE(parser.next());
    parser.append(clientFrame(9, "p"), start + std::chrono::seconds(15));
    EXPECT_EQ(parser.next()->opcode, Frame::ping);
    // Now 11 s after the opening fragment. The ping is valid in itself, but its arrival shows that
    // the unfinished message is overdue, so it is not delivered and the parser fails.
    parser.append(clientFrame(9, "p"), start + std::chrono::seconds(22));
    EXPECT_FALSE(parser.next());
    EXPECT_EQ(parser.failure(), Frame::policyViolationStatus);
}

// A status that may be sent comes back without its reason: 1000 is 0x03E8, so the reply is 88 02
// 03 E8. An empty close gets an empty reply.
TEST(LocalAPIWebSocketFrame, TheCloseReplyEchoesOnlyAStatusAnEndpointMaySend) {
    // The status goes in network byte order, high byte first: 1011 becomes 03 F3.
    const auto close = [](std::uint16_t status, const std::string& reason = "") {
        return std::string{static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)} + reason;
    };
    struct Case {
        std::string payload;
        std::string reply;
    };
    // The answer 03 EA is 1002, given for a payload of one byte, which cannot hold a status, and
    // for statuses that may not appear in a close frame, such as 1005 and 1015. The answer 03 EF
    // is 1007, because a reason of the single byte FF is not UTF-8.
    const Case cases[] = {
        {"", "\x88\x00"s},
        {close(1000, "bye"), "\x88\x02\x03\xE8"s},
        {close(1011), "\x88\x02\x03\xF3"s},
        {close(4999), "\x88\x02\x13\x87"s},
        {"\x03"s, "\x88\x02\x03\xEA"s},
        {close(999), "\x88\x02\x03\xEA"s},
        {close(1005), "\x88\x02\x03\xEA"s},
        {close(1015), "\x88\x02\x03\xEA"s},
        {close(2999), "\x88\x02\x03\xEA"s},
        {close(26450), "\x88\x02\x03\xEA"s},
        {close(1000, "\xFF"), "\x88\x02\x03\xEF"s},
    };
    for (const auto& c : cases) {
        // The payloads hold raw bytes, so gtest's printer makes them readable in the trace.
        SCOPED_TRACE(::testing::PrintToString(c.payload));
        EXPECT_EQ(Frame::closeReply(c.payload), c.reply);
    }
}

// The accept value is the Base64 of a SHA-1 over the key and a GUID fixed by the protocol, so the
// RFC's sample pair checks the whole computation. The rows then check how the key is found in the
// header.
TEST(LocalAPIWebSocketHandshake, TheSampleKeyOfTheProtocolAndTheKeyHeader) {
    EXPECT_EQ(Handshake::switchingProtocolsReply("dGhlIHNhbXBsZSBub25jZQ=="),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    struct Case {
        const char* name;
        std::string header;
        std::optional<std::string> key;
    };
    // A blank value counts as missing, but it does not end the search: in the last row the empty
    // first line is skipped and the second gives "k".
    const Case cases[] = {
        {"any letter case, spaces around the colon", "GET /v1/ws HTTP/1.1\r\nsEc-WebSocket-KEY \t: abc== \r\n", "abc=="},
        {"the first of two", "GET / HTTP/1.1\r\nSec-WebSocket-Key: one\r\nSec-WebSocket-Key: two\r\n", "one"},
        {"missing", "GET /v1/ws HTTP/1.1\r\nUpgrade: websocket\r\n", std::nullopt},
        {"empty", "GET /v1/ws HTTP/1.1\r\nSec-WebSocket-Key:  \t\r\n", std::nullopt},
        {"a line without a value is passed over", "GET / HTTP/1.1\r\nSec-WebSocket-Key:\r\nSec-WebSocket-Key: k\r\n", "k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Handshake::key(c.header), c.key);
    }
}

// The opening handshake as RFC 6455 §4.2.1 has a server read it.
TEST(LocalAPIWebSocketHandshake, RequestsThatAreNoHandshakeAreRefused) {
    // These parts form a valid handshake. The refused rows change or leave out one thing, so the
    // expected error can only come from that.
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string version = "Sec-WebSocket-Version: 13\r\n";
    struct Case {
        const char* name;
        std::string header;
        int status;  // 0: taken
        std::string error = {};
    };
    // A key must decode to exactly 16 bytes. Twenty Base64 letters without padding give 15, and a
    // letter outside the alphabet fails although the length is right.
    const Case cases[] = {
        {"a handshake", "GET /v1/ws HTTP/1.1\r\n" + upgrade + key + version, 0},
        {"names in any case, tokens among others", "GET /v1/ws HTTP/1.1\r\nupgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\n" +
                                                     key + "sec-websocket-version: 13\r\n", 0},
        {"version 8", "GET /v1/ws HTTP/1.1\r\n" + upgrade + key + "Sec-WebSocket-Version: 8\r\n", 426,
         "unsupported websocket version"},
        {"no version", "GET /v1/ws HTTP/1.1\r\n" + upgrade + key, 426, "unsupported websocket version"},
        {"a one-byte key", "GET /v1/ws HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Key: a\r\n" + version, 400,
         "invalid sec-websocket-key"},
        {"a key of 15 bytes", "GET /v1/ws HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Key: MTIzNDU2Nzg5MDEyMzQ1\r\n" + version,
         400, "invalid sec-websocket-key"},
        {"a key with a letter outside Base64", "GET /v1/ws HTTP/1.1\r\n" + upgrade +
                                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZ!==\r\n" + version,
         400, "invalid sec-websocket-key"},
        {"no key", "GET /v1/ws HTTP/1.1\r\n" + upgrade + version, 400, "missing sec-websocket-key"},
        {"POST", "POST /v1/ws HTTP/1.1\r\n" + upgrade + key + version, 400, "websocket handshake must be a GET over HTTP/1.1"},
        {"HEAD", "HEAD /v1/ws HTTP/1.1\r\n" + upgrade + key + version, 400, "websocket handshake must be a GET over HTTP/1.1"},
        {"HTTP/1.0", "GET /v1/ws HTTP/1.0\r\n" + upgrade + key + version, 400, "websocket handshake must be a GET over HTTP/1.1"},
        {"no Upgrade", "GET /v1/ws HTTP/1.1\r\nConnection: Upgrade\r\n" + key + version, 400, "missing upgrade: websocket"},
        {"no Connection: Upgrade", "GET /v1/ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n" + key + version,
         400, "missing upgrade: websocket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refusal = Handshake::refusal(c.header);
        // An ASSERT, so that a mismatch ends the test before the refusal's fields are compared
        // with a row they do not fit.
        ASSERT_EQ(refusal ? refusal->reply.status : 0, c.status);
        if (!refusal) continue;
        EXPECT_EQ(refusal->reply.json, nlohmann::json({{"ok", false}, {"error", c.error}}));
        // Only a 426 adds a header line, which tells the client the version it can try again with.
        EXPECT_EQ(refusal->headerLines, c.status == 426 ? "Sec-WebSocket-Version: 13\r\n" : "");
    }
}

// H.264 is the default for whatever is not exactly codec=jpeg, including the same words in
// capitals. The parameter may stand anywhere in the query.
TEST(LocalAPIWebSocketHandshake, OnlyCodecJpegAsWrittenAsksForJPEG) {
    struct Case {
        const char* target;
        Handshake::Codec codec;
    };
    const Case cases[] = {
        {"/v1/ws?codec=jpeg", Handshake::Codec::jpeg},
        {"/v1/ws?x=1&codec=jpeg", Handshake::Codec::jpeg},
        {"/v1/ws?CODEC=JPEG", Handshake::Codec::h264},
        {"/v1/ws?codec=h264", Handshake::Codec::h264},
        {"/v1/ws", Handshake::Codec::h264},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(Handshake::codec(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1"), c.codec);
    }
}

}  // namespace
}  // namespace tessaray
