#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace tessaray {

// Sizes the executor's and the recorder's pauses from the display round trip (phone, capture,
// mirror). The application installs the provider once at launch; every rule reads it afresh.
// All results are milliseconds.
class WorkflowTiming {
public:
    WorkflowTiming() = delete;

    struct Latency {
        double p50 = 0;
        double p95 = 0;
    };
    using LatencyProvider = std::function<Latency()>;

    // Safe from any thread; an empty function removes the provider.
    static void setLatencyProvider(LatencyProvider provider);

    // The live figure (the larger of p50 and p95, truncated) when a provider gives at least 1 ms;
    // otherwise the fallback when present and not negative; otherwise 0. A figure that is not
    // finite counts as none.
    static std::int64_t roundTripMilliseconds(std::optional<std::int64_t> fallback);
    // max(gap − round trip / 2, 0)
    static std::int64_t normalizeRecordedGap(std::int64_t gap, std::optional<std::int64_t> fallback);
    // max(ms − round trip / 2, 40)
    static std::int64_t playbackWait(std::int64_t ms, std::optional<std::int64_t> fallback);
    // max(round trip + 80, 120)
    static std::int64_t postTapSettle(std::optional<std::int64_t> fallback);
    // max(round trip + 60, 100)
    static std::int64_t postButtonSettle(std::optional<std::int64_t> fallback);
};

}  // namespace tessaray
