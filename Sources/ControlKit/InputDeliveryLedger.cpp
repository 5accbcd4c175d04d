/*
 * Follows each input from open() until it is closed and its parts are answered, and adds the
 * results up per group, for which reportOf() lets a coroutine wait. An input joins the group its
 * calling thread has joined when it is opened; later calls find it by its stamp. One mutex guards
 * the entries, groups, merged touches and counters. Methods that may settle a group collect its
 * waiters under that mutex and resume them after releasing it.
 */
#include "InputDeliveryLedger.h"

#include <algorithm>
#include <utility>

namespace tessaray {

namespace {

// The group the calling thread's input joins, and in which ledger.
thread_local InputDeliveryLedger* joinedLedger = nullptr;
thread_local std::uint64_t joinedGroupId = 0;

Task<> awaitChange(Continuation<void> changed) { co_await changed; }

// The quiet time is watched in these steps, so that it is given up between 3/4 and all of it
// after the last answer.
constexpr int quietSteps = 4;

}  // namespace

// With 10 parts, 2 late and 1 cut, the text says "7 of 10 touches arrived at their time".
std::string InputDeliveryTexts::bunched(const InputDeliveryReport& report) {
    return "the gesture was cut short: " + std::to_string(report.parts - report.late - report.cut) + " of " +
           std::to_string(report.parts) + " touches arrived at their time";
}

std::string InputDeliveryTexts::takenAfter(const InputDeliveryReport& report) {
    return std::string(takenByAnotherTouch) + " after " + std::to_string(report.arrived) + " touches";
}

// Keeps the thread's former ledger and group for the destructor, so nested joins unwind in order.
// Both variables are thread-local, so a Joining has to be destroyed on the thread that made it.
InputDeliveryLedger::Joining::Joining(InputDeliveryLedger& ledger, std::uint64_t group)
    : previousLedger_(joinedLedger), previousGroup_(joinedGroupId) {
    joinedLedger = &ledger;
    joinedGroupId = group;
}

InputDeliveryLedger::Joining::~Joining() {
    joinedLedger = previousLedger_;
    joinedGroupId = previousGroup_;
}

// Group numbers mean something only within their own ledger, so a thread that has joined another
// ledger's group counts as having joined none (0).
std::uint64_t InputDeliveryLedger::joinedGroup() const { return joinedLedger == this ? joinedGroupId : 0; }

InputDeliveryLedger::InputDeliveryLedger(const Clock& clock) : clock_(clock) {}

std::uint64_t InputDeliveryLedger::open() {
    const std::uint64_t group = joinedGroup();
    std::lock_guard lock(mutex_);
    const std::uint64_t stamp = next_++;
    const auto found = groups_.find(group);
    const bool grouped = group != 0 && found != groups_.end();
    // Input opened for a group that has already ended is filed under 0: it is still tracked, but
    // no report counts it.
    entries_.emplace(stamp, Entry{grouped ? group : 0});
    if (grouped) ++found->second.incomplete;
    return stamp;
}

void InputDeliveryLedger::addPart(std::uint64_t stamp) {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(stamp);
    if (entry == entries_.end()) return;
    ++entry->second.outstanding;
    if (Group* group = groupOf(entry->second)) ++group->parts;
}

void InputDeliveryLedger::addTouch(std::uint64_t stamp) {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(stamp);
    if (entry == entries_.end()) return;
    ++entry->second.outstanding;
    // The order number runs across all inputs of the ledger, so that settle() can compare touches
    // of different inputs. The time is where the touch's delay is measured from.
    entry->second.touches.push_back(Written{nextTouch_++, clock_.now()});
    if (Group* group = groupOf(entry->second)) ++group->parts;
}

void InputDeliveryLedger::settlePart(std::uint64_t stamp, bool delivered, const std::string& reason) {
    settle(stamp, nullptr, delivered ? nullptr : &reason);
}

void InputDeliveryLedger::fail(std::uint64_t stamp, const std::string& reason) {
    std::lock_guard lock(mutex_);
    // Counted even for an unknown stamp, and whatever the group: any progress in the ledger
    // restarts the quiet time in reportOf().
    ++progress_;
    if (const auto entry = entries_.find(stamp); entry != entries_.end()) noteFailure(entry->second, stamp, reason);
}

void InputDeliveryLedger::settleLate(std::uint64_t stamp) { settle(stamp, &Group::late, nullptr); }

void InputDeliveryLedger::settleCut(std::uint64_t stamp) { settle(stamp, &Group::cut, nullptr); }

// Records a part that is never written. It raises the group's totals at once and leaves
// `outstanding` alone, since no answer will come to lower it.
void InputDeliveryLedger::cutPart(std::uint64_t stamp) {
    std::lock_guard lock(mutex_);
    ++progress_;
    const auto entry = entries_.find(stamp);
    if (entry == entries_.end()) return;
    if (Group* group = groupOf(entry->second)) {
        ++group->parts;
        ++group->cut;
    }
}

// The shared path of all answers. `count` names the group counter to raise, or is null for a plain
// arrival or a failure; `failure` is null unless the part failed.
void InputDeliveryLedger::settle(std::uint64_t stamp, std::size_t Group::*count, const std::string* failure) {
    Ready ready;
    {
        std::lock_guard lock(mutex_);
        ++progress_;
        const auto found = entries_.find(stamp);
        if (found == entries_.end()) return;
        const std::uint64_t now = clock_.now();
        // Answers carry no touch number here, so the input's oldest unanswered touch is taken as
        // the one meant.
        const std::optional<Written> touch = takeTouch(found->second);
        if (count == &Group::late) {
            // The phone gets it with the later touch: judged then, or now if that one has been
            // answered already.
            if (touch && touch->order > answeredThrough_) {
                // Say touch 5 was merged while answeredThrough_ is 4: it waits here, still
                // outstanding in its entry, until the answer to touch 6 settles it. Had 6 been
                // answered already, it would be settled now.
                merged_.push_back(Merged{stamp, *touch});
                return;
            }
            // A late answer is not counted as late by itself; from here it is a plain arrival, and
            // settleLocked() judges it by its delay.
            count = nullptr;
        } else if (touch) {
            answeredThrough_ = std::max(answeredThrough_, touch->order);
            settleMergedBefore(touch->order, now, ready);
        }
        // `found` is still valid although merged touches may have completed other entries: erasing
        // from a std::map leaves other iterators alone, and this entry still has its own part
        // outstanding.
        settleLocked(found, count, failure, touch ? std::optional(touch->at) : std::nullopt, now, ready);
    }
    // Done without the lock, since a resumed reportOf() locks mutex_ again.
    resume(ready);
}

std::optional<InputDeliveryLedger::Written> InputDeliveryLedger::takeTouch(Entry& entry) {
    if (entry.touches.empty()) return std::nullopt;
    const Written written = entry.touches.front();
    entry.touches.pop_front();
    return written;
}

void InputDeliveryLedger::settleMergedBefore(std::uint64_t order, std::uint64_t now, Ready& ready) {
    std::vector<Merged> due;
    std::erase_if(merged_, [&](const Merged& merged) {
        if (merged.written.order >= order) return false;
        due.push_back(merged);
        return true;
    });
    // Each stamp is looked up afresh, as settling one touch can erase an entry. The delay runs up
    // to `now`, the moment the later touch was answered.
    for (const Merged& merged : due)
        if (const auto found = entries_.find(merged.stamp); found != entries_.end())
            settleLocked(found, nullptr, nullptr, merged.written.at, now, ready);
}

void InputDeliveryLedger::settleLocked(std::map<std::uint64_t, Entry>::iterator entry, std::size_t Group::*count,
                                       const std::string* failure, std::optional<std::uint64_t> writtenAt,
                                       std::uint64_t now, Ready& ready) {
    if (entry->second.outstanding > 0) --entry->second.outstanding;
    if (Group* group = groupOf(entry->second)) {
        if (count) ++(group->*count);
        // A cut part was never sent.
        const bool arrived = !failure && count != &Group::cut;
        if (arrived) ++group->arrived;
        if (arrived && writtenAt) {
            // An answer that seems to precede its write counts as 0, as the unsigned subtraction
            // would wrap.
            const std::uint64_t took = now > *writtenAt ? now - *writtenAt : 0;
            group->quickest = std::min(group->quickest.value_or(took), took);
            // Judged against the group's quickest touch so far, so that a steady transit time does
            // not count as lateness. With a quickest of 20 ms, a touch that took 70 ms is late if
            // lateAfter is below 50 ms. The subtraction cannot wrap, since the line above keeps
            // the quickest at or below `took`. Earlier touches are not judged again when the
            // quickest falls.
            if (took - *group->quickest > static_cast<std::uint64_t>(lateAfter.count())) ++group->late;
        }
    }
    if (failure) noteFailure(entry->second, entry->first, *failure);
    // Has to come last, as it may erase the entry.
    completeIfDone(entry, ready);
}

void InputDeliveryLedger::close(std::uint64_t stamp) {
    Ready ready;
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(stamp);
        if (found == entries_.end()) return;
        // An input whose parts were all answered before this call, or that never wrote one,
        // completes here rather than in settle().
        found->second.closed = true;
        completeIfDone(found, ready);
    }
    resume(ready);
}

