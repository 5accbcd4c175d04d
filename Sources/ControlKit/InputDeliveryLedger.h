#pragma once

#include "Support/Clock.h"
#include "Support/Task.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaray {

// Why input did not reach the phone, as callers report it.
namespace InputDeliveryTexts {
inline constexpr const char* unconfirmed = "the engine did not confirm the input";
inline constexpr const char* socketUnreachable = "the engine's input socket could not be reached";
inline constexpr const char* writeFailed = "the engine's input socket did not take the input";
inline constexpr const char* connectionEnded = "the engine's input connection ended before it answered";
inline constexpr const char* stale = "dropped: the engine had stopped answering";
inline constexpr const char* phoneUnreachable = "the phone could not be reached";
inline constexpr const char* dropped = "the engine dropped it to its queue limits";
inline constexpr const char* timedOut = "the phone did not answer in time";
// A gesture whose finger another caller's press took: what the phone got of it, and no more.
inline constexpr const char* takenByAnotherTouch = "another touch took the finger";
}  // namespace InputDeliveryTexts

// What became of one caller's input.
struct InputDeliveryReport {
    bool delivered = true;
    // Why it was not, for the user: the first input that failed, in call order.
    std::string reason;
    // The parts (frames, posts) of the group's input; how many of them arrived late (touches that
    // took InputDeliveryLedger::lateAfter longer from their write to the phone than the group's
    // quickest touch: a pause the phone reads as a hold) and how many were cut (not sent, as the press they belong to had been lifted when a
    // connection was lost under it). Neither is a failure by itself: whether the gesture still
    // counts is the caller's to say.
    std::size_t parts = 0;
    std::size_t late = 0;
    std::size_t cut = 0;
    // Another caller's press took the finger while the group's gesture held it: the gesture
    // reached the phone only up to there, and sent nothing after.
    bool taken = false;
    // The parts that the engine answered as taken by the phone.
    std::size_t arrived = 0;
};

namespace InputDeliveryTexts {
// "the gesture was cut short: N of M touches arrived at their time".
std::string bunched(const InputDeliveryReport& report);
// "another touch took the finger after N touches".
std::string takenAfter(const InputDeliveryReport& report);
// A tap whose press reached the phone and whose release did not at its time: the finger stayed
// down until a restore lifted it.
inline constexpr const char* heldAsLongPress = "the phone held the tap as a long press";
}  // namespace InputDeliveryTexts

// Which input reached the phone. Every input the control client is given is opened here in call
// order; the road it takes adds the frames (or posts) it sends for it and settles each with the
// engine's answer, and closes it once it has sent all of them.
//
// A caller that needs to know (a script step, a local API request) begins a group and makes its
// calls while joined to it: the input opened on that thread then belongs to the group, and the
// group's report speaks of that input alone, however much input of other callers goes before or
// after it. Input of no group is settled and forgotten.
//
// Touches are judged by time, not by how the engine got them through: an engine that is slow at
// every touch merges moves evenly and the phone still gets the gesture's shape, sampled more
// sparsely, while an engine that stalls leaves the phone's finger standing still. A touch frame
// is stamped when it is written, and reaches the phone with its answer (a move the engine merged
// into a later one: with the answer of the later touch, when the phone got that point). It is
// late when it took more than lateAfter longer to get there than the quickest touch of its
// group: a gesture held up as a whole keeps its shape.
class InputDeliveryLedger {
public:
    // Shorter than the pause before a release that the phone reads as a hold (a swipe up that
    // opens the switcher, 250 ms), with room for the answers' way back; longer than an engine
    // slow at every touch keeps one waiting beyond another (the operation under way and its own,
    // tens of ms each, as moves behind them are merged).
    static constexpr Nanoseconds lateAfter = std::chrono::milliseconds(200);

    explicit InputDeliveryLedger(const Clock& clock = SystemClock::shared());

    // A new input, in the calling thread's group if it has joined one; its stamp.
    std::uint64_t open();
    // One more frame (or post) that the input waits for.
    void addPart(std::uint64_t stamp);
    // One more touch frame, written now, whose answer says when the phone got it; the input's
    // touch frames are answered in the order they were written.
    void addTouch(std::uint64_t stamp);
    // One part's answer.
    void settlePart(std::uint64_t stamp, bool delivered, const std::string& reason);
    // The input failed as a whole (dropped before anything was sent).
    void fail(std::uint64_t stamp, const std::string& reason);
    // A touch frame's answer: the engine merged it into a later touch (or took it after its
    // release had been queued); it is settled with the answer of the next touch written after it.
    void settleLate(std::uint64_t stamp);
    // A part's answer: it was cut (see InputDeliveryReport).
    void settleCut(std::uint64_t stamp);
    // One more part, not sent as its press had been cut: counted and cut at once.
    void cutPart(std::uint64_t stamp);
    // Everything the input sends has been sent or given up.
    void close(std::uint64_t stamp);
    // Another caller's press lifted the finger that the group's input held (see PhoneFinger).
    void noteTaken(std::uint64_t group);

