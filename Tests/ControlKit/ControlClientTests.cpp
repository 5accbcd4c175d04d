/*
 * Runs a ControlClient against a local HTTP engine and, where a test wants it, a Unix socket, and
 * compares what arrives with the expected JSON bodies or byte frames. Input calls take the socket
 * when its file exists and HTTP otherwise, and the tests check order, timing, dropping and the
 * sharing of one finger on these roads. Fixed touch paths run on a hand-driven clock, except where
 * a real pool is stalled on purpose. Queries are tasks run on a serial queue, and their tests
 * queue a reply first and then compare the decoded value or the error.
 */
#include "ControlKit/ControlClient.h"

#include "Support/Clock.h"
#include "Support/Executor.h"
#include "TestSupport/LoopbackHttpServer.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/UnixSocketTestServer.h"
#include "TestSupport/InputSocketFrames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LoopbackHttpServer;
using testing::TempDir;
using testing::UnixSocketTestServer;
using testing::frames;
using testing::waitForFrames;
using Reply = LoopbackHttpServer::Reply;

// Input frames as the engine reads them.
std::string touchFrame(bool contact, std::uint16_t x, std::uint16_t y) {
    // Six bytes: the type 1, the contact flag, then x and y with the low byte first. For x = 32768
    // (0x8000) the two bytes are 00 80, and for y = 64000 (0xFA00) they are 00 FA.
    return std::string{1, static_cast<char>(contact), static_cast<char>(x & 0xFF), static_cast<char>(x >> 8),
                       static_cast<char>(y & 0xFF), static_cast<char>(y >> 8)};
}
std::string buttonFrame(const std::string& name, bool press) {
    // The name is preceded by its length in one byte, so it must stay within 255 bytes. A press of
    // "home" is 2, 4, the four letters and 1, seven bytes in all.
    return std::string{2, static_cast<char>(name.size())} + name + std::string(1, static_cast<char>(press));
}

Reply replyWith(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// Each test starts with a client that has no socket path, so its input goes over HTTP until the
// test sets one. Members are destroyed in reverse order of declaration: the client goes first and
// the folder that holds the socket file goes last.
class ControlClientTest : public ::testing::Test {
protected:
    // Points the client at a listening input socket in the test's folder.
    UnixSocketTestServer& listenOnSocket() {
        // The server is made before the path is assigned, so the socket file already exists when
        // the first input call looks for it.
        socket = std::make_unique<UnixSocketTestServer>(socketPath);
        client->setHidSocketPath(socketPath);
        return *socket;
    }

    // Bodies of the engine's requests, parsed, after at least `count` have arrived.
    std::vector<std::pair<std::string, json>> posted(std::size_t count) {
        // A time-out here is recorded but does not stop the test, because a function that returns
        // a value cannot use ASSERT. Callers therefore check the size before they index the
        // result.
        EXPECT_TRUE(engine.waitForRequests(count));
        std::vector<std::pair<std::string, json>> result;
        // The result holds every request since the engine started, not just the last `count`. A
        // body that is not JSON becomes a discarded value instead of throwing, and then fails the
        // caller's comparison.
        for (const auto& request : engine.requests())
            result.emplace_back(request.path, json::parse(request.body, nullptr, false));
        return result;
    }

    // Starts the task on the queue and blocks the test's thread until it ends. An exception from
    // the task comes out of get(), which failure() relies on.
    template <class T>
    T await(Task<T> task) {
        return spawn(queue, std::move(task)).get();
    }

    // Gives the request error a task ended with, or nothing if it succeeded. Other exceptions pass
    // through and fail the test, so a cancellation cannot be mistaken for a request error.
    template <class T>
    std::optional<ControlClientRequestError> failure(Task<T> task) {
        try {
            await(std::move(task));
        } catch (const ControlClientRequestError& error) {
            return error;
        }
        return std::nullopt;
    }

    TempDir folder;
    std::string socketPath = folder.file("hid.sock");
    std::unique_ptr<UnixSocketTestServer> socket;
    LoopbackHttpServer engine;
    // Moves only when a test advances it. It drives the fixed touch paths, while the socket and
    // HTTP timings in these tests are measured in real time.
    VirtualClock clock;
    std::shared_ptr<ManualExecutor> paths = std::make_shared<ManualExecutor>(clock);
    // Outlives the client, whose HTTP thread may still be posting a query's last resumption to it.
    SerialQueue queue{"test.control"};
    std::shared_ptr<ControlClient> client = ControlClient::create(engine.baseURL(), paths);
};

// ---- The road of each input action

struct InputAction {
    const char* name;
    std::function<void(ControlClient&)> send;
    std::string frame;  // over the input socket
    const char* path;   // over HTTP
    json body;
};

// One table serves both roads, so each action is checked in both forms. Every entry must produce
// exactly one message, because the HTTP test matches posts to entries by index; a button press,
// which produces two, has tests of its own. A key frame is 5, the down flag, the usage in two
// bytes, the modifiers, the length of the text and the text.
const std::vector<InputAction>& inputActions() {
    static const std::vector<InputAction> actions = {
        {"touch contact", [](ControlClient& c) { c.touch("contact", 32768, 64000); }, touchFrame(true, 32768, 64000),
         "/touch", json{{"type", "contact"}, {"x", 32768}, {"y", 64000}}},
        {"touch release", [](ControlClient& c) { c.touch("release", 65535, 0); }, touchFrame(false, 65535, 0), "/touch",
         json{{"type", "release"}, {"x", 65535}, {"y", 0}}},
        {"button release", [](ControlClient& c) { c.button("home", "release"); }, buttonFrame("home", false), "/button",
         json{{"name", "home"}, {"state", "release"}}},
        {"key", [](ControlClient& c) { c.key(true, 4, "a", 9); }, std::string{5, 1, 4, 0, 9, 1, 'a'}, "/key",
         json{{"down", true}, {"usage", 4}, {"char", "a"}, {"mods", 9}}},
        {"key up", [](ControlClient& c) { c.key(false, 0x2C, "", 0); }, std::string{5, 0, 0x2C, 0, 0, 0}, "/key",
         json{{"down", false}, {"usage", 0x2C}, {"char", ""}, {"mods", 0}}},
        {"instant", [](ControlClient& c) { c.instant(true); }, std::string{3, 1}, "/instant", json{{"hard", true}}},
        {"music-safe", [](ControlClient& c) { c.musicSafe(false); }, std::string{4, 0}, "/music-safe",
         json{{"on", false}}},
        {"keyboard reset", [](ControlClient& c) { c.keyboardReset(); }, std::string{6}, "/keyboard-reset",
         json::object()},
    };
    return actions;
}

TEST_F(ControlClientTest, WithoutASocketPathEveryActionIsAnHttpPost) {
    for (const auto& action : inputActions()) action.send(*client);
    const auto sent = posted(inputActions().size());
    ASSERT_EQ(sent.size(), inputActions().size());
    // Comparing by index also proves the order: posts must arrive in the order of the calls.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].first, inputActions()[i].path) << inputActions()[i].name;
        EXPECT_EQ(sent[i].second, inputActions()[i].body) << inputActions()[i].name;
    }
    for (const auto& request : engine.requests()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("content-type"), "application/json");
    }
    // An action without arguments still posts an empty JSON object, not an empty body.
    EXPECT_EQ(engine.requests().back().body, "{}");
}