void InputDeliveryLedger::noteTaken(std::uint64_t group) {
    std::lock_guard lock(mutex_);
    if (const auto found = groups_.find(group); found != groups_.end()) found->second.taken = true;
}

std::uint64_t InputDeliveryLedger::beginGroup() {
    std::lock_guard lock(mutex_);
    const std::uint64_t group = nextGroup_++;
    groups_.emplace(group, Group{});
    return group;
}

void InputDeliveryLedger::endGroup(std::uint64_t group) {
    Ready ready;
    {
        std::lock_guard lock(mutex_);
        const auto found = groups_.find(group);
        if (found == groups_.end()) return;
        // Waiters are woken although input may be unanswered; they find the group gone and return
        // a default report.
        ready = std::move(found->second.waiters);
        groups_.erase(found);
        // Its input still under way is settled as no group's.
        for (auto& [stamp, entry] : entries_)
            if (entry.group == group) entry.group = 0;
    }
    resume(ready);
}

void InputDeliveryLedger::hold(std::uint64_t group) {
    std::lock_guard lock(mutex_);
    if (const auto found = groups_.find(group); found != groups_.end()) ++found->second.holds;
}

void InputDeliveryLedger::unhold(std::uint64_t group) {
    Ready ready;
    {
        std::lock_guard lock(mutex_);
        const auto found = groups_.find(group);
        if (found == groups_.end() || found->second.holds == 0) return;
        --found->second.holds;
        // Dropping a hold may be what settles the group, so its waiters are checked here as after
        // an answer.
        wakeIfSettled(found->second, ready);
    }
    resume(ready);
}

