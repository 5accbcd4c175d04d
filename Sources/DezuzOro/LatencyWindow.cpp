#include "LatencyWindow.h"

#include <algorithm>
#include <cmath>

namespace tessaray {

LatencyWindow::LatencyWindow(std::ptrdiff_t capacity)
    : cap_(static_cast<std::size_t>(std::max(capacity, minimumCapacity))) {
    samples_.reserve(cap_);
    sorted_.reserve(cap_);
}

void LatencyWindow::add(double milliseconds) {
    // A NaN has no place in a sorted order (sorting with one is undefined); it is not a latency.
    if (std::isnan(milliseconds)) return;
    std::lock_guard guard(lock_);
    if (samples_.size() < cap_) {
        samples_.push_back(milliseconds);
        return;
    }
    samples_[next_] = milliseconds;
    next_ = (next_ + 1) % cap_;
}

LatencyWindow::Snapshot LatencyWindow::snapshot() const {
    std::lock_guard guard(lock_);
    const std::size_t n = samples_.size();
    if (n == 0) return {};
    sorted_.assign(samples_.begin(), samples_.end());
    std::sort(sorted_.begin(), sorted_.end());
    const auto k = std::min(n - 1, static_cast<std::size_t>(static_cast<double>(n - 1) * 0.95));
    return Snapshot{sorted_[n / 2], sorted_[k], n};
}

}  // namespace tessaray