TEST_F(ControlClientTest, WithASocketFileEveryActionIsAFrame) {
    auto& server = listenOnSocket();
    std::string expected;
    for (const auto& action : inputActions()) {
        action.send(*client);
        expected += action.frame;
    }
    // The socket is a byte stream, so the wait is for a total length, here 37 bytes for the eight
    // frames, and the comparison is of the joined bytes.
    ASSERT_TRUE(waitForFrames(server, expected.size()));
    EXPECT_EQ(frames(server), expected);
    EXPECT_EQ(engine.requestCount(), 0u);
}

TEST_F(ControlClientTest, ThePathsFileDecidesTheRoadAtEachCall) {
    // A path whose file does not exist yet: HTTP.
    client->setHidSocketPath(socketPath);
    client->touch("contact", 1, 2);
    ASSERT_TRUE(engine.waitForRequests(1));

    // The file appears (the engine listens): the socket.
    socket = std::make_unique<UnixSocketTestServer>(socketPath);
    client->touch("contact", 3, 4);
    // One touch frame is six bytes. Nothing of the first touch, which went over HTTP, may show up
    // here.
    ASSERT_TRUE(waitForFrames(*socket, 6));
    EXPECT_EQ(frames(*socket), touchFrame(true, 3, 4));

    // The engine removes its socket: HTTP again, at the very next call.
    socket->stop();
    client->touch("release", 5, 6);
    const auto sent = posted(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].second, (json{{"type", "contact"}, {"x", 1}, {"y", 2}}));
    EXPECT_EQ(sent[1].second, (json{{"type", "release"}, {"x", 5}, {"y", 6}}));
}

TEST_F(ControlClientTest, AssigningNoPathKeepsTheWriterAndANewPathReplacesIt) {
    auto& first = listenOnSocket();
    // Assigning nothing is not a way back to HTTP: the next call must still arrive at the first
    // server.
    client->setHidSocketPath(std::nullopt);
    client->instant(false);
    ASSERT_TRUE(waitForFrames(first, 2));

    const std::string otherPath = folder.file("other.sock");
    UnixSocketTestServer second(otherPath);
    client->setHidSocketPath(otherPath);
    EXPECT_EQ(client->hidSocketPath(), otherPath);
    client->instant(true);
    ASSERT_TRUE(waitForFrames(second, 2));
    EXPECT_EQ(frames(second), (std::string{3, 1}));
    // The first server has only the frame from before the switch, so the new writer took over
    // completely.
    EXPECT_EQ(frames(first), (std::string{3, 0}));
}

TEST_F(ControlClientTest, AReplacedWriterStillSendsWhatItHadQueuedAndLaterInputWaitsBehindIt) {
    // The tap is 18 bytes, contact twice and then release. The chord is 26 bytes: shift down, A
    // down, A up, shift up.
    const std::string tap = touchFrame(true, 5, 5) + touchFrame(true, 5, 5) + touchFrame(false, 5, 5);
    const std::string chord = std::string{5, 1, '\xE1', 0, 1, 0} + std::string{5, 1, 4, 0, 1, 1, 'A'} +
                              std::string{5, 0, 4, 0, 1, 1, 'A'} + std::string{5, 0, '\xE1', 0, 0, 0};
    // These 14 bytes are typed after the path was assigned again, so they belong to the new
    // writer.
    const std::string later = std::string{5, 1, 5, 0, 0, 1, 'b'} + std::string{5, 0, 5, 0, 0, 1, 'b'};
    // Assigning the same path again also replaces the writer, which then shows as a second
    // connection to the same server. With a new path the later keys go to the other server's first
    // connection.
    for (const bool samePath : {true, false}) {
        SCOPED_TRACE(samePath ? "the same path again" : "a new path");
        TempDir caseFolder;
        UnixSocketTestServer first(caseFolder.file("hid.sock"));
        std::optional<UnixSocketTestServer> second;
        if (!samePath) second.emplace(caseFolder.file("other.sock"));
        client->setHidSocketPath(first.path());
        const auto calledAt = monotonicNow();
        // A tap holds the writer's queue while a shift chord waits behind it.
        client->tap(5, 5);
        client->key(true, 0xE1, "", 1);
        client->key(true, 4, "A", 1);
        client->key(false, 4, "A", 1);
        client->key(false, 0xE1, "", 0);
        client->setHidSocketPath(samePath ? first.path() : second->path());
        client->key(true, 5, "b", 0);
        client->key(false, 5, "b", 0);

        // With the same path the first server ends up with 18 + 26 + 14 = 58 bytes over two
        // connections. With a new path it gets 44 and the other server 14.
        ASSERT_TRUE(waitForFrames(first, tap.size() + chord.size() + (samePath ? later.size() : 0)));
        auto& next = samePath ? first : *second;
        ASSERT_TRUE(waitForFrames(next, samePath ? tap.size() + chord.size() + later.size() : later.size()));
        // The old connection must carry the tap and the whole chord, in order and with nothing of
        // the later keys mixed in. Losing its tail would leave shift held down.
        EXPECT_EQ(frames(first, 0), tap + chord);
        const std::size_t nextConnection = samePath ? 1 : 0;
        EXPECT_EQ(frames(next, nextConnection), later);
        // Typed after the chord, so it never reaches the phone before the chord's shift is up.
        for (const auto& chunk : next.chunks()) {
            if (chunk.connection == nextConnection) {
                // The tap alone keeps the old writer busy for 200 ms, so later input that arrived
                // sooner would have overtaken it. Only the first chunk of the new connection needs
                // checking, as the others come after it.
                EXPECT_GE(Nanoseconds(chunk.receivedAt - calledAt), 205ms);
                break;
            }
        }
    }
}

TEST_F(ControlClientTest, APressSendsThePressThenTheReleaseOnTheSocket) {
    auto& server = listenOnSocket();
    // One call with "press" is a whole push of the button; no separate release call is made here.
    client->button("home", "press");
    const std::string expected = buttonFrame("home", true) + buttonFrame("home", false);
    ASSERT_TRUE(waitForFrames(server, expected.size()));
    EXPECT_EQ(frames(server), expected);
}

TEST_F(ControlClientTest, APressOverHttpPostsTheReleaseOnlyAfterThePressWasAnswered) {
    Reply slow;
    slow.delay = 300ms;
    // Only the first request, the press, gets this slow reply, which leaves 300 ms in which a
    // release sent too early would be seen.
    engine.enqueueReply(slow);
    client->button("home", "press");
    const auto sent = posted(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].second, (json{{"name", "home"}, {"state", "press"}}));
    EXPECT_EQ(sent[1].second, (json{{"name", "home"}, {"state", "release"}}));
    const auto requests = engine.requests();
    // The order of arrival alone would not prove the wait, so the release's arrival is compared
    // with the moment the press was answered.
    EXPECT_GE(requests[1].receivedAt, requests[0].repliedAt);
}

TEST_F(ControlClientTest, AReleaseQueuedBehindItsPressStillGoesWhenTheClientIsReleased) {
    Reply slow;
    slow.delay = 300ms;
    engine.enqueueReply(slow);
    client->button("home", "press");
    ASSERT_TRUE(engine.waitForRequests(1));
    // The release is still waiting for the press's reply when the last owner lets go.
    client.reset();
    // The queued release must outlive the client, or the button would stay pressed on the phone.
    const auto sent = posted(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].second, (json{{"name", "home"}, {"state", "press"}}));
    EXPECT_EQ(sent[1].second, (json{{"name", "home"}, {"state", "release"}}));
}

