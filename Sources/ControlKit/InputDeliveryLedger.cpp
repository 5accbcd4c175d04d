#include "InputDeliveryLedger.h"

#include <algorithm>
#include <utility>

namespace tessaray {

namespace {

using Ready = std::vector<std::pair<Continuation<InputDeliveryReport>, InputDeliveryReport>>;

Task<InputDeliveryReport> awaitReport(Continuation<InputDeliveryReport> done) { co_return co_await done; }

}  // namespace

std::uint64_t InputDeliveryLedger::open() {
    std::lock_guard lock(mutex_);
    const std::uint64_t stamp = next_++;
    entries_.emplace(stamp, Entry{});
    return stamp;
}

void InputDeliveryLedger::addPart(std::uint64_t stamp) {
    std::lock_guard lock(mutex_);
    if (const auto entry = entries_.find(stamp); entry != entries_.end()) ++entry->second.outstanding;
}

void InputDeliveryLedger::settlePart(std::uint64_t stamp, bool delivered, const std::string& reason,
                                     std::optional<std::uint32_t> link) {
    Ready ready;
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(stamp);
        if (found == entries_.end()) return;
        Entry& entry = found->second;
        if (entry.outstanding > 0) --entry.outstanding;
        if (!delivered && !entry.failure) entry.failure = reason;
        if (delivered && link) entry.links.insert(*link);
        if (entry.complete()) completed(stamp, ready);
    }
    resume(ready);
}

void InputDeliveryLedger::fail(std::uint64_t stamp, const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (const auto entry = entries_.find(stamp); entry != entries_.end() && !entry->second.failure)
        entry->second.failure = reason;
}

void InputDeliveryLedger::close(std::uint64_t stamp) {
    Ready ready;
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(stamp);
        if (found == entries_.end()) return;
        found->second.closed = true;
        if (found->second.complete()) completed(stamp, ready);
    }
    resume(ready);
}

std::uint64_t InputDeliveryLedger::mark() {
    std::lock_guard lock(mutex_);
    marks_.insert(next_);
    return next_;
}

void InputDeliveryLedger::release(std::uint64_t mark) {
    std::lock_guard lock(mutex_);
    if (const auto found = marks_.find(mark); found != marks_.end()) marks_.erase(found);
    prune();
}

Task<InputDeliveryReport> InputDeliveryLedger::reportSince(std::uint64_t from, Nanoseconds bound) {
    Continuation<InputDeliveryReport> done;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t to = next_;
        if (settled(from, to)) co_return report(from, to);
        id = nextWaiter_++;
        waiters_.push_back(Waiter{id, from, to, done});
    }
    std::optional<InputDeliveryReport> answer;
    std::exception_ptr failure;
    try {
        auto waiting = withTimeout(awaitReport(done), bound);
        answer = co_await std::move(waiting);
    } catch (const TimeoutError&) {
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(mutex_);
        std::erase_if(waiters_, [id](const Waiter& waiter) { return waiter.id == id; });
    }
    if (failure) std::rethrow_exception(failure);
    if (answer) co_return *answer;
    co_return InputDeliveryReport{false, InputDeliveryTexts::unconfirmed};
}

std::optional<std::string> InputDeliveryLedger::failureSince(std::uint64_t mark) {
    std::lock_guard lock(mutex_);
    const InputDeliveryReport known = report(mark, next_);
    if (known.delivered) return std::nullopt;
    return known.reason;
}

void InputDeliveryLedger::completed(std::uint64_t stamp, Ready& ready) {
    const bool covered = !marks_.empty() && *marks_.begin() <= stamp;
    if (!covered) entries_.erase(stamp);
    for (auto waiter = waiters_.begin(); waiter != waiters_.end();) {
        if (waiter->from <= stamp && stamp < waiter->to && settled(waiter->from, waiter->to)) {
            ready.emplace_back(waiter->done, report(waiter->from, waiter->to));
            waiter = waiters_.erase(waiter);
        } else {
            ++waiter;
        }
    }
}

bool InputDeliveryLedger::settled(std::uint64_t from, std::uint64_t to) const {
    for (auto entry = entries_.lower_bound(from); entry != entries_.end() && entry->first < to; ++entry) {
        if (!entry->second.complete()) return false;
    }
    return true;
}

InputDeliveryReport InputDeliveryLedger::report(std::uint64_t from, std::uint64_t to) const {
    std::set<std::uint32_t> links;
    for (auto entry = entries_.lower_bound(from); entry != entries_.end() && entry->first < to; ++entry) {
        if (!entry->second.complete()) continue;
        if (entry->second.failure) return InputDeliveryReport{false, *entry->second.failure};
        links.insert(entry->second.links.begin(), entry->second.links.end());
    }
    if (links.size() > 1) return InputDeliveryReport{false, InputDeliveryTexts::phoneReplaced};
    return InputDeliveryReport{};
}

void InputDeliveryLedger::prune() {
    const std::uint64_t keepFrom = marks_.empty() ? next_ : *marks_.begin();
    for (auto entry = entries_.begin(); entry != entries_.end() && entry->first < keepFrom;) {
        entry = entry->second.complete() ? entries_.erase(entry) : std::next(entry);
    }
}

void InputDeliveryLedger::resume(Ready& ready) {
    for (auto& [done, report] : ready) done.resume(std::move(report));
}

}  // namespace tessaray
