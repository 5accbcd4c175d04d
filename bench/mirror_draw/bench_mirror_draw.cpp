// The mirror view's drawing of engine frames with its OpenGL renderer, each figure beside a
// reference measured in the same run:
//   1. upload plus draw of one 1179×2556 frame, from its announcement through the main loop's
//      paint and the window's composition to the driver's completion, against a plain memcpy
//      of the same bytes;
//   2. main-thread time per frame while a reader thread announces frames at 60 per second and
//      the main loop draws them, as the application does.
// Without a display it runs itself again under xvfb-run; Mesa's llvmpipe is the baseline there.
//
//   bench_mirror_draw [frames for 1, default 200] [seconds for 2, default 5]

#include "BenchMachine.h"
#include "BenchSupport.h"
#include "GL/FrameViewFixture.h"
#include "Support/Clock.h"
#include "Support/Environment.h"
#include "TessarayApp/App/QtMainExecutor.h"

#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QTest>

#include <atomic>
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

constexpr int phoneWidth = 1179;
constexpr int phoneHeight = 2556;
constexpr int slotCount = 3;

std::uint64_t threadCpuNs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(now.tv_nsec);
}

// Runs this program again on a private X server when there is no display.
void runUnderXvfbWithoutDisplay(int argc, char** argv) {
    if (Environment::get("DISPLAY") || Environment::get("WAYLAND_DISPLAY")) return;
    // Resolved now: after the exec, /proc/self/exe is xvfb-run's shell.
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) std::exit(1);
    std::vector<char*> arguments = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                                    const_cast<char*>("-screen 0 1920x1200x24"), self};
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    ::execv("/usr/bin/xvfb-run", arguments.data());
    say("bench_mirror_draw: no display and no /usr/bin/xvfb-run");
    std::exit(1);
}

struct Bench {
    QtMainExecutor main;
    std::unique_ptr<FrameView> view;
    QOpenGLWidget* surface = nullptr;
    testing::EngineRing ring{phoneWidth, phoneHeight, slotCount};
    RingBinding binding = ring.binding();
    std::atomic<std::uint32_t> acknowledged{0};
    // Pictures the surface has handed to the window.
    int swaps = 0;

    bool open() {
        FrameView::Dependencies dependencies;
        dependencies.control = std::make_shared<testing::SilentPhone>();
        dependencies.mainQueue = &main;
        view = std::make_unique<FrameView>(std::move(dependencies));
        view->setOnDisplayed([this](std::uint32_t seq, std::uint64_t) { acknowledged = seq; });
        // The window's usual size for this phone: the picture is drawn scaled down.
        view->resize(393, 852);
        view->show();
        if (!QTest::qWaitForWindowExposed(view.get())) return false;
        surface = view->findChild<QOpenGLWidget*>();
        if (!surface) return false;
        QObject::connect(surface, &QOpenGLWidget::frameSwapped, [this] { ++swaps; });
        view->setVideoSize({phoneWidth, phoneHeight});
        view->bind(binding);
        for (int slot = 0; slot < slotCount; ++slot)
            ring.frame(slot, 0, 0, QColor::fromHsv(slot * 100, 200, 200), Qt::black, phoneHeight / 2);
        return true;
    }

    // Waits for everything the driver still has to do for this surface.
    void finish() {
        surface->makeCurrent();
        surface->context()->functions()->glFinish();
        surface->doneCurrent();
    }
};

void uploadAgainstMemcpy(Bench& bench, int frames) {
    const std::size_t bytes = bench.binding.bytesPerRow * phoneHeight;
    std::vector<std::byte> copy(bytes);
    std::vector<std::uint64_t> drawNs, memcpyNs;
    const int warmUp = 10;
    for (int i = 0; i < frames + warmUp; ++i) {
        const int slot = i % slotCount;
        const auto seq = static_cast<std::uint32_t>(i + 1);
        const int swapsBefore = bench.swaps;
        const auto start = monotonicNow();
        bench.view->setPending({slot, seq, 0, bench.binding.mapping});
        bench.view->tickFrame();
        while (bench.acknowledged.load() != seq || bench.swaps == swapsBefore)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 1000);
        bench.finish();
        const auto drawn = monotonicNow();
        std::memcpy(copy.data(), bench.binding.slotAddress(slot), bytes);
        const auto copied = monotonicNow();
        if (i >= warmUp) {
            drawNs.push_back(drawn - start);
            memcpyNs.push_back(copied - drawn);
        }
    }
    const double drawP50 = bench::percentileUs(drawNs, 0.5);
    const double memcpyP50 = bench::percentileUs(memcpyNs, 0.5);
    say("upload+draw 1179x2556 BGRA: p50 " + number(drawP50 / 1000) + " ms, p95 " +
        number(bench::percentileUs(drawNs, 0.95) / 1000) + " ms; memcpy p50 " + number(memcpyP50 / 1000) +
        " ms; ratio " + number(drawP50 / memcpyP50) + "x");
}

void mainThreadAt60(Bench& bench, int seconds) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> announced{0};
    std::uint32_t draws = 0;
    bench.view->setOnDisplayed([&](std::uint32_t seq, std::uint64_t) {
        bench.acknowledged = seq;
        ++draws;
    });
    const std::uint32_t firstSeq = bench.acknowledged.load() + 1;
    // The reader: one frame every 1/60 s, a slot reused only once it has been acknowledged.
    std::thread reader([&] {
        std::vector<std::uint32_t> inSlot(slotCount, 0);
        auto next = std::chrono::steady_clock::now();
        for (std::uint32_t seq = firstSeq; !stop.load(); ++seq) {
            const int slot = static_cast<int>(seq % slotCount);
            while (!stop.load() && bench.acknowledged.load() < inSlot[slot]) std::this_thread::sleep_for(std::chrono::microseconds(200));
            inSlot[slot] = seq;
            bench.view->setPending({slot, seq, monotonicNow(), bench.binding.mapping});
            bench.view->tickFrame();
            announced = seq - firstSeq + 1;
            next += std::chrono::microseconds(16'667);
            std::this_thread::sleep_until(next);
        }
    });
    const auto cpuStart = threadCpuNs();
    const auto wallStart = monotonicNow();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const auto cpu = threadCpuNs() - cpuStart;
    const auto wall = monotonicNow() - wallStart;
    stop = true;
    reader.join();
    const auto latency = bench.view->presentLatency().snapshot();
    say("main thread at 60 fps: " + number(static_cast<double>(cpu) / 1e6 / std::max<std::uint32_t>(draws, 1)) +
        " ms per frame drawn (" + std::to_string(draws) + " drawn of " + std::to_string(announced.load()) +
        " announced in " + number(static_cast<double>(wall) / 1e9) + " s; main thread busy " +
        number(100.0 * static_cast<double>(cpu) / static_cast<double>(wall)) + "%); production to draw p50 " +
        number(latency.p50Ms) + " ms, p95 " + number(latency.p95Ms) + " ms");
}

}  // namespace

int main(int argc, char** argv) {
    runUnderXvfbWithoutDisplay(argc, argv);
    tessaray::bench::sayMachine();
    Environment::set("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    Bench bench;
    if (!bench.open()) {
        say("bench_mirror_draw: the view cannot draw with OpenGL here");
        return 1;
    }
    say("renderer: " + std::string(reinterpret_cast<const char*>(
                           (bench.surface->makeCurrent(), bench.surface->context()->functions()->glGetString(GL_RENDERER)))));
    bench.surface->doneCurrent();
    uploadAgainstMemcpy(bench, frames);
    mainThreadAt60(bench, seconds);
    bench.view.reset();
    return 0;
}
