#pragma once

#include <atomic>
#include <cstdint>

namespace tessaray {

// Marks input queued before a moment as stale: the engine it was meant for stopped answering,
// and a press that reached its successor seconds late would be a tap the user never made now.
// Releases are never stale, since the phone would keep the finger, key or button down. Shared
// by the writers of one control client, whose work waits on one queue.
class InputCutoff {
public:
    // The stamp of an input as it is queued.
    std::uint64_t stamp() { return next_.fetch_add(1, std::memory_order_relaxed); }
    // Every input stamped so far becomes stale.
    void cut() { staleBelow_.store(next_.load(std::memory_order_relaxed), std::memory_order_relaxed); }
    bool isStale(std::uint64_t stamp) const { return stamp < staleBelow_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> next_{0};
    std::atomic<std::uint64_t> staleBelow_{0};
};

}  // namespace tessaray