// Input queued for an engine that stopped answering: presses go, releases stay, later input
// follows as usual.
void queueStaleInput(ControlClient& client) {
    client.touch("contact", 7, 7);
    client.key(true, 4, "a", 0);
    client.key(false, 4, "a", 0);
    // This one call queues a press and a release. The drop removes the press and keeps the
    // release, which is why a lone home release appears in the expected input of both tests.
    client.button("home", "press");
    client.touch("release", 7, 7);
    client.keyboardReset();
    // Not a release of anything, so it is dropped along with the presses.
    client.instant(false);
    // Affects only what is queued at this moment. The key after it must go out as a normal press.
    client.dropQueuedInput();
    client.key(true, 5, "b", 0);
}

TEST_F(ControlClientTest, DroppedSocketInputKeepsOnlyItsReleases) {
    auto& server = listenOnSocket();
    // The tap under way holds the queue while the rest waits behind it, and is not cut short.
    client->tap(5, 5);
    // Once the first contact has arrived the tap is known to have begun, so the drop meets it
    // under way and not still in the queue.
    ASSERT_TRUE(waitForFrames(server, touchFrame(true, 5, 5).size()));
    queueStaleInput(*client);
    const std::string expected = touchFrame(true, 5, 5) + touchFrame(true, 5, 5) + touchFrame(false, 5, 5) +
                                 std::string{5, 0, 4, 0, 0, 1, 'a'} + buttonFrame("home", false) +
                                 touchFrame(false, 7, 7) + std::string{6} + std::string{5, 1, 5, 0, 0, 1, 'b'};
    ASSERT_TRUE(waitForFrames(server, expected.size()));
    // The wait above ends as soon as enough bytes are there. The pause gives a frame that should
    // have been dropped time to arrive and spoil the comparison.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(frames(server), expected);
}

TEST_F(ControlClientTest, DroppedHttpInputKeepsOnlyItsReleases) {
    Reply slow;
    slow.delay = 300ms;
    engine.enqueueReply(slow);
    client->touch("contact", 5, 5);
    // The contact must be in flight before the rest is queued; it has then left the queue and the
    // drop cannot touch it.
    ASSERT_TRUE(engine.waitForRequests(1));
    queueStaleInput(*client);
    // Six posts: the contact in flight, four releases or resets, and the key pressed after the
    // drop.
    ASSERT_TRUE(engine.waitForRequests(6));
    const std::vector<std::pair<std::string, json>> expected = {
        {"/touch", json{{"type", "contact"}, {"x", 5}, {"y", 5}}},
        {"/key", json{{"down", false}, {"usage", 4}, {"char", "a"}, {"mods", 0}}},
        {"/button", json{{"name", "home"}, {"state", "release"}}},
        {"/touch", json{{"type", "release"}, {"x", 7}, {"y", 7}}},
        {"/keyboard-reset", json::object()},
        {"/key", json{{"down", true}, {"usage", 5}, {"char", "b"}, {"mods", 0}}},
    };
    std::this_thread::sleep_for(50ms);
    // posted() returns all requests, so a seventh that slipped through the drop would make the
    // lists differ.
    EXPECT_EQ(posted(6), expected);
}

TEST_F(ControlClientTest, AnUnansweredHttpPostHoldsTheNextOneForTwoSecondsAtMost) {
    Reply never;
    never.hold = true;
    engine.enqueueReply(never);
    // The time-out counts from the call, so the lower bound does too: the first post may reach
    // the server late on a busy machine.
    const auto called = monotonicNow();
    client->touch("contact", 1, 1);
    client->touch("release", 1, 1);
    ASSERT_TRUE(engine.waitForRequests(2, 6s));
    const auto requests = engine.requests();
    // The bound is a little under two seconds to allow for timer slack. A release sent without
    // waiting for the held post would arrive far earlier.
    EXPECT_GE(Nanoseconds(requests[1].receivedAt - called), 1900ms);
    const auto gap = Nanoseconds(requests[1].receivedAt - requests[0].receivedAt);
    EXPECT_LT(gap, 4s);
}

TEST_F(ControlClientTest, ADragOverHttpToASlowEngineMergesItsMovesAndReleasesPromptly) {
    // Each post takes at least 50 ms while moves come about every 10 ms, so some five moves pile
    // up behind each post unless they are merged.
    engine.setHandler([](const auto&) {
        Reply slow;
        slow.delay = 50ms;
        return slow;
    });
    constexpr int moves = 30;
    for (int i = 0; i < moves; ++i) {
        client->touch("contact", 1000, 1000 + i);
        std::this_thread::sleep_for(10ms);
    }
    const auto dragEnded = monotonicNow();
    client->touch("release", 1000, 2000);
    const json release{{"type", "release"}, {"x", 1000}, {"y", 2000}};
    // How many posts the moves merge into depends on the machine, so the loop polls until the
    // release is the last request instead of waiting for a fixed count.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<LoopbackHttpServer::Request> requests;
    while (std::chrono::steady_clock::now() < deadline) {
        requests = engine.requests();
        if (!requests.empty() && json::parse(requests.back().body, nullptr, false) == release) break;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(requests.size(), 3u);
    ASSERT_EQ(json::parse(requests.back().body, nullptr, false), release);
    // Moves that waited behind a post in flight were merged; the newest position always went out.
    EXPECT_LT(requests.size(), static_cast<std::size_t>(moves));
    // One below the first y of 1000, so the first move passes the same strictly rising check as
    // the rest. A repeated or reordered move would fail it.
    int previousY = 999;
    for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
        const auto body = json::parse(requests[i].body, nullptr, false);
        ASSERT_EQ(body.value("type", ""), "contact");
        EXPECT_GT(body.value("y", 0), previousY);
        previousY = body.value("y", 0);
    }
    // The last contact must be at 1029, the position of the thirtieth move: merging may skip
    // positions between, but not the final one.
    EXPECT_EQ(previousY, 1000 + moves - 1);
    // Only the post in flight and the merged move are ahead of the release.
    EXPECT_LT(Nanoseconds(requests.back().receivedAt - dragEnded), 500ms);
}

TEST_F(ControlClientTest, HttpTapBlocksTheCallerForTheWholeSequence) {
    const auto started = monotonicNow();
    client->tap(100, 200);
    const auto returned = monotonicNow();
    // Over HTTP the caller itself is held for the tap, unlike on the socket, where the writer
    // keeps the timing.
    EXPECT_GE(Nanoseconds(returned - started), 200ms);
    EXPECT_LT(Nanoseconds(returned - started), 2s);
    const auto sent = posted(3);
    ASSERT_EQ(sent.size(), 3u);
    const json contact{{"type", "contact"}, {"x", 100}, {"y", 200}};
    EXPECT_EQ(sent[0].second, contact);
    EXPECT_EQ(sent[1].second, contact);
    EXPECT_EQ(sent[2].second, (json{{"type", "release"}, {"x", 100}, {"y", 200}}));
    // Checked at the engine as well, so the time was spent holding the finger down and not after
    // the release had gone.
    EXPECT_GE(Nanoseconds(engine.requests()[2].receivedAt - started), 200ms);
}

