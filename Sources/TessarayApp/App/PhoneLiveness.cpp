/*
 * Keeps the time of the last sign of life and an ended flag under one lock, and derives the stall
 * from both when asked.
 */
#include "TessarayApp/App/PhoneLiveness.h"

namespace tessaray {

PhoneLiveness::PhoneLiveness(const Clock& clock) : clock_(clock), lastArrivalNs_(clock.now()) {}

void PhoneLiveness::noteFrame() {
    const std::uint64_t now = clock_.now();
    std::lock_guard guard(lock_);
    lastArrivalNs_ = now;
}

void PhoneLiveness::notePhoneAnswers(std::uint64_t count) {
    const std::uint64_t now = clock_.now();
    std::lock_guard guard(lock_);
    // Any difference counts, also a drop such as 7 to 2; an unchanged count leaves the clock
    // alone.
    if (count == lastAnswerCount_) return;
    lastAnswerCount_ = count;
    lastArrivalNs_ = now;
}

void PhoneLiveness::noteConnectionEnded() {
    std::lock_guard guard(lock_);
    ended_ = true;
}

void PhoneLiveness::noteConnectionBack() {
    const std::uint64_t now = clock_.now();
    std::lock_guard guard(lock_);
    ended_ = false;
    lastArrivalNs_ = now;
}

void PhoneLiveness::restart() {
    const std::uint64_t now = clock_.now();
    std::lock_guard guard(lock_);
    lastArrivalNs_ = now;
    lastAnswerCount_ = 0;
    ended_ = false;
}

bool PhoneLiveness::connectionEnded() const {
    std::lock_guard guard(lock_);
    return ended_;
}

bool PhoneLiveness::stalled() const {
    const std::uint64_t now = clock_.now();
    std::lock_guard guard(lock_);
    if (ended_) return true;
    // The clock is read before the lock, so another thread may have stored a later time; the first
    // test keeps the unsigned subtraction from wrapping. With an arrival at 10 s, 12.9 s is not
    // stalled and 13 s is.
    return now >= lastArrivalNs_ && now - lastArrivalNs_ >= static_cast<std::uint64_t>(stallBound.count());
}

}  // namespace tessaray