    // A new, empty group; kept until endGroup().
    std::uint64_t beginGroup();
    void endGroup(std::uint64_t group);
    // While one lives, input opened on this thread joins `group` of `ledger` (0: none).
    class Joining {
    public:
        Joining(InputDeliveryLedger& ledger, std::uint64_t group);
        ~Joining();
        Joining(const Joining&) = delete;
        Joining& operator=(const Joining&) = delete;

    private:
        InputDeliveryLedger* previousLedger_;
        std::uint64_t previousGroup_;
    };
    // The group this thread's input joins now in this ledger, 0 for none: for work that opens
    // input later on the caller's behalf (a fixed gesture's points), which holds the group open
    // meanwhile.
    std::uint64_t joinedGroup() const;
    void hold(std::uint64_t group);
    void unhold(std::uint64_t group);

    // The report on the group's input once all of it is settled. The engine's queue may be long:
    // the wait is given up, as unconfirmed, only when no input at all was answered for `quiet`.
    // Throws CancellationError when the awaiting task is stopped.
    Task<InputDeliveryReport> reportOf(std::uint64_t group, Nanoseconds quiet);
    // Without waiting: the failure already answered for the group's input, or that its finger
    // was taken.
    std::optional<std::string> failureOf(std::uint64_t group);

private:
    // A touch frame: its place among all touch frames written, and when it was written.
    struct Written {
        std::uint64_t order = 0;
        std::uint64_t at = 0;
    };
    struct Entry {
        std::uint64_t group = 0;
        int outstanding = 0;
        bool closed = false;
        // Its touch frames not answered yet, oldest first.
        std::deque<Written> touches;
        bool complete() const { return closed && outstanding == 0; }
    };
    struct Group {
        std::size_t incomplete = 0;
        int holds = 0;
        std::size_t parts = 0;
        std::size_t late = 0;
        std::size_t cut = 0;
        bool taken = false;
        std::size_t arrived = 0;
        // The shortest time from write to the phone of its touches answered so far.
        std::optional<std::uint64_t> quickest;
        // The first input that failed, by stamp, and why.
        std::uint64_t failedStamp = 0;
        std::optional<std::string> failure;
        std::vector<Continuation<void>> waiters;
        bool settled() const { return incomplete == 0 && holds == 0; }
    };
    using Ready = std::vector<Continuation<void>>;

    // A merged touch frame, waiting for the answer of a touch written after it.
    struct Merged {
        std::uint64_t stamp = 0;
        Written written;
    };

    // Called with mutex_ held.
    Group* groupOf(const Entry& entry);
    // A part's answer, counted in the group by `count` (none: a plain answer), failed with
    // `failure` when given.
    void settle(std::uint64_t stamp, std::size_t Group::*count, const std::string* failure);
    // The answer to the touch frame of `entry` answered now, if it was one. Merged touch frames
    // written before it take this answer's time.
    std::optional<Written> takeTouch(Entry& entry);
    void settleMergedBefore(std::uint64_t order, std::uint64_t now, Ready& ready);
    // One part of the input at `entry` answered, `writtenAt` the time it was written if it was a
    // touch frame.
    void settleLocked(std::map<std::uint64_t, Entry>::iterator entry, std::size_t Group::*count,
                      const std::string* failure, std::optional<std::uint64_t> writtenAt, std::uint64_t now,
                      Ready& ready);
    void noteFailure(const Entry& entry, std::uint64_t stamp, const std::string& reason);
    void completeIfDone(std::map<std::uint64_t, Entry>::iterator entry, Ready& ready);
    void wakeIfSettled(Group& group, Ready& ready);
    InputDeliveryReport reportLocked(std::uint64_t group) const;
    static void resume(Ready& ready);

    const Clock& clock_;
    mutable std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::uint64_t nextTouch_ = 1;
    // In the order they were merged, which is the order they were written.
    std::deque<Merged> merged_;
    // The latest touch frame, by order, answered other than as merged.
    std::uint64_t answeredThrough_ = 0;
    std::uint64_t nextGroup_ = 1;
    // Answers and failures so far, of any input: the engine is still answering while it moves.
    std::uint64_t progress_ = 0;
    std::map<std::uint64_t, Entry> entries_;
    std::map<std::uint64_t, Group> groups_;
};

}  // namespace tessaray
