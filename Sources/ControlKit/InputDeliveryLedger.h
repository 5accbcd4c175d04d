#pragma once

#include "Support/Clock.h"
#include "Support/Task.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessaray {

// Why input did not reach the phone, as callers report it.
namespace InputDeliveryTexts {
inline constexpr const char* unconfirmed = "the engine did not confirm the input";
inline constexpr const char* phoneReplaced = "the phone's connection was replaced during the input";
inline constexpr const char* socketUnreachable = "the engine's input socket could not be reached";
inline constexpr const char* writeFailed = "the engine's input socket did not take the input";
inline constexpr const char* connectionEnded = "the engine's input connection ended before it answered";
inline constexpr const char* stale = "dropped: the engine had stopped answering";
inline constexpr const char* phoneUnreachable = "the phone could not be reached";
inline constexpr const char* dropped = "the engine dropped it to its queue limits";
inline constexpr const char* timedOut = "the phone did not answer in time";
}  // namespace InputDeliveryTexts

// What became of the input handed over in one stretch.
struct InputDeliveryReport {
    bool delivered = true;
    // Why it was not, for the user: the first input that failed, in call order.
    std::string reason;
};

// Which input reached the phone. Every input the control client is given is opened here in call
// order; the road it takes adds the frames (or posts) it sends for it and settles each with the
// engine's answer, and closes it once it has sent all of them. A caller that needs to know (a
// script step, a local API request) takes a mark before its input and awaits the report of
// everything opened since. Live input is settled too, but kept only while some mark covers it.
//
// Inputs of one stretch must all reach the same phone connection: an answer that names another
// one than the answers before it means the phone went away between them, and the stretch is not
// delivered even if each part was.
class InputDeliveryLedger {
public:
    // A new input; its stamp.
    std::uint64_t open();
    // One more frame (or post) that the input waits for.
    void addPart(std::uint64_t stamp);
    // One part's answer; `link` names the phone connection it went out on, when the road says.
    void settlePart(std::uint64_t stamp, bool delivered, const std::string& reason, std::optional<std::uint32_t> link);
    // The input failed as a whole (dropped before anything was sent).
    void fail(std::uint64_t stamp, const std::string& reason);
    // Everything the input sends has been sent or given up.
    void close(std::uint64_t stamp);

    // The stamp the next input gets; input from there on is kept until release(mark).
    std::uint64_t mark();
    void release(std::uint64_t mark);
    // The report on the input opened from `mark` up to this call, once all of it is settled, or
    // unconfirmed after `bound`. Throws CancellationError when the awaiting task is stopped.
    Task<InputDeliveryReport> reportSince(std::uint64_t mark, Nanoseconds bound);
    // Without waiting: the failure already answered for the input opened from `mark` on.
    std::optional<std::string> failureSince(std::uint64_t mark);

private:
    struct Entry {
        int outstanding = 0;
        bool closed = false;
        std::optional<std::string> failure;
        std::set<std::uint32_t> links;
        bool complete() const { return closed && outstanding == 0; }
    };
    struct Waiter {
        std::uint64_t id;
        std::uint64_t from;
        std::uint64_t to;
        Continuation<InputDeliveryReport> done;
    };

    // Called with mutex_ held: forget what no mark covers, and hand out the reports now ready.
    void completed(std::uint64_t stamp, std::vector<std::pair<Continuation<InputDeliveryReport>, InputDeliveryReport>>& ready);
    bool settled(std::uint64_t from, std::uint64_t to) const;
    // Over the complete entries in [from, to).
    InputDeliveryReport report(std::uint64_t from, std::uint64_t to) const;
    void prune();
    static void resume(std::vector<std::pair<Continuation<InputDeliveryReport>, InputDeliveryReport>>& ready);

    std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::uint64_t nextWaiter_ = 1;
    std::map<std::uint64_t, Entry> entries_;
    std::multiset<std::uint64_t> marks_;
    std::vector<Waiter> waiters_;
};

}  // namespace tessaray
