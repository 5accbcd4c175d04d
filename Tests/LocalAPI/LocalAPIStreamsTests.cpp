#include "ClientFrame.h"
#include "LocalAPITestSupport.h"
#include "RawHttpClient.h"
#include "RecordingViewerInput.h"
#include "StreamServerTest.h"
#include "TessarayApp/LocalAPI/LocalAPIServer.h"
#include "TessarayApp/LocalAPI/LocalAPIStandbyJPEG.h"
#include "TessarayApp/LocalAPI/LocalAPIStreams.h"
#include "TessarayApp/LocalAPI/LocalAPIViewerCommands.h"
#include "TessarayApp/LocalAPI/LocalAPIViewerCommandsQueue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::clientFrame;
using testing::RawHttpClient;
using Kind = LocalAPIFrameFanout::Kind;

const std::string sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

// The opening handshake a browser sends for `target`.
std::string handshakeRequest(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: " + sampleKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A viewer as a browser is one: the handshake, then unmasked binary messages in and masked
// commands out.
class Viewer {
public:
    explicit Viewer(std::uint16_t port, const std::string& target = "/v1/ws") : client(port) {
        client.send(handshakeRequest(target));
        handshake = client.readReply();
    }
    // The next message's payload; none when it does not come in time.
    std::optional<std::string> next(std::chrono::milliseconds timeout = 5000ms) {
        const auto head = client.read(2, timeout);
        if (!head) return std::nullopt;
        EXPECT_EQ(static_cast<unsigned char>((*head)[0]), 0x82);
        std::uint64_t length = static_cast<unsigned char>((*head)[1]);
        EXPECT_LT(length, 128u) << "masked";
        if (length >= 126) {
            const auto extended = client.read(length == 126 ? 2 : 8, timeout);
            if (!extended) return std::nullopt;
            length = 0;
            for (const char byte : *extended) length = (length << 8) | static_cast<unsigned char>(byte);
        }
        return client.read(length, timeout);
    }
    void command(const std::string& json) { client.send(clientFrame(1, json)); }

    RawHttpClient client;
    std::optional<RawHttpClient::Reply> handshake;
};

using LocalAPIStreamsTest = testing::StreamServerTest;

TEST_F(LocalAPIStreamsTest, MJPEGPartsAreExactAndStartWithTheNextPush) {
    RawHttpClient client(port);
    client.send("GET /v1/stream?maxwidth=320 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string header = LocalAPIStreams::mjpegHeader();
    EXPECT_EQ(header,
              "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame_boundary_tessaray\r\n"
              "Cache-Control: no-cache, no-store, must-revalidate\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(client.read(header.size()), header);
    ASSERT_TRUE(subscribers(Kind::jpeg, 1));
    // Nothing before a frame is pushed: no standby frame, no preamble.
    EXPECT_TRUE(client.staysSilent(100ms));
    const std::string jpeg = "\xFF\xD8 a frame of any width \xFF\xD9";
    server->frames().pushFrame(jpeg);
    server->frames().pushFrame("second");
    const std::string parts = "--frame_boundary_tessaray\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                              std::to_string(jpeg.size()) + "\r\n\r\n" + jpeg +
                              "\r\n--frame_boundary_tessaray\r\nContent-Type: image/jpeg\r\nContent-Length: 6\r\n\r\n"
                              "second\r\n";
    EXPECT_EQ(client.read(parts.size()), parts);
}

TEST_F(LocalAPIStreamsTest, ASlowMJPEGClientSkipsFramesWhileAFastOneGetsThemAll) {
    RawHttpClient fast(port);
    RawHttpClient slow(port);
    for (auto* client : {&fast, &slow}) client->send("GET /mjpeg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::size_t header = LocalAPIStreams::mjpegHeader().size();
    ASSERT_TRUE(fast.read(header));
    ASSERT_TRUE(subscribers(Kind::jpeg, 2));
    constexpr int frames = 120;
    const std::string filler(256 * 1024, 'j');
    const auto frame = [&](int i) { return std::to_string(1000 + i) + filler; };
    const std::size_t part = LocalAPIStreams::mjpegPartHead(frame(0).size()).size() + frame(0).size() + 2;
    for (int i = 0; i < frames; ++i) {
        server->frames().pushFrame(frame(i));
        const auto got = fast.read(part);
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(got->substr(got->size() - 2 - frame(i).size(), 4), std::to_string(1000 + i));
    }
    ASSERT_TRUE(slow.read(header));
    std::vector<int> seen;
    while (auto got = slow.read(part, 500ms)) seen.push_back(std::stoi(got->substr(got->size() - 2 - frame(0).size(), 4)));
    ASSERT_FALSE(seen.empty());
    EXPECT_LT(seen.size(), static_cast<std::size_t>(frames));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 1000 + frames - 1);
}

TEST_F(LocalAPIStreamsTest, AClientThatLeavesTakesItsSubscriptionAtOnce) {
    struct Case {
        const char* name;
        std::string request;
        Kind kind;
    };
    const Case cases[] = {
        {"MJPEG", "GET /v1/screen.mjpeg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Kind::jpeg},
        {"H.264 viewer", handshakeRequest("/ws"), Kind::h264},
        {"JPEG viewer", handshakeRequest("/v1/ws?codec=jpeg"), Kind::jpeg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            RawHttpClient client(port);
            client.send(c.request);
            ASSERT_TRUE(subscribers(c.kind, 1));
        }
        // No frame has to come for the stream to notice: encoding stops with the client.
        EXPECT_TRUE(subscribers(c.kind, 0));
    }
}

TEST_F(LocalAPIStreamsTest, TheHandshakeAnswersExactlyOrRefuses) {
    Viewer viewer(port);
    ASSERT_TRUE(viewer.handshake);
    EXPECT_EQ(viewer.handshake->head, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n");

    // Without a key: 400, and the connection goes on serving requests.
    RawHttpClient refused(port);
    refused.send("GET /v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n");
    const auto reply = refused.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, R"({"error":"missing sec-websocket-key","ok":false})");
    refused.send("OPTIONS /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto next = refused.readReply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 204);

    // A page of another site cannot watch the phone.
    RawHttpClient foreign(port);
    foreign.send("GET /v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://example.com\r\nSec-WebSocket-Key: " +
                 sampleKey + "\r\n\r\n");
    const auto forbidden = foreign.readReply();
    ASSERT_TRUE(forbidden);
    EXPECT_EQ(forbidden->status, 403);
    // Only the viewer that was let in watches, once its push loop has subscribed.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         server->frames().subscriberCount(Kind::h264) == 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server->frames().subscriberCount(Kind::h264), 1u);
}

TEST_F(LocalAPIStreamsTest, AnH264ViewerStartsFromTheLatestKeyFrameAndDecodesFromTheNext) {
    auto& frames = server->frames();
    frames.pushH264Frame("\x01old-key");
    frames.pushH264Frame("\x00old-delta"s);
    Viewer viewer(port);
    EXPECT_EQ(viewer.next(), "\x01old-key");
    // Asked for before the latest key frame went out.
    EXPECT_TRUE(frames.takeKeyframeRequest());
    // Deltas of before the requested key frame cannot be decoded here.
    frames.pushH264Frame("\x00stale"s);
    frames.pushH264Frame("\x01new-key");
    frames.pushH264Frame("\x00" "d1"s);
    EXPECT_EQ(viewer.next(), "\x01new-key");
    EXPECT_EQ(viewer.next(), "\x00" "d1"s);

    // A second viewer gets its own subscription; both receive the same packets.
    Viewer second(port);
    ASSERT_TRUE(subscribers(Kind::h264, 2));
    EXPECT_EQ(second.next(), "\x01new-key");
    frames.pushH264Frame("\x01key-3");
    EXPECT_EQ(viewer.next(), "\x01key-3");
    EXPECT_EQ(second.next(), "\x01key-3");
}

TEST_F(LocalAPIStreamsTest, AJPEGViewerGetsAFrameAtOnce) {
    {
        Viewer viewer(port, "/v1/ws?codec=jpeg");
        EXPECT_EQ(viewer.next(), LocalAPIStandbyJPEG::data());
        ASSERT_TRUE(subscribers(Kind::jpeg, 1));
        server->frames().pushFrame("pushed");
        EXPECT_EQ(viewer.next(), "pushed");
    }
    ASSERT_TRUE(subscribers(Kind::jpeg, 0));
    server->slots().rawFrameProvider = [](std::int64_t width) -> std::optional<std::string> {
        return "current@" + std::to_string(width);
    };
    Viewer viewer(port, "/ws?codec=jpeg");
    EXPECT_EQ(viewer.next(), "current@540");
}

TEST_F(LocalAPIStreamsTest, CommandsArriveHoweverTheReadsCutThem) {
    Viewer viewer(port);
    const std::string contact = clientFrame(1, R"({"action":"touch","x":0,"y":0})");
    const std::string release = clientFrame(2, R"({"action":"touch","type":"release","x":1,"y":1})");
    const std::string ping = clientFrame(9, "are you there");
    // Two in one write, then one over three writes with a ping between.
    viewer.client.send(contact + release);
    const std::string split = clientFrame(1, R"({"action":"key","usage":40})");
    viewer.client.send(split.substr(0, 3));
    std::this_thread::sleep_for(20ms);
    viewer.client.send(split.substr(3, 4));
    std::this_thread::sleep_for(20ms);
    viewer.client.send(split.substr(7) + ping + clientFrame(1, "not json") + clientFrame(1, "[1]") +
                       clientFrame(1, R"({"action":"key_reset"})"));
    for (int i = 0; i < 500 && input->calls().size() < 4; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(input->texts(), (std::vector<std::string>{"contact 0 0", "release 65535 65535", "down 40 '' 0", "keyboardReset"}));
    EXPECT_EQ(viewer.client.read(15), "\x8A\x0D" "are you there");
}

// A Ping is answered with a Pong carrying its data, and a Close with a Close echoing its code,
// after which the connection ends; a frame against the rules ends it with 1002, a message past
// the bound with 1009, a text that is not UTF-8 with 1007.
TEST_F(LocalAPIStreamsTest, PingsAndClosesAreAnswered) {
    struct Case {
        const char* name;
        std::string sent;
        std::string answer;
        bool closes;
    };
    const Case cases[] = {
        {"a ping", clientFrame(9, "hi"), "\x8A\x02hi", false},
        {"an empty ping", clientFrame(9, ""), "\x8A\x00"s, false},
        {"an unmasked ping", clientFrame(9, "x", ""), "\x88\x02\x03\xEA", true},
        {"a close with a status no endpoint sends", clientFrame(8, "\x03\xED"), "\x88\x02\x03\xEA", true},
        {"a message past the bound", clientFrame(2, std::string(70000, 'x')), "\x88\x02\x03\xF1", true},
        {"a text that is not UTF-8", clientFrame(1, "{\"a\":\"\xFF\"}"), "\x88\x02\x03\xEF", true},
        {"a close with a code and a reason", clientFrame(8, "\x03\xE8" "bye"), "\x88\x02\x03\xE8", true},
        {"a close without a code", clientFrame(8, ""), "\x88\x00"s, true},
        {"a ping too long for a control frame", clientFrame(9, std::string(126, 'p')), "\x88\x02\x03\xEA", true},
        {"a pong, then a close", clientFrame(10, "late") + clientFrame(8, "\x0F\xA0"), "\x88\x02\x0F\xA0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Viewer viewer(port);
        ASSERT_TRUE(viewer.handshake);
        viewer.client.send(c.sent);
        EXPECT_EQ(viewer.client.read(c.answer.size()), c.answer);
        if (c.closes) {
            EXPECT_TRUE(viewer.client.waitForClose());
        } else {
            EXPECT_TRUE(viewer.client.staysSilent(100ms));
        }
    }
}

// Pings faster than the Pongs go out wait as one: the newest one's data, in the Pong after.
TEST_F(LocalAPIStreamsTest, AFloodOfPingsIsAnsweredWithTheNewestData) {
    Viewer viewer(port);
    std::string pings;
    for (int i = 0; i < 5000; ++i) pings += clientFrame(9, std::to_string(i));
    viewer.client.send(pings);
    std::string last;
    int pongs = 0;
    while (last != "4999") {
        const auto head = viewer.client.read(2, 2000ms);
        ASSERT_TRUE(head) << "after " << pongs << " pongs, the last " << last;
        ASSERT_EQ(static_cast<unsigned char>((*head)[0]), 0x8A);
        last = *viewer.client.read(static_cast<unsigned char>((*head)[1]));
        ++pongs;
    }
    EXPECT_LT(pongs, 5000);
    EXPECT_TRUE(viewer.client.staysSilent(100ms));
}

// A viewer that goes while it holds a finger and a key down leaves nothing held on the phone.
TEST_F(LocalAPIStreamsTest, AViewerGoneMidPressLetsGoOfWhatItHeld) {
    {
        Viewer viewer(port);
        viewer.client.send(clientFrame(1, R"({"action":"touch","x":0.25,"y":0.5})") +
                           clientFrame(2, R"({"action":"key","usage":4,"char":"a"})"));
        for (int i = 0; i < 500 && input->calls().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    }
    for (int i = 0; i < 500 && input->calls().size() < 4; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(input->texts(),
              (std::vector<std::string>{"contact 16383 32767", "down 4 'a' 0", "release 16383 32767", "up 4 '' 0"}));
}

// Releases it cannot read in full still go out, so nothing stays held once the viewer has gone.
TEST_F(LocalAPIStreamsTest, AMalformedReleaseStillLetsGo) {
    struct Case {
        std::string press;
        std::string release;
        std::string let;
    };
    const Case cases[] = {
        {R"({"action":"touch","x":0.25,"y":0.5})", R"({"action":"release_touch","x":0.25,"y":0.5,"pressedAt":1e30})",
         "releaseTouch 16383 32767 140000 "},
        {R"({"action":"touch","x":0.25,"y":0.5})",
         R"({"action":"release_touch","x":0.25,"y":0.5,"pressedAt":18446744073709551615})", "releaseTouch 16383 32767 140000 "},
        {R"({"action":"key","usage":4})", R"({"action":"key","down":false,"usage":4,"mods":300})", "up 4 '' 0"},
        {R"({"action":"key","usage":225})", R"({"action":"key","down":false,"usage":225,"mods":-1})", "up 225 '' 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        input->clear();
        {
            Viewer viewer(port);
            viewer.client.send(clientFrame(1, c.press) + clientFrame(1, c.release));
            for (int i = 0; i < 500 && input->calls().size() < 2; ++i) std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(100ms);
        const auto made = input->texts();
        ASSERT_EQ(made.size(), 2u) << ::testing::PrintToString(made);
        EXPECT_TRUE(made[1].starts_with(c.let)) << made[1];
    }
}

// While an exclusive owner holds the phone a viewer's presses are dropped, and so it has nothing
// to let go of when it goes: the owner's gesture is left alone.
TEST_F(LocalAPIStreamsTest, AViewerWhosePressesWereDroppedReleasesNothing) {
    server->slots().allowsManualInput = [] { return false; };
    {
        Viewer viewer(port);
        viewer.command(R"({"action":"touch","x":0.25,"y":0.5})");
        viewer.command(R"({"action":"key","usage":4,"char":"a"})");
        // A release goes out all the same, after the presses were dropped.
        viewer.command(R"({"action":"key_reset"})");
        for (int i = 0; i < 500 && input->calls().empty(); ++i) std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(input->texts(), std::vector<std::string>{"keyboardReset"});
}

// A viewer that goes takes its waiting commands with it: taps queued behind a busy writer never
// reach the phone after it has left.
TEST_F(LocalAPIStreamsTest, AViewerThatGoesDropsItsWaitingCommands) {
    input->holdSends(true);
    {
        Viewer viewer(port, "/v1/ws?codec=jpeg");
        std::string taps;
        for (int i = 0; i < 20; ++i) taps += clientFrame(1, R"({"action":"tap"})");
        // A key-frame request skips the line: once it has run, every tap before it is waiting.
        viewer.client.send(taps + clientFrame(1, R"({"action":"keyframe"})"));
        bool requested = false;
        for (int i = 0; i < 500 && !requested; ++i) {
            requested = server->frames().takeKeyframeRequest();
            if (!requested) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(requested);
        EXPECT_EQ(input->texts(), std::vector<std::string>{"tap 32767 32767"});
    }
    // The connection's end reaches the viewer's commands before its subscription goes.
    ASSERT_TRUE(subscribers(Kind::jpeg, 0));
    mainHasRun();
    for (int i = 0; i < 20; ++i) {
        input->sendHeld();
        mainHasRun();
    }
    EXPECT_EQ(input->texts(), std::vector<std::string>{"tap 32767 32767"});
}

// The viewers' streams with a reading queue of the test's own, which it can stall.
class LocalAPIStreamsReadingTest : public testing::StreamServerTest {
protected:
    void SetUp() override {
        StreamServerTest::SetUp();
        const auto fanout = std::make_shared<LocalAPIFrameFanout>();
        LocalAPIStreams::Dependencies dependencies;
        dependencies.frames = fanout;
        dependencies.pushPool = std::make_shared<WorkerPool>("test.streams", 1);
        dependencies.mainExecutor = &main;
        dependencies.firstJPEG = [](std::int64_t) { return std::string("\xFF\xD8\xFF\xD9"); };
        dependencies.openViewerCommands = [this, fanout] {
            LocalAPIViewerCommandsQueue::Binding binding;
            // The queue lets go of its viewer on the main queue, which can outlive the server.
            binding.control = [control = server->slots().controlProvider()] { return control; };
            binding.inputFactory = [input = input](std::shared_ptr<ControlClient>) { return input; };
            binding.run = [this, fanout](nlohmann::json command, LocalAPIViewerInputFactory inputFactory) {
                return LocalAPIViewerCommands::run(std::move(command), server->slots(), std::move(inputFactory),
                                                   testing::fakePhoneFactory(record), *fanout);
            };
            return LocalAPIViewerCommandsQueue::create(main, std::move(binding));
        };
        dependencies.commandReading = reading;
        const auto streams = std::make_shared<LocalAPIStreams>(std::move(dependencies));
        server->webSocketHandoff = [streams](const std::string& header, const std::shared_ptr<LocalAPIConnection>& connection) {
            return streams->handleWebSocketUpgrade(header, connection);
        };
    }
    // Holds the reading queue until the stall is let go.
    void stallReading() {
        std::promise<void> stalling;
        reading->post([stalled = stall.get_future().share(), &stalling] {
            stalling.set_value();
            stalled.wait();
        });
        stalling.get_future().wait();
    }
    void TearDown() override {
        if (!released) stall.set_value();
    }
    void release() {
        released = true;
        stall.set_value();
    }

    const std::shared_ptr<SerialQueue> reading = std::make_shared<SerialQueue>("test.viewer-commands");
    std::promise<void> stall;
    bool released = false;
};

// Viewers' frames are read as JSON off the server's queue: while their reading is held up, other
// connections are served, and the commands come once it goes on.
TEST_F(LocalAPIStreamsReadingTest, AViewersCommandsAreReadWhereTheyHoldUpNoOtherConnection) {
    stallReading();
    Viewer viewer(port, "/v1/ws?codec=jpeg");
    viewer.command(R"({"action":"tap"})");
    // The frame was cut and handed over to be read.
    for (int i = 0; i < 500 && reading->pendingCount() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(reading->pendingCount(), 1u);
    RawHttpClient other(port);
    other.send("GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto reply = other.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(input->texts(), std::vector<std::string>{});
    release();
    for (int i = 0; i < 500 && input->calls().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(input->texts(), std::vector<std::string>{"tap 32767 32767"});
}

// A viewer that sends far more than waits unread while its commands are not read, and far more
// than its line takes, is held back rather than closed: once reading goes on, every command
// reaches the phone, in the order sent.
TEST_F(LocalAPIStreamsReadingTest, AViewerThatSendsFasterThanItsCommandsAreReadIsHeldBack) {
    stallReading();
    Viewer viewer(port, "/v1/ws?codec=jpeg");
    constexpr int taps = 30000;
    std::vector<std::string> expected;
    std::string frames;
    for (int i = 0; i < taps; ++i) {
        const std::string x = std::to_string((i % 1000) / 1000.0);
        frames += clientFrame(1, R"({"action":"tap","x":)" + x + R"(,"y":0})");
        expected.push_back("tap " + std::to_string(static_cast<int>(std::floor(std::stod(x) * 65535))) + " 0");
    }
    // Sent from a thread of its own, as the server stops reading the viewer on the way; what it
    // sent first has piled up unread meanwhile.
    std::thread sender([&] { viewer.client.send(frames); });
    std::this_thread::sleep_for(200ms);
    release();
    sender.join();
    for (int i = 0; i < 3000 && input->calls().size() < expected.size(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(input->texts(), expected);
}

TEST_F(LocalAPIStreamsTest, AnOversizedCommandFrameEndsTheViewer) {
    Viewer viewer(port);
    viewer.client.send("\x81\xFF\x00\x00\x00\x01\x00\x00\x00\x00"s + "\x01\x02\x03\x04");
    // With a Close saying why (1009, too big).
    EXPECT_EQ(viewer.client.read(4), "\x88\x02\x03\xF1"s);
    EXPECT_TRUE(viewer.client.waitForClose());
}

TEST_F(LocalAPIStreamsTest, APausedH264ViewerDropsToTheNextKeyFrameAndAsksForIt) {
    Viewer viewer(port);
    auto& frames = server->frames();
    // The request every new viewer makes comes first.
    bool joined = false;
    for (int i = 0; i < 500 && !joined; ++i) {
        joined = frames.takeKeyframeRequest();
        if (!joined) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(joined);
    const std::string filler(32 * 1024, 'p');
    const auto packet = [&](int i) {
        std::string bytes(1, i % 100 == 0 ? '\1' : '\0');
        bytes += std::to_string(10000 + i);
        return bytes + filler;
    };
    const auto number = [](const std::string& payload) { return std::stoi(payload.substr(1, 5)) - 10000; };
    // The key frame pushed after the viewer asked reaches it: its push loop subscribed first.
    frames.pushH264Frame(packet(0));
    const auto first = viewer.next();
    ASSERT_TRUE(first);
    std::vector<int> seen{number(*first)};
    ASSERT_EQ(seen.front(), 0);
    // The viewer reads nothing while 3000 packets (about 100 MB) are pushed, slowly enough that
    // none is lost before the send queue.
    bool asked = false;
    for (int i = 1; i < 3000; ++i) {
        frames.pushH264Frame(packet(i));
        if (i % 4 == 3) std::this_thread::sleep_for(1ms);
        asked = frames.takeKeyframeRequest() || asked;
    }
    EXPECT_TRUE(asked);
    while (auto got = viewer.next(1000ms)) seen.push_back(number(*got));
    EXPECT_LT(seen.size(), 3000u);
    // After each gap the stream goes on at a key frame.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        if (seen[i] != seen[i - 1] + 1) {
            EXPECT_EQ(seen[i] % 100, 0) << "after " << seen[i - 1];
        }
    }
}

class LocalAPIStreamBoundsTest : public testing::StreamServerTest {
protected:
    void SetUp() override {
        limits.idle = 300ms;
        maxConnections = 2;
        maxStreams = 2;
        StreamServerTest::SetUp();
    }
    // Pushes frames of `size` bytes, one every `every`, until the table is empty (true) or 20 s
    // have passed.
    bool pushUntilUnsubscribed(Kind kind, std::size_t size, std::chrono::milliseconds every) {
        const std::string frame = "\1" + std::string(size - 1, 'f');
        for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            if (server->frames().subscriberCount(kind) == 0) return true;
            if (kind == Kind::jpeg) server->pushFrame(frame);
            else server->pushH264Frame(frame);
            std::this_thread::sleep_for(every);
        }
        return false;
    }
    void stalledStreamClientsAreClosed();
    // Waits until the viewer's input has made `count` calls.
    bool inputCalls(std::size_t count) {
        for (int i = 0; i < 1000 && input->calls().size() < count; ++i) std::this_thread::sleep_for(10ms);
        return input->calls().size() >= count;
    }
};

// A client that keeps its socket but takes nothing for the time-out is closed, whether the phone's
// picture changes (large frames fill every buffer) or stands still (a small keep-alive now and
// then, which the kernel would take for ever): it gives back its place, its subscription (the
// encoders stop) and the finger and key it held down.
void LocalAPIStreamBoundsTest::stalledStreamClientsAreClosed() {
    struct Screen {
        const char* name;
        std::size_t frameSize;
        std::chrono::milliseconds every;
    };
    const Screen screens[] = {{"changing", 256 * 1024, 5ms}, {"still", 64, 50ms}};
    struct Stream {
        const char* name;
        Kind kind;
        std::string target;  // empty: MJPEG
    };
    const Stream streams[] = {{"MJPEG", Kind::jpeg, ""}, {"JPEG viewer", Kind::jpeg, "/v1/ws?codec=jpeg"},
                              {"H.264 viewer", Kind::h264, "/v1/ws"}};
    // The H.264 viewer starts from this key frame, which alone is more than the client takes.
    server->frames().pushH264Frame("\1" + std::string(32 * 1024, 'k'));
    for (const auto& screen : screens) {
        for (const auto& stream : streams) {
            SCOPED_TRACE(std::string(stream.name) + " of a " + screen.name + " phone");
            input->clear();
            ASSERT_TRUE(subscribers(stream.kind, 0));
            if (stream.target.empty()) {
                RawHttpClient mjpeg(port);
                mjpeg.shrinkReceiveBuffer();
                mjpeg.send("GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                ASSERT_TRUE(subscribers(Kind::jpeg, 1));
                EXPECT_TRUE(pushUntilUnsubscribed(Kind::jpeg, screen.frameSize, screen.every));
                continue;
            }
            Viewer viewer(port, stream.target);
            ASSERT_TRUE(viewer.handshake);
            viewer.client.shrinkReceiveBuffer();
            viewer.command(R"({"action":"touch","x":0.25,"y":0.5})");
            viewer.command(R"({"action":"key","usage":4})");
            ASSERT_TRUE(inputCalls(2));
            ASSERT_TRUE(subscribers(stream.kind, 1));
            EXPECT_TRUE(pushUntilUnsubscribed(stream.kind, screen.frameSize, screen.every));
            EXPECT_TRUE(inputCalls(4));
            EXPECT_EQ(input->texts(), (std::vector<std::string>{"contact 16383 32767", "down 4 '' 0",
                                                                "release 16383 32767", "up 4 '' 0"}));
        }
    }
}

TEST_F(LocalAPIStreamBoundsTest, AStreamClientThatStopsReadingIsClosed) { stalledStreamClientsAreClosed(); }

// A kernel that refuses the stream's socket bounds: what the peer has acknowledged judges it.
class LocalAPIStreamBoundsRefusedTest : public LocalAPIStreamBoundsTest {
protected:
    void SetUp() override {
        limits.boundStream = [](int, Nanoseconds, std::size_t) {
            errno = ENOPROTOOPT;
            return false;
        };
        LocalAPIStreamBoundsTest::SetUp();
    }
};

TEST_F(LocalAPIStreamBoundsRefusedTest, AStreamClientThatStopsReadingIsStillClosed) { stalledStreamClientsAreClosed(); }

// What it sends still flows to a client that reads, however long it watches.
TEST_F(LocalAPIStreamBoundsRefusedTest, AClientThatReadsStaysConnected) {
    Viewer viewer(port, "/v1/ws?codec=jpeg");
    ASSERT_TRUE(viewer.next());
    ASSERT_TRUE(subscribers(Kind::jpeg, 1));
    const std::string frame(256 * 1024, 'f');
    for (const auto end = std::chrono::steady_clock::now() + 10 * limits.idle; std::chrono::steady_clock::now() < end;) {
        server->pushFrame(frame);
        ASSERT_EQ(viewer.next(), frame);
    }
    EXPECT_EQ(server->frames().subscriberCount(Kind::jpeg), 1u);
}

// Viewers never take the places of requests: they have a bound of their own.
TEST_F(LocalAPIStreamBoundsTest, StreamsHaveABoundOfTheirOwn) {
    std::vector<std::unique_ptr<RawHttpClient>> streams;
    for (int i = 0; i < 2; ++i) {
        streams.push_back(std::make_unique<RawHttpClient>(port));
        streams.back()->send("GET /mjpeg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    ASSERT_TRUE(subscribers(Kind::jpeg, 2));
    std::vector<std::unique_ptr<RawHttpClient>> requests;
    for (int i = 0; i < 2; ++i) {
        requests.push_back(std::make_unique<RawHttpClient>(port));
        requests.back()->send("GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const auto reply = requests.back()->readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    // A third stream is refused, and its connection ends; it takes the place of a request that
    // went, once the server has seen it go.
    requests.pop_back();
    std::unique_ptr<Viewer> refused;
    for (int attempt = 0; attempt < 100 && !(refused && refused->handshake); ++attempt) {
        std::this_thread::sleep_for(10ms);
        refused = std::make_unique<Viewer>(port);
    }
    ASSERT_TRUE(refused->handshake);
    EXPECT_EQ(refused->handshake->status, 503);
    EXPECT_EQ(refused->handshake->body, R"({"error":"too many streams","ok":false})");
    EXPECT_TRUE(refused->client.waitForClose());
    // Once a stream has gone its place is free again.
    streams.pop_back();
    std::optional<int> status;
    for (int attempt = 0; attempt < 100 && status != 101; ++attempt) {
        std::this_thread::sleep_for(10ms);
        Viewer again(port);
        status = again.handshake ? again.handshake->status : 0;
    }
    EXPECT_EQ(status, 101);
}

}  // namespace
}  // namespace tessaray
