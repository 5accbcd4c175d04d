#pragma once

#include "Platform/Http/HttpRequest.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tessaray {

// The HTTP road's input posts. They leave one at a time in call order, each when the one before it
// has ended (answered or timed out), so that a release never overtakes its press on the engine.
//
// Posts that wait are merged where that loses nothing the phone needs: a contact queued right behind
// another waiting contact takes its place, so the newest position wins and a drag against a slow
// engine builds no backlog. Releases, keys, buttons and the other controls are never merged or dropped, and
// a contact never merges across a release. Past `mergeBound` waiting posts the engine is stalled,
// and a contact then also merges across keys and buttons into the newest waiting contact of its
// touch: from there on the queue grows only by discrete changes (and the first contact of a touch),
// never by movement.
class InputPostQueue : public std::enable_shared_from_this<InputPostQueue> {
public:
    // A key up, a button release and a keyboard reset are controlRelease: merged like other
    // controls, but never dropped as stale.
    enum class Kind { contact, release, other, controlRelease };
    // Starts one post and returns at once; `done` is called once when the post has ended, however it
    // ended, on any thread (inline included), with whether the engine answered that it was done.
    using Sender = std::function<void(HttpRequest request, std::function<void(bool delivered)> done)>;
    // Told once what became of a post: its own answer, or that of the post it was merged into;
    // false when it was dropped.
    using Settled = std::function<void(bool delivered)>;

    // Against an engine that answers, live input keeps only a few posts waiting (a drag merges into
    // one, typing adds a key or two per reply), so below the bound every move keeps its exact place
    // among keys and buttons. Reaching it means the engine has stalled (64 posts are two minutes at
    // the 2 s time-out), and then the finger's newest position matters more than where a move sat
    // between two keys.
    static constexpr std::size_t mergeBound = 64;

    static std::shared_ptr<InputPostQueue> create(Sender sender);
    InputPostQueue(const InputPostQueue&) = delete;
    InputPostQueue& operator=(const InputPostQueue&) = delete;

    // Returns at once. The queue keeps itself alive until every post given to it has been sent.
    void push(HttpRequest request, Kind kind, Settled settled = {});
    // Forgets the waiting posts except releases (touch and control releases): they were meant for
    // an engine that stopped answering. The post under way ends as it would.
    void dropWaiting();
    // Calls `done` once every post pushed before this call has ended (a merged one with the post
    // that took its place), or the queue has nothing left to send; inline when nothing is in
    // flight, else on the thread that ends the post.
    void afterSent(std::function<void()> done);

private:
    struct Waiting {
        HttpRequest request;
        Kind kind;
        // Which post this is, counted from 1; merging keeps it.
        std::uint64_t number = 0;
        // Of this post and of those merged into it.
        std::vector<Settled> settled;
    };
    struct SentWaiter {
        std::uint64_t number;
        std::function<void()> done;
    };

    explicit InputPostQueue(Sender sender) : sender_(std::move(sender)) {}
    // Called with mutex_ held; the waiting contact that a new contact replaces, if any.
    Waiting* mergeTarget();
    void send(HttpRequest request, std::vector<Settled> settled);
    void sendNext();

    const Sender sender_;
    std::mutex mutex_;
    std::deque<Waiting> waiting_;
    // True from the start of a post until the queue has nothing left to send.
    bool sending_ = false;
    // The newest post's number, and the number of the one in flight.
    std::uint64_t numbered_ = 0;
    std::uint64_t inFlight_ = 0;
    // In the order of their calls, so their numbers never decrease.
    std::deque<SentWaiter> sentWaiters_;
};

}  // namespace tessaray