// Holds the client's writer, from the moment it reaches this point of its queue until let go (or
// a long bound passes, so that a caller that waits for the writer fails the test instead of
// hanging it).
class StalledWriter {
public:
    explicit StalledWriter(ControlClient& client) {
        // The callback holds its own reference to the state and not to this object, so it may
        // still be waking up when the object is already gone.
        client.afterInputSent([state = state_] {
            std::unique_lock guard(state->lock);
            state->holding = true;
            state->changed.notify_all();
            state->changed.wait_for(guard, 10s, [&] { return state->released; });
            state->holding = false;
        });
        // Returns once the writer is known to be stopped, so calls made afterwards are certain to
        // queue behind it. The predicate covers a writer that arrived here before the wait began.
        std::unique_lock guard(state_->lock);
        state_->changed.wait_for(guard, 10s, [&] { return state_->holding; });
    }
    // A test that leaves early through a failed ASSERT still frees the writer, instead of leaving
    // it to wait out its bound.
    ~StalledWriter() { letGo(); }
    // Whether the writer is held here now.
    bool holding() {
        // Turns false again when the bound runs out. A call that waited for the writer would
        // return only after that, and the test would see false here.
        std::lock_guard guard(state_->lock);
        return state_->holding;
    }
    void letGo() {
        std::lock_guard guard(state_->lock);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    // Shared by the test's thread and the writer's; both flags are read and written only under the
    // lock.
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool holding = false;
        bool released = false;
    };
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The caller of a socket tap or a held release is never kept for its timing: the call returns
// while the writer, held behind earlier work, has not begun it, and the writer keeps the timing.
TEST_F(ControlClientTest, SocketTapReturnsAtOnceAndTheWriterHoldsIt) {
    auto& server = listenOnSocket();
    StalledWriter stalled(*client);
    client->tap(100, 200);
    EXPECT_TRUE(stalled.holding()) << "the tap waited for the writer";
    // Nothing has been sent although the tap call has returned, so the tap is queued and not half
    // done.
    EXPECT_EQ(server.byteCount(), 0u);
    // Taken before the writer is freed, so the time measured below cannot come out shorter than
    // the real hold.
    const auto letGo = monotonicNow();
    stalled.letGo();
    const std::string expected = touchFrame(true, 100, 200) + touchFrame(true, 100, 200) + touchFrame(false, 100, 200);
    ASSERT_TRUE(waitForFrames(server, expected.size()));
    EXPECT_EQ(frames(server), expected);
    const auto chunks = server.chunks();
    // The release is the last chunk. Its distance from letting go shows that the hold is counted
    // from when the writer starts the tap and not from the call.
    EXPECT_GE(Nanoseconds(chunks.back().receivedAt - letGo), 200ms);
}

// ---- The one finger

// Callers taking turns at the finger: a request's delivery group, a named caller (a viewer) and
// the window (neither). Each step is one call; the frames are what the engine then reads.
TEST_F(ControlClientTest, APressOfAnotherCallerLiftsTheFingerFirstAndTheTakenPressSendsNoMore) {
    // An identity for the named caller. The window acts with caller 0 and group 0, the request
    // with a group only.
    const PhoneFinger::Caller viewer = ControlClient::newCaller();
    enum class Who { request, viewer, window };
    struct Step {
        Who who;
        std::function<void(ControlClient&)> call;
    };
    const auto contact = [](int x, int y) { return [=](ControlClient& c) { c.touch("contact", x, y); }; };
    const auto release = [](int x, int y) { return [=](ControlClient& c) { c.touch("release", x, y); }; };
    const auto tap = [](int x, int y) { return [=](ControlClient& c) { c.tap(x, y); }; };
    const auto tapFrames = [](std::uint16_t x, std::uint16_t y) {
        return touchFrame(true, x, y) + touchFrame(true, x, y) + touchFrame(false, x, y);
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string frames;
        // Whether the request's group must report that another touch took the finger from it.
        bool requestTaken;
    };
    // In the first case the viewer's tap lifts the finger at (10, 30), the request's last point,
    // before it presses at (500, 600); the request's later move and release at (10, 40) then send
    // nothing. In the last case the window's release at (2, 2) sends no frame either, but it ends
    // the taken press, so the window's contact at (6, 6) counts as a new one.
    const Case cases[] = {
        {"a tap beside a request's swipe",
         {{Who::request, contact(10, 20)}, {Who::request, contact(10, 30)}, {Who::viewer, tap(500, 600)},
          {Who::request, contact(10, 40)}, {Who::request, release(10, 40)}},
         touchFrame(true, 10, 20) + touchFrame(true, 10, 30) + touchFrame(false, 10, 30) + tapFrames(500, 600), true},
        {"a window click beside a viewer's drag, whose release then lifts nothing",
         {{Who::viewer, contact(1, 2)}, {Who::window, contact(3, 4)}, {Who::viewer, contact(5, 6)},
          {Who::viewer, release(5, 6)}, {Who::window, release(3, 4)}},
         touchFrame(true, 1, 2) + touchFrame(false, 1, 2) + touchFrame(true, 3, 4) + touchFrame(false, 3, 4), false},
        {"a caller's own moves and a tap after its own release",
         {{Who::request, contact(7, 8)}, {Who::request, contact(7, 9)}, {Who::request, release(7, 9)},
          {Who::viewer, tap(1, 1)}},
         touchFrame(true, 7, 8) + touchFrame(true, 7, 9) + touchFrame(false, 7, 9) + tapFrames(1, 1), false},
        {"a taken caller presses anew once it has released",
         {{Who::window, contact(2, 2)}, {Who::request, tap(4, 4)}, {Who::window, release(2, 2)},
          {Who::window, contact(6, 6)}, {Who::window, release(6, 6)}},
         touchFrame(true, 2, 2) + touchFrame(false, 2, 2) + tapFrames(4, 4) + touchFrame(true, 6, 6) +
             touchFrame(false, 6, 6),
         false},
    };
    for (const Case& test : cases) {
        // A new client, socket file and server for each case, so that no finger position or owner
        // carries over from the case before.
        client = ControlClient::create(engine.baseURL(), paths);
        socket.reset();
        socketPath = folder.file(std::string("hid-") + std::to_string(&test - cases) + ".sock");
        auto& server = listenOnSocket();
        const std::uint64_t group = client->deliveries()->beginGroup();
        const auto asCaller = [&](Who who, const std::function<void()>& call) {
            // Both guards last for this one call. Zero stands for no group and for no named
            // caller, so a step of the window passes zero to both.
            const InputDeliveryLedger::Joining joining(*client->deliveries(), who == Who::request ? group : 0);
            const ControlClient::Acting acting(who == Who::viewer ? viewer : 0);
            call();
        };
        for (const Step& step : test.steps) asCaller(step.who, [&] { step.call(*client); });
        // A keyboard reset behind them all: what the steps send comes before it.
        client->keyboardReset();
        const std::string expected = test.frames + std::string{6};
        ASSERT_TRUE(waitForFrames(server, expected.size())) << test.name;
        EXPECT_EQ(frames(server), expected) << test.name;
        // Losing the finger is reported to the request through its group. In the other cases the
        // group must have no failure, even where a different caller was the one interrupted.
        EXPECT_EQ(client->deliveries()->failureOf(group),
                  test.requestTaken ? std::optional<std::string>(InputDeliveryTexts::takenByAnotherTouch) : std::nullopt)
            << test.name;
        client->deliveries()->endGroup(group);
    }
}

TEST_F(ControlClientTest, HttpHeldReleaseWaitsOnlyForWhatIsLeftOfTheMinimumHold) {
    struct Case {
        const char* name;
        std::int64_t pressedMsAgo;  // negative: a stamp in the future
        std::uint32_t minHoldUs;
        // In microseconds, while the age of the press is in milliseconds. In the first case 140 ms
        // less the 100 ms already passed leaves 40 ms to wait, and the lower bound of 35 ms allows
        // some slack.
        Nanoseconds atLeast;
        Nanoseconds below;
    };
    // Where no wait is owed, the hold is long, so that a wait owed by mistake stands out from a
    // busy machine's delay.
    const Case cases[] = {
        {"pressed 100 ms ago", 100, 140'000, 35ms, 1s},
        {"pressed longer ago than the hold", 3000, 2'000'000, 0ms, 1s},
        {"stamp in the future", -500, 2'000'000, 0ms, 1s},
    };
    std::size_t expectedRequests = 0;
    for (const auto& c : cases) {
        const auto now = monotonicNow();
        // For -500 the cast to unsigned wraps around and the subtraction wraps back, which gives a
        // stamp 500 ms after now.
        const std::uint64_t pressedAt = now - static_cast<std::uint64_t>(c.pressedMsAgo * 1'000'000);
        client->releaseTouch(7, 8, c.minHoldUs, pressedAt);
        const auto took = Nanoseconds(monotonicNow() - now);
        EXPECT_GE(took, c.atLeast) << c.name;
        EXPECT_LT(took, c.below) << c.name;
        // Requests add up over the cases, so the expected count grows by one each time and the
        // newest is the last.
        const auto sent = posted(++expectedRequests);
        EXPECT_EQ(sent.back().second, (json{{"type", "release"}, {"x", 7}, {"y", 8}})) << c.name;
    }
}

TEST_F(ControlClientTest, SocketHeldReleaseGoesToTheWriter) {
    auto& server = listenOnSocket();
    StalledWriter stalled(*client);
    // Pressed 100 ms ago with a hold of 140 ms, so about 40 ms are still owed; that wait belongs
    // to the writer and not to this call.
    client->releaseTouch(7, 8, 140'000, monotonicNow() - 100'000'000);
    EXPECT_TRUE(stalled.holding()) << "the release waited for the writer";
    stalled.letGo();
    ASSERT_TRUE(waitForFrames(server, 6));
    EXPECT_EQ(frames(server), touchFrame(false, 7, 8));
}

// ---- Fixed touch paths

struct PathCase {
    const char* name;
    // A pointer to a member function, so one loop can start each gesture on whichever client it
    // tests.
    void (ControlClient::*gesture)();
    std::vector<std::string> frames;
};

// Two shapes under four names. The switcher path keeps x at 32768 and moves y from 64000 in steps
// of 12000 to 16000, then releases at 8000. The other path goes the opposite way, from 1200 to a
// release at 48000. In both the sixth point is the release.
std::vector<PathCase> pathCases() {
    const std::vector<std::string> switcher = {
        touchFrame(true, 32768, 64000), touchFrame(true, 32768, 52000), touchFrame(true, 32768, 40000),
        touchFrame(true, 32768, 28000), touchFrame(true, 32768, 16000), touchFrame(false, 32768, 8000)};
    const std::vector<std::string> controlCenter = {
        touchFrame(true, 50000, 1200),  touchFrame(true, 50000, 8000),  touchFrame(true, 50000, 18000),
        touchFrame(true, 50000, 30000), touchFrame(true, 50000, 42000), touchFrame(false, 50000, 48000)};
    return {{"appsSwitcher", &ControlClient::appsSwitcher, switcher},
            {"swipeUp", &ControlClient::swipeUp, switcher},
            {"controlCenter", &ControlClient::controlCenter, controlCenter},
            {"swipeDown", &ControlClient::swipeDown, controlCenter}};
}

TEST_F(ControlClientTest, FixedPathsSendOnePointEveryTwentyMilliseconds) {
    auto& server = listenOnSocket();
    std::string expected;
    for (const auto& path : pathCases()) {
        ((*client).*path.gesture)();
        // The first point is due at once, without the clock moving.
        EXPECT_GT(paths->runUntilIdle(), 0u) << path.name;
        for (std::size_t i = 0; i < path.frames.size(); ++i) {
            if (i > 0) {
                // Nothing may run 19 ms after the previous point, and the next point must run one
                // millisecond later. Six points thus take five gaps, 100 ms.
                EXPECT_EQ(paths->advance(19ms), 0u) << path.name << " point " << i;
                EXPECT_GT(paths->advance(1ms), 0u) << path.name << " point " << i;
            }
            expected += path.frames[i];
            // Waiting at each point ties the frame to its time, so a path that sent several points
            // at once would not pass unnoticed in the final comparison.
            ASSERT_TRUE(waitForFrames(server, expected.size())) << path.name << " point " << i;
        }
        // After the release the path must leave no timer behind that could run into the next
        // gesture.
        EXPECT_FALSE(paths->hasPendingWork());
    }
    EXPECT_EQ(frames(server), expected);
}

TEST_F(ControlClientTest, EachPathPointChoosesItsRoadAndKeepsTheClientAlive) {
    auto& server = listenOnSocket();
    client->appsSwitcher();
    std::weak_ptr<ControlClient> weak = client;
    // The path just started is now the only thing that can keep the client alive.
    client.reset();
    // Runs the points due at 0, 20 and 40 ms, three frames or 18 bytes, all over the socket.
    paths->advance(40ms);
    ASSERT_TRUE(waitForFrames(server, 18));
    server.stop();
    // With the server stopped, the points due at 60, 80 and 100 ms find no socket and are posted
    // instead.
    paths->advance(60ms);
    const auto sent = posted(3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].second, (json{{"type", "contact"}, {"x", 32768}, {"y", 28000}}));
    EXPECT_EQ(sent[1].second, (json{{"type", "contact"}, {"x", 32768}, {"y", 16000}}));
    EXPECT_EQ(sent[2].second, (json{{"type", "release"}, {"x", 32768}, {"y", 8000}}));
    // Once the release has gone the path gives up its hold, so the client is not kept alive for
    // good.
    EXPECT_TRUE(weak.expired());
}

// Holds every thread of a pool until released, so that the work posted meanwhile falls due all at
// once, as after a stall of a busy process.
class PoolStall {
public:
    // `threads` must be the size of the pool. With a smaller number a thread stays free to run
    // work; with a larger one the count is never reached and the constructor waits forever.
    PoolStall(Executor& pool, int threads) : gate_(std::make_shared<Gate>()) {
        for (int i = 0; i < threads; ++i) {
            pool.post([gate = gate_] {
                std::unique_lock lock(gate->mutex);
                ++gate->holding;
                gate->changed.notify_all();
                gate->changed.wait(lock, [&] { return gate->open; });
            });
        }
        // Returns only when every thread is inside its blocking task, so work posted after this
        // cannot start before the release.
        std::unique_lock lock(gate_->mutex);
        gate_->changed.wait(lock, [&] { return gate_->holding == threads; });
    }
    // Opens the gate at the end of the scope, which also frees the pool's threads if the test
    // leaves early. Releasing twice does no harm.
    ~PoolStall() { release(); }
    void release() {
        {
            std::lock_guard lock(gate_->mutex);
            gate_->open = true;
        }
        gate_->changed.notify_all();
    }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int holding = 0;
        bool open = false;
    };
    std::shared_ptr<Gate> gate_;
};

TEST_F(ControlClientTest, FixedPathsStayInOrderOnARealPoolAfterAStall) {
    // Two threads are the fewest that can run two due points at the same time, which is what could
    // swap their order.
    auto pool = std::make_shared<WorkerPool>("test.paths", 2, QueuePriority::userInteractive);
    auto onPool = ControlClient::create(engine.baseURL(), pool);
    auto& server = listenOnSocket();
    onPool->setHidSocketPath(socketPath);
    const auto cases = pathCases();
    constexpr int rounds = 20;
    int outOfOrder = 0;
    std::size_t received = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto& path = cases[static_cast<std::size_t>(round) % cases.size()];
        std::string expected;
        for (const auto& frame : path.frames) expected += frame;
        {
            // The threads are stopped before the gesture starts and freed at the end of this
            // block, when all six points are overdue.
            PoolStall stall(*pool, 2);
            ((*onPool).*path.gesture)();
            // Every point falls due while both threads are held.
            std::this_thread::sleep_for(ControlClient::pathPointSpacing * 6);
        }
        // The server keeps everything it has received, so the wait is for the running total: 36
        // more bytes for each path.
        received += expected.size();
        ASSERT_TRUE(waitForFrames(server, received)) << path.name << " round " << round;
        // Nothing of this path may still be on its way when the next one starts.
        ASSERT_FALSE(waitForFrames(server, received + 1, 30ms)) << path.name << " round " << round;
        // Compares only the bytes of this round. Rounds out of order are counted instead of ending
        // the test, so a failure shows how often it happens.
        if (frames(server).substr(received - expected.size()) != expected) ++outOfOrder;
    }
    EXPECT_EQ(outOfOrder, 0) << "of " << rounds << " paths";
}

