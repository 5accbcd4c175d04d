#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tessaray {

using Nanoseconds = std::chrono::nanoseconds;

// Nanoseconds of CLOCK_MONOTONIC_RAW: the one host clock for stamps that cross processes.
std::uint64_t monotonicNow();

// An injectable source of monotonic time in nanoseconds.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint64_t now() const = 0;
};

// The real clock, monotonicNow().
class SystemClock final : public Clock {
public:
    std::uint64_t now() const override;
    static SystemClock& shared();
};

// A clock that only moves when a test moves it.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(std::uint64_t start = 1'000'000'000) : current_(start) {}
    std::uint64_t now() const override { return current_.load(); }
    void set(std::uint64_t value) { current_.store(value); }
    void advance(Nanoseconds by) { current_.fetch_add(static_cast<std::uint64_t>(by.count())); }

private:
    std::atomic<std::uint64_t> current_;
};

}  // namespace tessaray