Task<InputDeliveryReport> InputDeliveryLedger::reportOf(std::uint64_t group, Nanoseconds quiet) {
    // A quiet time of 400 ms is watched in steps of 100 ms. The lower bound keeps the step above
    // zero for very short quiet times.
    const Nanoseconds step = std::max<Nanoseconds>(quiet / quietSteps, Nanoseconds(1));
    int quietFor = 0;
    for (;;) {
        Continuation<void> changed;
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mutex_);
            const auto found = groups_.find(group);
            if (found == groups_.end() || found->second.settled()) co_return reportLocked(group);
            seen = progress_;
            // Registered under the same lock as the check above, so the group cannot settle
            // unnoticed in between.
            found->second.waiters.push_back(changed);
        }
        bool woken = false;
        try {
            auto waiting = withTimeout(awaitChange(changed), step);
            co_await std::move(waiting);
            woken = true;
        } catch (const TimeoutError&) {
        }
        std::lock_guard lock(mutex_);
        // Looked up again because the group may have settled or ended between the wake-up or
        // timeout and this lock; that result wins over giving up.
        const auto found = groups_.find(group);
        if (found == groups_.end() || found->second.settled()) co_return reportLocked(group);
        // Otherwise a long wait would leave one spent waiter in the group for every step that
        // timed out.
        if (!woken) std::erase_if(found->second.waiters, [&](const Continuation<void>& waiter) { return waiter.isCompleted(); });
        // Only steps without progress in a row add up: after three quiet steps, one answer sets
        // the count back to 0.
        quietFor = progress_ == seen ? quietFor + 1 : 0;
        if (quietFor >= quietSteps) co_return InputDeliveryReport{false, InputDeliveryTexts::unconfirmed};
    }
}

std::optional<std::string> InputDeliveryLedger::failureOf(std::uint64_t group) {
    std::lock_guard lock(mutex_);
    const auto found = groups_.find(group);
    if (found == groups_.end()) return std::nullopt;
    // A recorded failure takes precedence over the group having been taken by another touch.
    if (!found->second.failure && found->second.taken) return InputDeliveryTexts::takenByAnotherTouch;
    return found->second.failure;
}

InputDeliveryLedger::Group* InputDeliveryLedger::groupOf(const Entry& entry) {
    const auto found = groups_.find(entry.group);
    return entry.group == 0 || found == groups_.end() ? nullptr : &found->second;
}

void InputDeliveryLedger::noteFailure(const Entry& entry, std::uint64_t stamp, const std::string& reason) {
    Group* group = groupOf(entry);
    // The failure of the earliest input is kept, whatever order they are noted in: one of stamp 5
    // replaces one of stamp 7, and one of stamp 9 is then ignored.
    if (!group || (group->failure && group->failedStamp < stamp)) return;
    group->failure = reason;
    group->failedStamp = stamp;
}

void InputDeliveryLedger::completeIfDone(std::map<std::uint64_t, Entry>::iterator entry, Ready& ready) {
    if (!entry->second.complete()) return;
    // Read before the erase, which invalidates `entry`.
    const std::uint64_t group = entry->second.group;
    entries_.erase(entry);
    const auto found = groups_.find(group);
    if (group == 0 || found == groups_.end()) return;
    if (found->second.incomplete > 0) --found->second.incomplete;
    wakeIfSettled(found->second, ready);
}

void InputDeliveryLedger::wakeIfSettled(Group& group, Ready& ready) {
    if (!group.settled()) return;
    ready.insert(ready.end(), group.waiters.begin(), group.waiters.end());
    group.waiters.clear();
}

// Called with mutex_ held. `taken` alone does not make the report a failure; it is passed on
// beside the counts.
InputDeliveryReport InputDeliveryLedger::reportLocked(std::uint64_t group) const {
    const auto found = groups_.find(group);
    if (found == groups_.end()) return InputDeliveryReport{};
    const Group& settled = found->second;
    return InputDeliveryReport{!settled.failure, settled.failure.value_or(""), settled.parts, settled.late,
                               settled.cut,      settled.taken,               settled.arrived};
}

void InputDeliveryLedger::resume(Ready& ready) {
    for (auto& waiter : ready) waiter.resume();
}

}  // namespace tessaray