TEST_F(ControlClientTest, RoutesMayBeReplacedWhileOtherThreadsSendInput) {
    listenOnSocket();
    std::atomic<bool> running{true};
    std::thread sender([&] {
        while (running) client->touch("contact", 1, 1);
    });
    for (int i = 0; i < 50; ++i) {
        // Each turn swaps both routes, between the live engine and socket on odd turns and a dead
        // port and a missing file on even ones. The test does not count what arrives; it checks
        // that replacing routes and sending from another thread can go on together.
        client->setBaseURL(i % 2 ? engine.baseURL() : "http://127.0.0.1:1/");
        client->setHidSocketPath(i % 2 ? socketPath : folder.file("missing.sock"));
    }
    running = false;
    sender.join();
    // The address is given back exactly as it was set, including the brackets and the path.
    client->setBaseURL("http://[::1]:9/x");
    EXPECT_EQ(client->baseURL(), "http://[::1]:9/x");
}

// ---- Queries

TEST_F(ControlClientTest, AQueryKeepsItsClientAliveFromTheCall) {
    const std::string launched =
        R"({"ok": true, "name": "Settings", "bundleId": "com.apple.Preferences", "launchAccepted": true})";
    // Each case makes the task, lets go of the client, and only then runs the task (or drops it).
    struct Case {
        const char* name;
        std::string reply;
        std::function<void(std::shared_ptr<ControlClient>&)> run;
    };
    // The cases are built before any client exists, so the last one reaches the current client
    // through this pointer, which the loop sets before each run.
    const std::weak_ptr<ControlClient>* watched = nullptr;
    const Case cases[] = {
        {"foregroundAppStatus", R"({"foreground": {"available": true, "fresh": false}})",
         [&](std::shared_ptr<ControlClient>& owner) {
             auto task = owner->foregroundAppStatus();
             owner.reset();
             EXPECT_TRUE(await(std::move(task)).available);
         }},
        {"openAppDirect", launched,
         [&](std::shared_ptr<ControlClient>& owner) {
             auto task = owner->openAppDirect("Settings");
             owner.reset();
             EXPECT_EQ(await(std::move(task)).name, "Settings");
         }},
        {"never run", "",
         [&](std::shared_ptr<ControlClient>& owner) {
             auto task = owner->openAppDirect("Settings");
             owner.reset();
             // A task that is never started already owns the client. It is dropped when this
             // function returns, and the client must go with it.
             EXPECT_FALSE(watched->expired());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = ControlClient::create(engine.baseURL(), paths);
        const std::weak_ptr<ControlClient> weak = owner;
        watched = &weak;
        // The case that never runs sends no request. A reply queued for it would be left over for
        // a later one.
        if (!c.reply.empty()) engine.enqueueReply(replyWith(200, c.reply));
        c.run(owner);
        // The query must not keep the client longer than its task lives.
        EXPECT_TRUE(weak.expired());
    }
}

TEST_F(ControlClientTest, AwaitedRequestErrors) {
    using E = ControlClientRequestError;
    struct Case {
        const char* name;
        Reply reply;
        E expected;
    };
    const std::string predates = "The running phone engine predates direct app launch.";
    // A plain 404 "not found", in either letter case, means the engine lacks the endpoint, but a
    // 404 that carries a code is a refusal by the engine. The code and message are taken from the
    // error object first and then from the top level: in the 409 case the numeric code 7 is passed
    // over for "c". With no usable message the text names the status.
    const Case cases[] = {
        {"404 not found", replyWith(404, R"({"error": "not found"})"), E::endpointUnavailable(predates)},
        {"404 Not Found", replyWith(404, R"({"error": "Not Found"})"), E::endpointUnavailable(predates)},
        {"404 with code", replyWith(404, R"({"error": {"code": "app_not_found", "message": "m"}})"),
         E::rejected(404, "app_not_found", "m")},
        {"404 with a top-level code", replyWith(404, R"({"code": "gone", "error": "not found"})"),
         E::rejected(404, "gone", "not found")},
        {"500 not JSON", replyWith(500, "Internal Server Error"),
         E::rejected(500, std::nullopt, "Phone control request failed with HTTP 500.")},
        {"400 JSON array", replyWith(400, "[1, 2]"),
         E::rejected(400, std::nullopt, "Phone control request failed with HTTP 400.")},
        {"503 message beside the error object", replyWith(503, R"({"error": {"code": "launch_failed"}, "message": "m2"})"),
         E::rejected(503, "launch_failed", "m2")},
        {"409 error object message, top-level code", replyWith(409, R"({"error": {"message": "dup", "code": 7}, "code": "c"})"),
         E::rejected(409, "c", "dup")},
        {"200 empty object", replyWith(200, "{}"), E::invalidResponse()},
        {"200 JSON array", replyWith(200, "[1]"), E::invalidResponse()},
        {"200 not JSON", replyWith(200, "ok"), E::invalidResponse()},
        {"200 without foreground", replyWith(200, R"({"ok": true, "video": false})"),
         E::endpointUnavailable("This phone engine does not expose foreground-app state.")},
        {"200 foreground not an object", replyWith(200, R"({"foreground": "Settings"})"),
         E::endpointUnavailable("This phone engine does not expose foreground-app state.")},
        {"200 foreground without fresh", replyWith(200, R"({"foreground": {"available": true}})"), E::invalidResponse()},
    };
    for (const auto& c : cases) {
        // Queued replies are used one per request in order, so each case must make exactly one
        // request.
        engine.enqueueReply(c.reply);
        const auto error = failure(client->foregroundAppStatus());
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(*error, c.expected) << c.name << ": " << error->description();
    }
    const auto request = engine.requests().front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/status");
    EXPECT_EQ(request.body, "");
    // A query without a body must not announce a content type.
    EXPECT_FALSE(request.header("content-type"));
}

TEST_F(ControlClientTest, AnUnreachableEngineIsUnavailable) {
    Reply dropped;
    // The engine takes the request and closes the connection without an answer, which reads
    // differently from a refused connection.
    dropped.drop = true;
    engine.enqueueReply(dropped);
    auto error = failure(client->foregroundAppStatus());
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ControlClientRequestError::endpointUnavailable(
                          "Engine app control is unavailable: The network connection was lost."));

    std::uint16_t closedPort;
    {
        LoopbackHttpServer gone;
        // The server is closed at the end of this block, which leaves a port number where nothing
        // is expected to listen.
        closedPort = gone.port();
    }
    client->setBaseURL("http://127.0.0.1:" + std::to_string(closedPort));
    error = failure(client->openAppDirect("Settings"));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ControlClientRequestError::endpointUnavailable(
                          "Engine app control is unavailable: Could not connect to the server."));
    EXPECT_TRUE(error->allowsAppMacroFallback());

    client->setBaseURL("not a url");
    error = failure(client->foregroundAppStatus());
    ASSERT_TRUE(error);
    // An address that cannot be used is reported with its own text, without the prefix given to
    // network errors.
    EXPECT_EQ(*error, ControlClientRequestError::endpointUnavailable("The phone control engine URL is invalid."));
}

