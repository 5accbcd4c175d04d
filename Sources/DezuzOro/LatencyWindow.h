#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace tessaray {

// A rolling window of latency samples in milliseconds, safe to feed and read from any thread.
class LatencyWindow {
public:
    struct Snapshot {
        double p50Ms = 0;
        double p95Ms = 0;
        std::size_t count = 0;
    };

    // Keeps the newest max(capacity, 32) samples; signed, so that a negative capacity means 32.
    explicit LatencyWindow(std::ptrdiff_t capacity);

    // Appends one sample; a NaN is ignored.
    void add(double milliseconds);
    // p50 = s[n / 2] and p95 = s[min(n - 1, floor((n - 1) * 0.95))] of the sorted samples; all
    // zero while empty.
    Snapshot snapshot() const;

private:
    static constexpr std::ptrdiff_t minimumCapacity = 32;

    mutable std::mutex lock_;
    // A ring of cap_ slots: once full, next_ is the oldest sample and the next to be replaced.
    std::vector<double> samples_;
    std::size_t next_ = 0;
    const std::size_t cap_;
    // Reused by snapshot() so that reading allocates nothing.
    mutable std::vector<double> sorted_;
};

}  // namespace tessaray
