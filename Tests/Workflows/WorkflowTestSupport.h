#pragma once

#include "Support/Clock.h"
#include "Support/Executor.h"
#include "Support/Task.h"
#include "TessarayApp/Workflows/WorkflowControl.h"
#include "TessarayApp/Workflows/WorkflowTiming.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tessaray::testing {

// A control that writes down every call with the virtual time it came at, in milliseconds since
// the control was made (fractions kept as nanoseconds). With `blockingTap` a tap holds the caller
// for its 205 ms the way the control-request road does, by moving the virtual clock.
class RecordingControl final : public WorkflowControl {
public:
    struct Call {
        std::uint64_t atNs;
        std::string what;
    };

    explicit RecordingControl(VirtualClock& clock) : clock_(clock), origin_(clock.now()) {}

    void keyboardReset() override { record("reset"); }
    void tap(int x, int y) override {
        record("tap " + std::to_string(x) + "," + std::to_string(y));
        if (blockingTap) clock_.advance(std::chrono::milliseconds(205));
    }
    void touch(const std::string& type, int x, int y) override {
        record(type + " " + std::to_string(x) + "," + std::to_string(y));
    }
    void key(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods) override {
        record(std::string(down ? "down " : "up ") + std::to_string(usage) + (character.empty() ? "" : " " + character) +
               (mods ? " mods " + std::to_string(mods) : ""));
    }
    void button(const std::string& name, const std::string& state) override { record("button " + name + " " + state); }
    void swipeUp() override { record("swipeUp"); }
    void swipeDown() override { record("swipeDown"); }

    // "<ms> <call>" for each call, the time in whole milliseconds.
    std::vector<std::string> timeline() const {
        std::vector<std::string> lines;
        for (const auto& call : calls) lines.push_back(std::to_string(call.atNs / 1'000'000) + " " + call.what);
        return lines;
    }
    // The calls without their times.
    std::vector<std::string> names() const {
        std::vector<std::string> lines;
        for (const auto& call : calls) lines.push_back(call.what);
        return lines;
    }
    std::size_t countOf(const std::string& what) const {
        std::size_t count = 0;
        for (const auto& call : calls) count += call.what == what;
        return count;
    }

    bool blockingTap = false;
    std::vector<Call> calls;

private:
    void record(std::string what) { calls.push_back({clock_.now() - origin_, std::move(what)}); }

    VirtualClock& clock_;
    const std::uint64_t origin_;
};

// A virtual clock, a manual executor on it and a recording control.
struct VirtualPhone {
    VirtualClock clock;
    ManualExecutor executor{clock};
    std::shared_ptr<RecordingControl> control = std::make_shared<RecordingControl>(clock);
    const std::uint64_t origin = clock.now();
    // When the last task started here ended, in nanoseconds since the phone was made.
    std::optional<std::uint64_t> endedAtNs;

    SpawnedTask<void> start(Task<> task, std::stop_token stop = {}) {
        return spawn(executor, stamped(std::move(task)), std::move(stop));
    }
    // Runs the task until it ends, timers at their own virtual times.
    SpawnedTask<void> runToEnd(Task<> task, std::stop_token stop = {}) {
        auto handle = start(std::move(task), std::move(stop));
        finish(handle);
        return handle;
    }
    void finish(const SpawnedTask<void>& handle) {
        while (!handle.isDone()) executor.advance(std::chrono::hours(1));
    }
    // Starts the task and runs it for `ms` milliseconds of virtual time.
    SpawnedTask<void> runFor(Task<> task, std::int64_t ms) {
        auto handle = start(std::move(task));
        executor.advance(std::chrono::milliseconds(ms));
        return handle;
    }
    std::uint64_t endedAt() const { return endedAtNs.value_or(~0ull); }

private:
    Task<> stamped(Task<> task) {
        try {
            co_await std::move(task);
        } catch (...) {
            endedAtNs = clock.now() - origin;
            throw;
        }
        endedAtNs = clock.now() - origin;
    }
};

// Installs a latency provider for one test and removes it after.
class ProviderScope {
public:
    explicit ProviderScope(WorkflowTiming::LatencyProvider provider) {
        WorkflowTiming::setLatencyProvider(std::move(provider));
    }
    ProviderScope(double p50, double p95) : ProviderScope([p50, p95] { return WorkflowTiming::Latency{p50, p95}; }) {}
    ~ProviderScope() { WorkflowTiming::setLatencyProvider(nullptr); }
    ProviderScope(const ProviderScope&) = delete;
    ProviderScope& operator=(const ProviderScope&) = delete;
};

// True when the task ended with CancellationError.
inline bool endedCancelled(const SpawnedTask<void>& handle) {
    try {
        handle.get();
    } catch (const CancellationError&) {
        return true;
    }
    return false;
}

}  // namespace tessaray::testing