TEST_F(ControlClientTest, ACancelledQueryThrowsCancellationNotARequestError) {
    Reply held;
    held.hold = true;
    engine.setHandler([held](const auto&) { return held; });
    auto running = spawn(queue, client->openAppDirect("Settings"));
    // The request must have reached the engine before the cancel, so that a query in flight is
    // what gets cancelled.
    ASSERT_TRUE(engine.waitForRequests(1));
    running.cancel();
    EXPECT_THROW(running.get(), CancellationError);
}

TEST_F(ControlClientTest, ForegroundObjectDecodingTolerance) {
    ControlForegroundAppStatus full;
    full.available = true;
    full.fresh = true;
    full.monitor = "connected";
    full.bundleIdentifier = "com.apple.Preferences";
    full.name = "Settings";
    full.state = "Foreground Running";
    full.timestamp = 1700000000.25;
    full.ageMilliseconds = 12;

    // Starts from a default status with only `available` set, so each case names just the fields
    // it expects to differ.
    const auto with = [](std::function<void(ControlForegroundAppStatus&)> change) {
        ControlForegroundAppStatus status;
        status.available = true;
        change(status);
        return status;
    };
    struct Case {
        const char* foreground;
        std::optional<ControlForegroundAppStatus> expected;  // none: invalidResponse
    };
    // Only `available` and `fresh` are required, and they must be real booleans: "true", 1 and
    // null are refused. An optional field of the wrong type is left unset without failing the
    // reply. A boolean monitor becomes "connected" or "disconnected", other texts are kept as they
    // are, and an empty name stays an empty text and does not become a missing one.
    const Case cases[] = {
        {R"({"available": true, "fresh": false})", with([](auto&) {})},
        {R"({"available": true, "fresh": true, "monitor": "connected", "bundleId": "com.apple.Preferences",
             "name": "Settings", "state": "Foreground Running", "timestamp": 1700000000.25, "ageMs": 12})",
         full},
        {R"({"available": true, "fresh": false, "monitor": false})", with([](auto& s) { s.monitor = "disconnected"; })},
        {R"({"available": true, "fresh": false, "monitor": true})", with([](auto& s) { s.monitor = "connected"; })},
        {R"({"available": true, "fresh": false, "monitor": "retrying"})", with([](auto& s) { s.monitor = "retrying"; })},
        {R"({"available": true, "fresh": false, "monitor": 1})", with([](auto&) {})},
        {R"({"available": true, "fresh": false, "timestamp": 1700000000})",
         with([](auto& s) { s.timestamp = 1700000000.0; })},
        {R"({"available": true, "fresh": false, "timestamp": "1700000000", "ageMs": true})", with([](auto&) {})},
        {R"({"available": true, "fresh": false, "ageMs": -3.5})", with([](auto& s) { s.ageMilliseconds = -3.5; })},
        {R"({"available": true, "fresh": false, "bundleId": null, "name": 5, "state": ["x"]})", with([](auto&) {})},
        {R"({"available": true, "fresh": false, "name": "", "state": "unknown"})", with([](auto& s) {
             s.name = "";
             s.state = "unknown";
         })},
        {R"({"available": "true", "fresh": false})", std::nullopt},
        {R"({"available": 1, "fresh": 0})", std::nullopt},
        {R"({"fresh": true})", std::nullopt},
        {R"({"available": true, "fresh": null})", std::nullopt},
    };
    for (const auto& c : cases) {
        engine.enqueueReply(replyWith(200, std::string(R"({"ok": true, "foreground": )") + c.foreground + "}"));
        if (c.expected) {
            EXPECT_EQ(await(client->foregroundAppStatus()), *c.expected) << c.foreground;
        } else {
            const auto error = failure(client->foregroundAppStatus());
            // An empty optional compares unequal to an error, so a reply that is wrongly accepted
            // fails here too.
            EXPECT_EQ(error, ControlClientRequestError::invalidResponse()) << c.foreground;
        }
    }
}

