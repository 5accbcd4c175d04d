#pragma once

// A virtual main thread with a fake controller behind the agent's observation and executor: a
// scripted screen, the real device action gate, a recording control, a scripted engine and
// sheets that wait for the test.

#include "ControlKit/ControlClientRequestError.h"
#include "Platform/Desktop/FakeAlerts.h"
#include "Support/Executor.h"
#include "TessarayApp/Agent/AgentIntegrationError.h"
#include "TessarayApp/AgentApp/AgentActionExecutor.h"
#include "TessarayApp/AgentApp/AgentObservationSource.h"
#include "TessarayApp/App/DeviceActionGate.h"
#include "Workflows/WorkflowTestSupport.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tessaray::testing {

// The kind of the AgentIntegrationError that the task ended with; none for any other end.
template <class T>
std::optional<AgentIntegrationError::Kind> integrationError(const SpawnedTask<T>& handle) {
    try {
        handle.get();
    } catch (const AgentIntegrationError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// A picture of noise: the same seed gives the same picture, another seed a different one.
inline PixelBuffer screen(int seed, int width = 64, int height = 128) {
    auto frame = *PixelBuffer::make(width, height);
    std::mt19937 random(static_cast<unsigned>(seed));
    for (int y = 0; y < height; ++y) {
        auto* row = const_cast<std::byte*>(frame.row(y));
        for (int x = 0; x < width; ++x) {
            const auto grey = static_cast<std::byte>(random() & 0xFF);
            row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = grey;
            row[4 * x + 3] = std::byte{0xFF};
        }
    }
    return frame;
}

class FakeAgentHost final : public AgentAppHost {
public:
    explicit FakeAgentHost(VirtualClock& clock) : clock_(clock), recording(std::make_shared<RecordingControl>(clock)) {}

    std::optional<std::uint64_t> lastCaptureNs() override {
        if (gone) return std::nullopt;
        return captureNs ? captureNs() : clock_.now();
    }
    bool isMirrorRevealed() override { return !gone && revealed; }
    std::optional<PixelBuffer> newestFrame() override {
        sampledAtMs.push_back(clock_.now() / 1'000'000);
        if (gone || !frames) return std::nullopt;
        return frames();
    }
    bool beginAgentBatch() override { return gate.beginExclusive(DeviceActionGate::ExclusiveOwner::agentBatch); }
    void endAgentBatch() override {
        ++batchesEnded;
        gate.endExclusive(DeviceActionGate::ExclusiveOwner::agentBatch);
    }
    void resetManualInput() override { ++inputResets; }
    TouchMap::Mode touchMode() override { return TouchMap::Mode::portrait; }
    void showTap(double x, double y) override { indicator.push_back("tap " + std::to_string(x) + "," + std::to_string(y)); }
    void showSwipe(double x, double y, double x1, double y1, std::int64_t ms) override {
        indicator.push_back("swipe " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(x1) + "," +
                            std::to_string(y1) + " " + std::to_string(ms));
    }
    std::shared_ptr<WorkflowControl> control() override { return recording; }
    Task<ControlForegroundAppStatus> foregroundAppStatus() override {
        if (foregroundFailure) std::rethrow_exception(foregroundFailure);
        co_return foreground;
    }
    Task<> openAppDirect(std::string name) override {
        launches.push_back(name);
        if (launchFailure) std::rethrow_exception(launchFailure);
        co_return;
    }
    std::shared_ptr<AlertSheet> beginSheet(const Alert& alert,
                                           std::function<void(std::optional<std::size_t>)> answered) override {
        return alerts.beginSheet(alert, std::move(answered));
    }

    // Screen-capture stamp; absent: a frame has just arrived.
    std::function<std::uint64_t()> captureNs;
    std::function<std::optional<PixelBuffer>()> frames;
    bool revealed = true;
    bool gone = false;
    DeviceActionGate gate;
    int batchesEnded = 0;
    int inputResets = 0;
    std::vector<std::string> indicator;
    std::vector<std::uint64_t> sampledAtMs;
    std::shared_ptr<RecordingControl> recording;
    ControlForegroundAppStatus foreground;
    std::exception_ptr foregroundFailure = std::make_exception_ptr(ControlClientRequestError::invalidResponse());
    std::vector<std::string> launches;
    std::exception_ptr launchFailure;
    FakeAlerts alerts;

private:
    VirtualClock& clock_;
};

// The observation source and executor on a virtual main thread, which also does the frame work.
struct AgentBridgeFixture {
    VirtualClock clock;
    ManualExecutor main{clock};
    std::shared_ptr<FakeAgentHost> host = std::make_shared<FakeAgentHost>(clock);
    std::vector<AgentRecognizedText> rows;
    bool recognitionFails = false;
    std::shared_ptr<AgentObservationSource> observations = std::make_shared<AgentObservationSource>(
        host, main, main, [this](const PixelBuffer&, std::stop_token) {
            if (recognitionFails) throw std::runtime_error("recognition failed");
            return rows;
        });
    AgentActionExecutor executor{host, observations, main};

    // Runs `task` on the main thread, the clock moving 1 ms at a time, until it ends.
    template <class T>
    SpawnedTask<T> runToEnd(Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto handle = spawn(main, std::move(task));
        main.runUntilIdle();
        for (auto waited = std::chrono::milliseconds(0); !handle.isDone() && waited < limit; ++waited)
            main.advance(std::chrono::milliseconds(1));
        return handle;
    }
    std::uint64_t nowMs() const { return clock.now() / 1'000'000; }
};

}  // namespace tessaray::testing
