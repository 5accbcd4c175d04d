#include "ControlKit/InputPostQueue.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessaray {
namespace {

// An engine that answers only when the test says so. Posts are named by their body: "c..." is a
// contact, "r..." a release, anything else a key, button or other control.
struct ScriptedEngine {
    std::vector<std::string> sent;
    std::deque<std::function<void(bool)>> inFlight;
    bool answerInline = false;

    InputPostQueue::Sender sender() {
        return [this](HttpRequest request, std::function<void(bool)> done) {
            EXPECT_TRUE(inFlight.empty()) << "a post started before the previous one ended";
            sent.push_back(request.body.value_or(""));
            if (answerInline)
                done(true);
            else
                inFlight.push_back(std::move(done));
        };
    }
    // Answers every post, one after the other, until the queue has nothing left.
    void answerAll() {
        while (!inFlight.empty()) {
            auto done = std::move(inFlight.front());
            inFlight.pop_front();
            done(true);
        }
    }
};

void push(InputPostQueue& queue, const std::string& name) {
    HttpRequest request;
    request.body = name;
    const auto kind = name[0] == 'c'   ? InputPostQueue::Kind::contact
                      : name[0] == 'r' ? InputPostQueue::Kind::release
                                       : InputPostQueue::Kind::other;
    queue.push(std::move(request), kind);
}

std::vector<std::string> keys(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back("key" + std::to_string(i));
    return names;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(InputPostQueueTest, MergesOnlyMovesAndNeverAcrossARelease) {
    const std::size_t bound = InputPostQueue::mergeBound;
    struct Case {
        const char* what;
        // Pushed in this order; the first goes out at once and stays in flight meanwhile.
        std::vector<std::string> pushed;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"moves behind a move in flight merge, the newest wins", {"c1", "c2", "c3", "c4"}, {"c1", "c4"}},
        {"a release is never merged, nor a move across it",
         {"c1", "c2", "c3", "r1", "c4", "c5", "r2", "r3"},
         {"c1", "c3", "r1", "c5", "r2", "r3"}},
        {"keys, buttons and controls are never merged, even when alike",
         {"c1", "key down", "key down", "button press", "button release", "instant", "instant"},
         {"c1", "key down", "key down", "button press", "button release", "instant", "instant"}},
        {"below the bound a move keeps its place among keys",
         std::vector<std::string>{"c1", "c2"} + keys(bound - 2) + std::vector<std::string>{"c3"},
         std::vector<std::string>{"c1", "c2"} + keys(bound - 2) + std::vector<std::string>{"c3"}},
        {"past the bound a move merges across keys into the newest move of its touch",
         std::vector<std::string>{"c1", "c2"} + keys(bound) + std::vector<std::string>{"c3", "c4", "r1"},
         std::vector<std::string>{"c1", "c4"} + keys(bound) + std::vector<std::string>{"r1"}},
        {"past the bound a move still never merges across a release",
         std::vector<std::string>{"c1", "c2", "r1"} + keys(bound) + std::vector<std::string>{"c3", "key", "c4", "c5"},
         std::vector<std::string>{"c1", "c2", "r1"} + keys(bound) + std::vector<std::string>{"c5", "key"}},
        {"past the bound a touch's first move is kept", keys(bound + 1) + std::vector<std::string>{"c1", "key", "c2"},
         keys(bound + 1) + std::vector<std::string>{"c2", "key"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedEngine engine;
        const auto queue = InputPostQueue::create(engine.sender());
        for (const auto& name : c.pushed) push(*queue, name);
        engine.answerAll();
        EXPECT_EQ(engine.sent, c.sent);
    }
}

TEST(InputPostQueueTest, SendsOneAtATimeAndOutlivesItsOwner) {
    ScriptedEngine engine;
    auto queue = InputPostQueue::create(engine.sender());
    const std::weak_ptr<InputPostQueue> weak = queue;
    push(*queue, "c1");
    push(*queue, "r1");
    push(*queue, "key up");
    EXPECT_EQ(engine.sent, (std::vector<std::string>{"c1"}));
    // The release and the key still go after the owner let go; then the queue goes too.
    queue.reset();
    ASSERT_FALSE(weak.expired());
    engine.answerAll();
    EXPECT_EQ(engine.sent, (std::vector<std::string>{"c1", "r1", "key up"}));
    EXPECT_TRUE(weak.expired());

    // Idle again, a move goes out at once rather than waiting to be merged.
    queue = InputPostQueue::create(engine.sender());
    push(*queue, "c2");
    EXPECT_EQ(engine.sent.back(), "c2");
}

TEST(InputPostQueueTest, APostThatEndsAtOnceLetsTheNextOneGo) {
    // A sender whose posts fail before they start (a client shutting down) ends them inline.
    ScriptedEngine engine;
    engine.answerInline = true;
    const auto queue = InputPostQueue::create(engine.sender());
    for (const char* name : {"c1", "c2", "r1", "key"}) push(*queue, name);
    EXPECT_EQ(engine.sent, (std::vector<std::string>{"c1", "c2", "r1", "key"}));
}

// A step of a script waits for its own input, not for whatever is pushed after it.
TEST(InputPostQueueTest, AfterSentWaitsForThePostsPushedBeforeIt) {
    ScriptedEngine engine;
    const auto queue = InputPostQueue::create(engine.sender());
    std::vector<std::string> log;
    const auto waiter = [&](std::string name) {
        queue->afterSent([&log, name] { log.push_back(name); });
    };
    const auto answerOne = [&] {
        // One post is in flight at a time: the last one sent.
        log.push_back("answered " + engine.sent.back());
        auto done = std::move(engine.inFlight.front());
        engine.inFlight.pop_front();
        done(true);
    };

    waiter("idle");  // nothing in flight: at once
    push(*queue, "c1");
    push(*queue, "key down");
    waiter("after key down");
    push(*queue, "key up");
    push(*queue, "c2");
    waiter("after c2");
    push(*queue, "c3");  // takes c2's place, and so c2's waiter waits for it
    while (!engine.inFlight.empty()) answerOne();
    EXPECT_EQ(log, (std::vector<std::string>{"idle", "answered c1", "answered key down", "after key down",
                                             "answered key up", "answered c3", "after c2"}));
}

}  // namespace
}  // namespace tessaray