TEST_F(ControlClientTest, AnEmptyAppNameIsRefusedWithoutAskingTheEngine) {
    // The last name is white space beyond ASCII, which a trim of ASCII characters alone would let
    // through.
    for (const char* name : {"", "   ", " \n\t ", "\xC2\xA0\xE3\x80\x80"}) {
        const auto error = failure(client->openAppDirect(name));
        ASSERT_TRUE(error);
        // The client makes this refusal itself, in the same form as a 400 from the engine, so
        // callers handle both alike.
        EXPECT_EQ(*error, ControlClientRequestError::rejected(400, "invalid_selector", "App name must not be empty."));
        EXPECT_FALSE(error->allowsAppMacroFallback());
    }
    EXPECT_EQ(engine.requestCount(), 0u);
}

TEST_F(ControlClientTest, AppLaunchSendsTheTrimmedNameAndDecodesTheReceipt) {
    engine.enqueueReply(replyWith(200, R"({"ok": true, "action": "open_app", "name": "Settings",
        "bundleId": "com.apple.Preferences", "pid": 812, "launchAccepted": true})"));
    const auto receipt = await(client->openAppDirect("  Settings \n"));
    const auto request = engine.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/open-app");
    EXPECT_EQ(request.header("content-type"), "application/json");
    // The surrounding spaces and the line break are removed before the name is sent.
    EXPECT_EQ(request.body, R"({"name":"Settings"})");

    ControlAppLaunchReceipt expected;
    // The reply has no "requested" field, and the receipt must still say what was asked for.
    expected.requested = "Settings";
    expected.name = "Settings";
    expected.bundleIdentifier = "com.apple.Preferences";
    expected.processIdentifier = 812;
    expected.launchAccepted = true;
    expected.foregroundConfirmed = false;
    EXPECT_EQ(receipt, expected);
}

