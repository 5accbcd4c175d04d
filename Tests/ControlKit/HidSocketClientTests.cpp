#include "ControlKit/HidSocketClient.h"
#include "Support/Clock.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/UnixSocketTestServer.h"
#include "TestSupport/InputSocketFrames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::UnixSocketTestServer;
using testing::frames;
using testing::waitForFrames;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out.push_back(static_cast<char>(value));
    return out;
}

// The writer's queue has run everything given to it so far once its thread ("tessaray.hid", the
// newest one of that name) sleeps waiting for work. A post wakes that thread before it returns,
// so the first sleep seen afterwards is the idle one. Only used around frames that never reach a
// server, where the socket cannot tell.
bool waitForWriterIdle(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        long newest = -1;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            std::getline(comm, name);
            const long tid = std::stol(entry.path().filename().string());
            if (name == "tessaray.hid" && tid > newest) newest = tid;
        }
        if (newest >= 0) {
            std::ifstream stat("/proc/self/task/" + std::to_string(newest) + "/stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

struct HidSocketClientTest : ::testing::Test {
    TempDir dir;
    std::string socketPath = dir.file("hid.sock");
};

TEST_F(HidSocketClientTest, FramesByteForByte) {
    std::string longName(300, 'n');
    // 253 ASCII bytes, then a four-byte character that the 255-byte cut splits after two bytes.
    std::string splitCharacter = std::string(253, 'c') + "\xF0\x9F\x98\x80";
    struct Case {
        const char* what;
        std::function<void(HidSocketClient&)> send;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"contact", [](auto& c) { c.touch("contact", 32768, 64000); }, bytes({1, 1, 0x00, 0x80, 0x00, 0xFA})},
        {"release", [](auto& c) { c.touch("release", 32768, 64000); }, bytes({1, 0, 0x00, 0x80, 0x00, 0xFA})},
        {"empty type is a contact", [](auto& c) { c.touch("", 1, 2); }, bytes({1, 1, 1, 0, 2, 0})},
        {"other type is a contact", [](auto& c) { c.touch("Release", 1, 2); }, bytes({1, 1, 1, 0, 2, 0})},
        {"corner", [](auto& c) { c.touch("contact", 65535, 0); }, bytes({1, 1, 0xFF, 0xFF, 0x00, 0x00})},
        {"low 16 bits", [](auto& c) { c.touch("contact", 0x12345, 0x10001); }, bytes({1, 1, 0x45, 0x23, 0x01, 0x00})},
        {"button press", [](auto& c) { c.button("home", "press"); }, bytes({2, 4, 0x68, 0x6F, 0x6D, 0x65, 1})},
        {"button release", [](auto& c) { c.button("home", "release"); }, bytes({2, 4, 0x68, 0x6F, 0x6D, 0x65, 0})},
        {"button empty state", [](auto& c) { c.button("home", ""); }, bytes({2, 4, 0x68, 0x6F, 0x6D, 0x65, 0})},
        {"button other state", [](auto& c) { c.button("home", "Press"); }, bytes({2, 4, 0x68, 0x6F, 0x6D, 0x65, 0})},
        {"button empty name", [](auto& c) { c.button("", "press"); }, bytes({2, 0, 1})},
        {"button long name", [&](auto& c) { c.button(longName, "press"); },
         bytes({2, 0xFF}) + std::string(255, 'n') + bytes({1})},
        {"key a down", [](auto& c) { c.key(true, 4, "a", 0); }, bytes({5, 1, 4, 0, 0, 1, 0x61})},
        {"key up, empty character", [](auto& c) { c.key(false, 0x1234, "", 0xF9); }, bytes({5, 0, 0x34, 0x12, 0xF9, 0})},
        {"key multibyte character", [](auto& c) { c.key(true, 0, "\xC3\xA9", 1); }, bytes({5, 1, 0, 0, 1, 2, 0xC3, 0xA9})},
        {"key cut inside a character", [&](auto& c) { c.key(true, 0, splitCharacter, 0); },
         bytes({5, 1, 0, 0, 0, 0xFF}) + std::string(253, 'c') + bytes({0xF0, 0x9F})},
        {"instant hard", [](auto& c) { c.instant(true); }, bytes({3, 1})},
        {"instant soft", [](auto& c) { c.instant(false); }, bytes({3, 0})},
        {"music safe on", [](auto& c) { c.musicSafe(true); }, bytes({4, 1})},
        {"music safe off", [](auto& c) { c.musicSafe(false); }, bytes({4, 0})},
        {"keyboard reset", [](auto& c) { c.keyboardReset(); }, bytes({6})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir caseDir;
        UnixSocketTestServer server(caseDir.file("hid.sock"));
        auto client = HidSocketClient::create(server.path());
        c.send(*client);
        ASSERT_TRUE(waitForFrames(server, c.expected.size()));
        client.reset();  // the writer is gone before the comparison: nothing else may arrive
        EXPECT_EQ(frames(server), c.expected);
    }
}

TEST_F(HidSocketClientTest, FramesBackToBackOnOneConnectionInCallOrder) {
    UnixSocketTestServer server(socketPath);
    auto client = HidSocketClient::create(socketPath);
    std::string expected;
    for (std::uint32_t i = 0; i < 50; ++i) {
        client->touch(i == 49 ? "release" : "contact", i, 1000 + i);
        expected += bytes({1, i == 49 ? 0 : 1, static_cast<int>(i), 0, static_cast<int>((1000 + i) & 0xFF),
                           static_cast<int>((1000 + i) >> 8)});
    }
    client->button("home", "press");
    client->keyboardReset();
    client->key(true, 4, "a", 0);
    expected += bytes({2, 4, 0x68, 0x6F, 0x6D, 0x65, 1, 6, 5, 1, 4, 0, 0, 1, 0x61});
    ASSERT_TRUE(waitForFrames(server, expected.size()));
    EXPECT_EQ(frames(server), expected);
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(HidSocketClientTest, PathAndAvailability) {
    auto client = HidSocketClient::create(socketPath);
    EXPECT_EQ(client->path(), socketPath);
    EXPECT_FALSE(client->isAvailable());
    UnixSocketTestServer server(socketPath);
    EXPECT_TRUE(client->isAvailable());
    // Asking connects nothing.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(HidSocketClientTest, FirstFrameIsLostWhileTheSocketFileIsMissing) {
    auto client = HidSocketClient::create(socketPath);
    client->instant(true);
    ASSERT_TRUE(waitForWriterIdle());
    UnixSocketTestServer server(socketPath);
    client->musicSafe(true);
    ASSERT_TRUE(waitForFrames(server, 2));
    client.reset();
    EXPECT_EQ(frames(server), bytes({4, 1}));
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(HidSocketClientTest, FrameAfterThePeerClosedIsLostAndTheNextReconnects) {
    UnixSocketTestServer server(socketPath);
    auto client = HidSocketClient::create(socketPath);
    client->instant(false);
    ASSERT_TRUE(waitForFrames(server, 2));
    ASSERT_TRUE(server.closeConnection());
    client->musicSafe(true);   // fails on the closed connection: dropped
    client->musicSafe(false);  // opens a new connection
    ASSERT_TRUE(waitForFrames(server, 4));
    client.reset();
    EXPECT_EQ(frames(server, 0), bytes({3, 0}));
    EXPECT_EQ(frames(server, 1), bytes({4, 0}));
    EXPECT_EQ(server.connectionCount(), 2u);
}

// A press never continues on another connection, where its next contact would be a touch of its
// own: once the connection it began on is lost, only its release goes on the next one, and the
// ledger counts its remaining contacts as cut.
TEST_F(HidSocketClientTest, APressWhoseConnectionWasLostIsCutAndOnlyItsReleaseGoesOnTheNext) {
    UnixSocketTestServer server(socketPath);
    const auto ledger = std::make_shared<InputDeliveryLedger>();
    auto client = HidSocketClient::create(socketPath, std::make_shared<SerialQueue>("tessaray.hid"), nullptr, ledger);
    const std::uint64_t group = ledger->beginGroup();
    {
        const InputDeliveryLedger::Joining joining(*ledger, group);
        client->touch("contact", 1, 1);
        ASSERT_TRUE(waitForFrames(server, 6));
        ASSERT_TRUE(server.closeConnection());
        client->touch("contact", 2, 2);  // meets the lost connection: not written
        client->touch("contact", 3, 3);  // would be a new touch-down on the next connection: cut
        client->touch("release", 3, 3);
        client->touch("contact", 4, 4);  // a press of its own
    }
    ASSERT_TRUE(waitForFrames(server, 18));
    client.reset();
    EXPECT_EQ(frames(server, 0), bytes({1, 1, 1, 0, 1, 0}));
    EXPECT_EQ(frames(server, 1), bytes({1, 0, 3, 0, 3, 0, 1, 1, 4, 0, 4, 0}));
    // The test engine answers nothing: the first contact went unanswered with its connection.
    EXPECT_EQ(ledger->failureOf(group), InputDeliveryTexts::connectionEnded);
    ledger->endGroup(group);
}

// Arrival times at the server, in milliseconds after `since`.
std::vector<double> arrivalsMs(const UnixSocketTestServer& server, std::uint64_t since) {
    std::vector<double> times;
    for (const auto& chunk : server.chunks()) {
        // Frames of one tap are tens of milliseconds apart, so each arrives in a read of its own.
        for (std::size_t i = 0; i < chunk.bytes.size() / 6; ++i)
            times.push_back(static_cast<double>(chunk.receivedAt - since) / 1e6);
    }
    return times;
}

TEST_F(HidSocketClientTest, TapHoldsAtLeastOneHundredMilliseconds) {
    struct Case {
        std::uint32_t holdMs;
        double holdAfterSecondContactMs;
    };
    // Lower bounds are taken from the call, which no frame can beat however late the server reads;
    // upper bounds only catch a hold gone wrong by far, since a busy machine wakes the writer late.
    constexpr double slackMs = 500;
    for (const Case c : {Case{50'000, 100}, Case{100'000, 100}, Case{160'000, 160}}) {
        SCOPED_TRACE(c.holdMs);
        TempDir caseDir;
        UnixSocketTestServer server(caseDir.file("hid.sock"));
        auto client = HidSocketClient::create(server.path());
        const std::uint64_t calledAt = monotonicNow();
        client->tap(100, 200, c.holdMs);
        ASSERT_TRUE(waitForFrames(server, 18));
        EXPECT_EQ(frames(server), bytes({1, 1, 100, 0, 200, 0, 1, 1, 100, 0, 200, 0, 1, 0, 100, 0, 200, 0}));
        const auto times = arrivalsMs(server, calledAt);
        ASSERT_EQ(times.size(), 3u);
        EXPECT_GE(times[1], 45);
        EXPECT_GE(times[2], 45 + c.holdAfterSecondContactMs);
        EXPECT_LE(times[1] - times[0], 45 + slackMs);
        EXPECT_LE(times[2] - times[0], 45 + c.holdAfterSecondContactMs + slackMs);
    }
}

TEST_F(HidSocketClientTest, TapSendsPendingTouchesFirstAndHoldsUpLaterWork) {
    UnixSocketTestServer server(socketPath);
    auto client = HidSocketClient::create(socketPath);
    const std::uint64_t calledAt = monotonicNow();
    client->touch("contact", 1, 1);
    client->tap(2, 2, 0);
    client->keyboardReset();
    ASSERT_TRUE(waitForFrames(server, 6 * 4 + 1));
    EXPECT_EQ(frames(server), bytes({1, 1, 1, 0, 1, 0, 1, 1, 2, 0, 2, 0, 1, 1, 2, 0, 2, 0, 1, 0, 2, 0, 2, 0, 6}));
    const auto chunks = server.chunks();
    // The reset waited behind the whole tap.
    EXPECT_GE(static_cast<double>(chunks.back().receivedAt - calledAt) / 1e6, 145);
}

TEST_F(HidSocketClientTest, ReleaseIsHeldBackUntilTheMinimumHold) {
    struct Case {
        const char* what;
        std::int64_t pressedAgoMs;  // negative: in the future
        std::uint32_t minHoldUs;
        double earliestAfterCallMs;
        double latestAfterCallMs;
    };
    // Holds long enough that waiting the whole hold where only its rest (or nothing) is owed stands
    // out from a busy machine's delay.
    const Case cases[] = {
        {"pressed 1 s ago", 1000, 1'200'000, 195, 200 + 500},
        {"pressed longer ago than the hold", 3000, 2'000'000, 0, 1000},
        {"pressed in the future", -10'000, 2'000'000, 0, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir caseDir;
        UnixSocketTestServer server(caseDir.file("hid.sock"));
        auto client = HidSocketClient::create(server.path());
        // Connect first, so the measured delay is only the hold.
        client->keyboardReset();
        ASSERT_TRUE(waitForFrames(server, 1));
        const std::uint64_t now = monotonicNow();
        const std::uint64_t pressedAt = now - static_cast<std::uint64_t>(c.pressedAgoMs * 1'000'000);
        client->release(10, 20, c.minHoldUs, pressedAt);
        ASSERT_TRUE(waitForFrames(server, 7));
        EXPECT_EQ(frames(server).substr(1), bytes({1, 0, 10, 0, 20, 0}));
        const double afterCallMs = static_cast<double>(server.chunks().back().receivedAt - now) / 1e6;
        EXPECT_GE(afterCallMs, c.earliestAfterCallMs);
        EXPECT_LE(afterCallMs, c.latestAfterCallMs);
        if (c.pressedAgoMs > 0 && c.pressedAgoMs * 1000 < c.minHoldUs) {
            // Never earlier than the hold measured from the press itself.
            EXPECT_GE(static_cast<double>(server.chunks().back().receivedAt - pressedAt) / 1e6, c.minHoldUs / 1000.0);
        }
    }
}

TEST_F(HidSocketClientTest, AReleasedWriterStillSendsWhatWasQueuedThenGoes) {
    UnixSocketTestServer server(socketPath);
    auto client = HidSocketClient::create(socketPath);
    const std::weak_ptr<HidSocketClient> weak = client;
    // A tap holds the queue; a shift chord waits behind it when the last owner lets go. Dropping
    // any of it would leave the finger or shift down on the phone.
    client->tap(5, 5, 100'000);
    client->key(true, 0xE1, "", 1);
    client->key(true, 4, "A", 1);
    client->key(false, 4, "A", 1);
    client->key(false, 0xE1, "", 0);
    client->release(5, 5, 0, 0);
    client.reset();
    const std::string tap = bytes({1, 1, 5, 0, 5, 0, 1, 1, 5, 0, 5, 0, 1, 0, 5, 0, 5, 0});
    const std::string chord = bytes({5, 1, 0xE1, 0, 1, 0, 5, 1, 4, 0, 1, 1, 'A', 5, 0, 4, 0, 1, 1, 'A', 5, 0, 0xE1, 0, 0, 0});
    const std::string release = bytes({1, 0, 5, 0, 5, 0});
    ASSERT_TRUE(waitForFrames(server, tap.size() + chord.size() + release.size()));
    EXPECT_EQ(frames(server), tap + chord + release);
    // The writer goes (and closes its connection) once its last work is done.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(weak.expired());
}

TEST_F(HidSocketClientTest, PathOf104BytesNeverConnects) {
    // Linux can bind a 104-byte path (its sun_path holds 108), so a listener really is there; the
    // writer still refuses it, as it must on a 104-byte sun_path.
    const std::string prefix = dir.file("");
    const std::string longPath = prefix + std::string(104 - prefix.size(), 'p');
    ASSERT_EQ(longPath.size(), 104u);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, longPath.data(), longPath.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    auto client = HidSocketClient::create(longPath);
    EXPECT_TRUE(client->isAvailable());
    client->keyboardReset();
    client->touch("contact", 1, 1);
    ASSERT_TRUE(waitForWriterIdle());
    pollfd entry{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 0), 0) << "a connection was attempted";
    ::close(listener);

    // One byte shorter connects.
    const std::string shorterPath = prefix + std::string(103 - prefix.size(), 'q');
    UnixSocketTestServer server(shorterPath);
    auto shorter = HidSocketClient::create(shorterPath);
    shorter->keyboardReset();
    EXPECT_TRUE(waitForFrames(server, 1));
}

TEST_F(HidSocketClientTest, WriteIntoAFullBufferIsBoundedThenDroppedAndReconnected) {
    UnixSocketTestServer server(socketPath);
    auto client = HidSocketClient::create(socketPath);
    server.pauseReading();
    // Key frames of 261 bytes, each naming its own number in the character text.
    constexpr int frameCount = 600;
    auto frameText = [](int number) {
        std::string text = std::to_string(number);
        return text + std::string(255 - text.size(), '.');
    };
    const auto startedAt = monotonicNow();
    for (int i = 0; i < frameCount; ++i) client->key(true, 0, frameText(i), 0);
    client->keyboardReset();
    // The engine "hangs": nothing is read until the writer gave up on the first connection.
    ASSERT_TRUE(server.waitForConnections(2));
    EXPECT_GE(static_cast<double>(monotonicNow() - startedAt) / 1e6, 250);
    server.resumeReading();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto all = frames(server);
        if (!all.empty() && all.back() == '\x06') break;
        std::this_thread::sleep_for(5ms);
    }
    client.reset();

    // Every connection carries whole frames in order; exactly one frame is missing at each
    // connection that was given up.
    std::vector<int> received;
    for (std::size_t connection = 0; connection < server.connectionCount(); ++connection) {
        std::string stream = frames(server, connection);
        if (connection + 1 == server.connectionCount()) {
            ASSERT_FALSE(stream.empty());
            ASSERT_EQ(stream.back(), '\x06');
            stream.pop_back();
        }
        ASSERT_EQ(stream.size() % 261, 0u) << "connection " << connection;
        for (std::size_t at = 0; at < stream.size(); at += 261) {
            ASSERT_EQ(stream.substr(at, 6), bytes({5, 1, 0, 0, 0, 0xFF}));
            received.push_back(std::stoi(stream.substr(at + 6, 255)));
            ASSERT_EQ(stream.substr(at + 6, 255), frameText(received.back()));
        }
        if (connection + 1 < server.connectionCount()) received.push_back(-1);  // the dropped frame
    }
    ASSERT_FALSE(received.empty());
    int expected = 0;
    for (int number : received) {
        if (number >= 0) {
            EXPECT_EQ(number, expected);
        }
        ++expected;
    }
    EXPECT_EQ(expected, frameCount);
}

}  // namespace
}  // namespace tessaray
