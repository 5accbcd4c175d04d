// The capture road from the phone simulator's capture device through DeviceScreenCapture, with
// the consumer the mirror view puts behind it (a capture frame ring of 6 slots, which keeps the
// last 6 frames alive). For each requested rate: the delivery lag's p50 and p95 (host clock at
// delivery minus the frame's presentation time), the inbound rate the capture measured, and the
// buffers the application held, sampled every second from the simulator, with the frames it
// dropped for want of a free buffer. Next to the lag, in the same run: the time one memcpy of a
// frame takes, the floor of what a copy on the road would cost.
//
//   bench_capture [seconds at 60 fps, default 10] [seconds at 120 fps, default 60]

#include "BenchMachine.h"
#include "BenchSupport.h"
#include "DezuzOro/CaptureFrameRing.h"
#include "DezuzOro/DeviceScreenCapture.h"
#include "Platform/Capture/SimulatorCaptureSystem.h"
#include "Support/Clock.h"
#include "Support/Environment.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace tessaray;

namespace {

using bench::number;
using bench::say;

class WrapEverything final : public CaptureTextureCache {
public:
    bool canWrap(const PixelBuffer&) const override { return true; }
    void flush() override {}
};

double memcpyFrameUs(std::size_t bytes) {
    std::vector<char> from(bytes, 1), to(bytes);
    std::vector<std::uint64_t> samples;
    for (int i = 0; i < 200; ++i) {
        const auto start = monotonicNow();
        std::memcpy(to.data(), from.data(), bytes);
        samples.push_back(monotonicNow() - start);
        from[static_cast<std::size_t>(i) % bytes] = to[0];
    }
    return bench::percentileUs(samples, 0.5);
}

void run(testing::SimulatorProcess& simulator, const std::string& socket, int fps, int seconds) {
    Environment::set("TESSARAY_CAPTURE_FPS", std::to_string(fps));
    auto system = std::make_shared<SimulatorCaptureSystem>(SimulatorCaptureSystem::Options{socket});
    auto main = std::make_shared<SerialQueue>("bench.main");
    CaptureFrameRing ring(std::make_shared<WrapEverything>(), 6, [](std::string_view) {});
    DeviceScreenCapture::Dependencies dependencies;
    dependencies.system = system;
    dependencies.mainQueue = main.get();
    dependencies.log = [](std::string_view) {};
    auto capture = DeviceScreenCapture::make(std::move(dependencies));
    capture->setOnFrame([&ring](const PixelBuffer& buffer) { ring.push(buffer); });
    capture->start();
    const auto warm = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (capture->framesReceived() < static_cast<std::uint64_t>(fps) && std::chrono::steady_clock::now() < warm)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const auto before = simulator.control({{"op", "captureState"}})["capture"]["counters"];
    const auto framesBefore = capture->framesReceived();
    const auto start = monotonicNow();
    std::uint64_t heldMax = 0;
    std::uint64_t heldMin = UINT64_MAX;
    for (int second = 0; second < seconds; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::uint64_t held = simulator.control({{"op", "captureState"}})["capture"]["buffersHeld"];
        heldMax = std::max(heldMax, held);
        heldMin = std::min(heldMin, held);
    }
    const double elapsed = static_cast<double>(monotonicNow() - start) / 1e9;
    const auto frames = capture->framesReceived() - framesBefore;
    const auto after = simulator.control({{"op", "captureState"}})["capture"]["counters"];
    const auto lag = capture->deliveryLag().snapshot();
    capture->stop();

    const std::string rate = std::to_string(fps);
    say("capture " + rate + " fps: deliveryLag p50 " + number(lag.p50Ms) + " ms, p95 " + number(lag.p95Ms) +
        " ms (" + std::to_string(lag.count) + " samples)");
    say("capture " + rate + " fps: inbound " + number(static_cast<double>(frames) / elapsed) +
        " fps over " + number(elapsed) + " s (last window " + number(capture->inboundFps()) + " fps)");
    say("capture " + rate + " fps: buffers held " + std::to_string(heldMin) + ".." + std::to_string(heldMax) +
        " of 16 over " + std::to_string(seconds) + " s, dropped " +
        std::to_string(after["framesDropped"].get<std::uint64_t>() - before["framesDropped"].get<std::uint64_t>()) +
        ", sent " + std::to_string(after["framesSent"].get<std::uint64_t>() - before["framesSent"].get<std::uint64_t>()));
}

}  // namespace

int main(int argc, char** argv) {
    tessaray::bench::sayMachine();
    const int seconds60 = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int seconds120 = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
    testing::TempDir folder;
    const std::string socket = folder.file("capture");
    // The phone's own size; the screen draws at 60 fps as a phone's does.
    testing::SimulatorProcess simulator({"--capture-socket", socket, "--width", "390", "--height", "844", "--fps", "60",
                                         "--max-seconds", "600"});
    say("reference: memcpy of one 390x844 BGRA frame " + number(memcpyFrameUs(390 * 844 * 4)) + " us (p50)");
    run(simulator, socket, 60, seconds60);
    run(simulator, socket, 120, seconds120);
    return 0;
}