TEST_F(ControlClientTest, LaunchReplyTolerance) {
    // Written without braces, so that each case can append its extra fields before the object is
    // closed.
    const std::string base = R"("ok": true, "name": "Settings", "bundleId": "com.apple.Preferences", "launchAccepted": true)";
    ControlForegroundAppStatus front;
    front.available = true;
    front.fresh = true;
    front.monitor = "connected";
    front.bundleIdentifier = "com.apple.Preferences";
    const auto receipt = [](std::function<void(ControlAppLaunchReceipt&)> change) {
        ControlAppLaunchReceipt r;
        r.requested = "Settings";
        r.name = "Settings";
        r.bundleIdentifier = "com.apple.Preferences";
        change(r);
        return r;
    };
    struct Case {
        std::string extra;
        std::optional<ControlAppLaunchReceipt> expected;  // none: invalidResponse
    };
    // Extra fields of the wrong kind are ignored and do not fail a launch that was accepted. A pid
    // of 812.9 is cut to 812, while a text, null or 1e300, too large for an integer, leaves it
    // unset. A foreground object without `fresh` is left out here, although the status query
    // refuses the same object.
    const Case cases[] = {
        {R"(, "pid": 812.9)", receipt([](auto& r) { r.processIdentifier = 812; })},
        {R"(, "pid": "812")", receipt([](auto&) {})},
        {R"(, "pid": null)", receipt([](auto&) {})},
        {R"(, "pid": 1e300)", receipt([](auto&) {})},
        {R"(, "requested": "settings app")", receipt([](auto& r) { r.requested = "settings app"; })},
        {R"(, "foregroundConfirmed": true)", receipt([](auto& r) { r.foregroundConfirmed = true; })},
        {R"(, "foregroundConfirmed": "yes")", receipt([](auto&) {})},
        {R"(, "foreground": {"available": true, "fresh": true, "monitor": "connected", "bundleId": "com.apple.Preferences"})",
         receipt([&](auto& r) { r.foreground = front; })},
        {R"(, "foreground": {"available": true})", receipt([](auto&) {})},
        {R"(, "foreground": [])", receipt([](auto&) {})},
    };
    for (const auto& c : cases) {
        engine.enqueueReply(replyWith(200, "{" + base + c.extra + "}"));
        EXPECT_EQ(await(client->openAppDirect("Settings")), *c.expected) << c.extra;
    }

    // What a launch reply cannot do without: `ok` and `launchAccepted` as a true boolean, a name
    // that is not empty and a bundle id that is text. A 200 status does not make up for a missing
    // one.
    const char* refused[] = {
        R"({"ok": true, "name": "Settings", "bundleId": "com.apple.Preferences", "launchAccepted": false})",
        R"({"ok": true, "name": "Settings", "bundleId": "com.apple.Preferences"})",
        R"({"ok": "true", "name": "Settings", "bundleId": "com.apple.Preferences", "launchAccepted": true})",
        R"({"name": "Settings", "bundleId": "com.apple.Preferences", "launchAccepted": true})",
        R"({"ok": true, "name": "", "bundleId": "com.apple.Preferences", "launchAccepted": true})",
        R"({"ok": true, "name": "Settings", "launchAccepted": true})",
        R"({"ok": true, "name": "Settings", "bundleId": 7, "launchAccepted": true})",
    };
    for (const char* body : refused) {
        engine.enqueueReply(replyWith(200, body));
        EXPECT_EQ(failure(client->openAppDirect("Settings")), ControlClientRequestError::invalidResponse()) << body;
    }
}

TEST_F(ControlClientTest, EngineRefusalsOfALaunchPassThrough) {
    struct Case {
        Reply reply;
        ControlClientRequestError expected;
        bool fallback;
    };
    // The fallback is allowed for the 503 and for an engine without the endpoint. It is refused
    // for the ambiguous name and for the request that is too large. Extra fields such as
    // `candidates` do not disturb the decoding.
    const Case cases[] = {
        {replyWith(409, R"({"ok": false, "error": {"code": "ambiguous_app_name", "message": "Multiple installed apps have the exact display name 'Mail'", "candidates": []}})"),
         ControlClientRequestError::rejected(409, "ambiguous_app_name",
                                             "Multiple installed apps have the exact display name 'Mail'"),
         false},
        {replyWith(503, R"({"ok": false, "error": {"code": "launch_failed", "message": "denied"}})"),
         ControlClientRequestError::rejected(503, "launch_failed", "denied"), true},
        {replyWith(413, R"({"ok": false, "error": {"code": "request_too_large", "message": "request body exceeds 4096 bytes"}})"),
         ControlClientRequestError::rejected(413, "request_too_large", "request body exceeds 4096 bytes"), false},
        {replyWith(404, R"({"error": "not found"})"),
         ControlClientRequestError::endpointUnavailable("The running phone engine predates direct app launch."), true},
    };
    for (const auto& c : cases) {
        engine.enqueueReply(c.reply);
        const auto error = failure(client->openAppDirect("Mail"));
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.expected) << error->description();
        EXPECT_EQ(error->allowsAppMacroFallback(), c.fallback) << error->description();
    }
}

TEST(ControlClientRequestErrorTexts, DescriptionsAndFallback) {
    using E = ControlClientRequestError;
    struct Case {
        E error;
        std::string description;
        bool fallback;
    };
    const Case cases[] = {
        {E::endpointUnavailable("gone"), "gone", true},
        {E::rejected(503, std::nullopt, "busy"), "busy", true},
        {E::rejected(400, "invalid_selector", "bad"), "bad", false},
        {E::rejected(404, "app_not_found", "none"), "none", false},
        {E::invalidResponse(), "The phone control engine returned an invalid response.", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        // Code that catches only std::exception must get the same text as description().
        EXPECT_STREQ(c.error.what(), c.description.c_str());
        EXPECT_EQ(c.error.allowsAppMacroFallback(), c.fallback) << c.description;
    }
    // Equal only when the case and its whole payload are.
    EXPECT_EQ(E::rejected(404, "a", "m"), E::rejected(404, "a", "m"));
    EXPECT_FALSE(E::rejected(404, "a", "m") == E::rejected(404, std::nullopt, "m"));
    EXPECT_FALSE(E::rejected(404, "a", "m") == E::rejected(409, "a", "m"));
    // Message, status and code carry nothing that differs here, so only the kind of error can tell
    // the two apart.
    EXPECT_FALSE(E::endpointUnavailable("m") == E::rejected(0, std::nullopt, "m"));
}

// The last touch point is where the phone's finger is, for the engine that replaces a lost one:
// a touch the engine did not take must not move it.
TEST_F(ControlClientTest, TheLastTouchPointIsTheLastTouchThePhoneTookOverHttp) {
    // Before the first touch there is no point at all, which is not the same as a point at (0, 0).
    EXPECT_FALSE(client->lastTouchSent());
    struct Step {
        const char* type;
        int x, y;
        int status;
        PhoneTouchPoint expected;
    };
    // The 503 leaves the point at (1000, 2000) although the call itself was made. In the last step
    // 70000 is limited to 65535 and -5 to 0, so the stored point is (65535, 0).
    const Step steps[] = {
        {"contact", 1000, 2000, 200, {1000, 2000}},
        {"contact", 3000, 4000, 503, {1000, 2000}},  // not delivered: the finger stayed
        {"release", 70000, -5, 200, {65535, 0}},     // beyond the touch space: its edge
    };
    for (const Step& step : steps) {
        engine.enqueueReply(replyWith(step.status, "{}"));
        std::promise<void> sent;
        client->touch(step.type, step.x, step.y);
        // touch() gives no sign of when its post is done. This callback runs after it in the input
        // queue, so reading the last point after the wait cannot come too early.
        client->afterInputSent([&sent] { sent.set_value(); });
        ASSERT_EQ(sent.get_future().wait_for(10s), std::future_status::ready) << step.type;
        const std::optional<PhoneTouchPoint> last = client->lastTouchSent();
        ASSERT_TRUE(last) << step.type << " " << step.x;
        EXPECT_EQ(*last, step.expected) << step.type << " " << step.x;
    }
}

}  // namespace
}  // namespace tessaray
