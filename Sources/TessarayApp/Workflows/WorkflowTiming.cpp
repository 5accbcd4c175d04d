/*
 * Derives pauses from one measured round trip, read through a process-wide provider that can be
 * replaced at any time. Recorded gaps and playback waits give up half of the round trip, while the
 * settle times add a margin to all of it. Each result then has a lower bound, so a missing or tiny
 * measurement still gives a usable pause.
 */
#include "WorkflowTiming.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace tessaray {

namespace {

struct ProviderSlot {
    std::mutex mutex;
    WorkflowTiming::LatencyProvider provider;
};

ProviderSlot& slot() {
    static ProviderSlot instance;
    return instance;
}

// Sums that cannot wrap: a fallback handed in from outside may be as large as int64 allows.
std::int64_t saturatingAdd(std::int64_t value, std::int64_t addend) {
    // The limit is moved instead of the sum being tried, as signed overflow is undefined. This
    // holds for addends of zero or more; the callers pass 80 and 60.
    if (value > std::numeric_limits<std::int64_t>::max() - addend) return std::numeric_limits<std::int64_t>::max();
    return value + addend;
}

std::int64_t saturatingSubtract(std::int64_t value, std::int64_t subtrahend) {
    if (value < std::numeric_limits<std::int64_t>::min() + subtrahend) return std::numeric_limits<std::int64_t>::min();
    return value - subtrahend;
}

}  // namespace

void WorkflowTiming::setLatencyProvider(LatencyProvider provider) {
    // Declared outside the lock's block, so the old provider is destroyed after unlocking and its
    // captured objects may call back into this class without a deadlock.
    LatencyProvider previous;
    {
        std::lock_guard lock(slot().mutex);
        previous = std::exchange(slot().provider, std::move(provider));
    }
}

std::int64_t WorkflowTiming::roundTripMilliseconds(std::optional<std::int64_t> fallback) {
    LatencyProvider provider;
    {
        std::lock_guard lock(slot().mutex);
        // A copy is called after unlocking: a slow provider blocks nobody, and a replacement made
        // meanwhile cannot destroy it mid-call.
        provider = slot().provider;
    }
    if (provider) {
        const Latency latency = provider();
        if (std::isfinite(latency.p50) && std::isfinite(latency.p95)) {
            // A day is far beyond any display round trip; the bound keeps the cast defined.
            const double largest = std::clamp(std::max(latency.p50, latency.p95), 0.0, 86'400'000.0);
            const auto live = static_cast<std::int64_t>(largest);
            // Truncation decides this: 0.9 ms becomes 0 and goes on to the fallback, 1.9 ms counts
            // as 1.
            if (live >= 1) return live;
        }
    }
    if (fallback && *fallback >= 0) return *fallback;
    return 0;
}

std::int64_t WorkflowTiming::normalizeRecordedGap(std::int64_t gap, std::optional<std::int64_t> fallback) {
    return std::max<std::int64_t>(saturatingSubtract(gap, roundTripMilliseconds(fallback) / 2), 0);
}

std::int64_t WorkflowTiming::playbackWait(std::int64_t ms, std::optional<std::int64_t> fallback) {
    // With a round trip of 90, a wait of 100 becomes 55, and one of 60 becomes 15 and is raised to
    // 40.
    return std::max<std::int64_t>(saturatingSubtract(ms, roundTripMilliseconds(fallback) / 2), 40);
}

std::int64_t WorkflowTiming::postTapSettle(std::optional<std::int64_t> fallback) {
    // The floor decides up to a round trip of 40 ms; at 90 the result is 170.
    return std::max<std::int64_t>(saturatingAdd(roundTripMilliseconds(fallback), 80), 120);
}

std::int64_t WorkflowTiming::postButtonSettle(std::optional<std::int64_t> fallback) {
    return std::max<std::int64_t>(saturatingAdd(roundTripMilliseconds(fallback), 60), 100);
}

}  // namespace tessaray
