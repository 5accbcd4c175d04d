// How closely the step executor keeps its planned times on the real main executor (the Qt event
// loop) while that thread also serves other posted work: the error of each swipe point and
// release against its planned time, and of each 45 ms key hold of typed text, as p50 and p95.
// The reference is the lateness of a bare timer on the same loop under the same load. With
// --serial-queue the same runs on the stand-in main executor of tools (a SerialQueue), whose
// timers are not rounded to whole milliseconds.
#include "BenchMachine.h"
#include "BenchSupport.h"
#include "Support/Clock.h"
#include "Support/Task.h"
#include "TessarayApp/App/QtMainExecutor.h"
#include "TessarayApp/Workflows/WorkflowPlayer.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace tessaray;
using bench::number;
using bench::percentileUs;
using bench::say;

namespace {

// Stamps each call with monotonicNow().
class StampingControl final : public WorkflowControl {
public:
    struct Call {
        std::string type;
        std::uint64_t at;
    };
    void keyboardReset() override {}
    void tap(int, int) override {}
    void touch(const std::string& type, int, int) override { calls.push_back({type, monotonicNow()}); }
    void key(bool down, std::uint16_t, const std::string&, std::uint8_t) override {
        calls.push_back({down ? "down" : "up", monotonicNow()});
    }
    void button(const std::string&, const std::string&) override {}
    void swipeUp() override {}
    void swipeDown() override {}
    std::vector<Call> calls;
};

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Keeps the loop busy: every 2 ms a piece of work that spins for 300 us.
void load(Executor& executor, std::shared_ptr<std::atomic<bool>> running) {
    executor.postAfter(std::chrono::milliseconds(2), [&executor, running] {
        if (!running->load()) return;
        const std::uint64_t until = monotonicNow() + 300'000;
        while (monotonicNow() < until) {
        }
        load(executor, running);
    });
}

Task<> measure(std::vector<std::uint64_t>& swipeErrors, std::vector<std::uint64_t>& holdErrors,
               std::vector<std::uint64_t>& timerErrors) {
    constexpr int rounds = 40;
    WorkflowStep swipe;
    swipe.kind = WorkflowStep::Kind::swipe;
    swipe.x = 0.5;
    swipe.y = 0.9;
    swipe.x1 = 0.5;
    swipe.y1 = 0.2;
    swipe.ms = 300;  // 18 points, 16.67 ms apart
    const std::uint64_t interval = 300'000'000 / 18;
    for (int round = 0; round < rounds; ++round) {
        auto control = std::make_shared<StampingControl>();
        co_await WorkflowPlayer::run(swipe, control, TouchMap::Mode::portrait, true, std::nullopt);
        const auto& calls = control->calls;
        // calls[0] is the starting contact, sent with the first point; point k (k ≥ 1) is planned
        // (k - 1) intervals after it, and the release 18 intervals after it.
        for (std::size_t k = 2; k < calls.size(); ++k)
            swipeErrors.push_back(distance(calls[k].at, calls[0].at + (k - 1) * interval));

        auto typing = std::make_shared<StampingControl>();
        co_await WorkflowPlayer::runType("abcdefgh", typing, false, true);
        for (std::size_t k = 0; k + 1 < typing->calls.size(); k += 2)
            holdErrors.push_back(distance(typing->calls[k + 1].at - typing->calls[k].at, 45'000'000));

        for (int sample = 0; sample < 8; ++sample) {
            const std::uint64_t before = monotonicNow();
            co_await sleepFor(std::chrono::milliseconds(17));
            timerErrors.push_back(distance(monotonicNow() - before, 17'000'000));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    tessaray::bench::sayMachine();
    setenv("TESSARAY_KB_PHONE", "us", 1);
    const bool serialQueue = argc > 1 && std::string(argv[1]) == "--serial-queue";
    const auto running = std::make_shared<std::atomic<bool>>(true);
    std::vector<std::uint64_t> swipeErrors, holdErrors, timerErrors;
    if (serialQueue) {
        SerialQueue queue("tessaray.main", QueuePriority::userInteractive);
        load(queue, running);
        spawn(queue, measure(swipeErrors, holdErrors, timerErrors)).get();
        running->store(false);
        queue.shutdown();
    } else {
        QCoreApplication application(argc, argv);
        auto executor = std::make_shared<QtMainExecutor>();
        load(*executor, running);
        spawnDetached(*executor, [&]() -> Task<> {
            co_await measure(swipeErrors, holdErrors, timerErrors);
            running->store(false);
            QCoreApplication::quit();
        }());
        application.exec();
        executor->shutdown();
    }

    say(std::string("step executor on ") + (serialQueue ? "a serial queue" : "the Qt main loop") +
        ", loaded 15% by 300 us of work every 2 ms:");
    say("  swipe points and releases (" + std::to_string(swipeErrors.size()) + ")   error p50 " +
        number(percentileUs(swipeErrors, 0.50)) + " us   p95 " + number(percentileUs(swipeErrors, 0.95)) + " us");
    say("  45 ms key holds (" + std::to_string(holdErrors.size()) + ")             error p50 " +
        number(percentileUs(holdErrors, 0.50)) + " us   p95 " + number(percentileUs(holdErrors, 0.95)) + " us");
    say("  reference: bare 17 ms timer (" + std::to_string(timerErrors.size()) + ")   error p50 " +
        number(percentileUs(timerErrors, 0.50)) + " us   p95 " + number(percentileUs(timerErrors, 0.95)) + " us");
    const double p95 = std::max(percentileUs(swipeErrors, 0.95), percentileUs(holdErrors, 0.95));
    say(std::string("  goal p95 <= 2000 us: ") + (p95 <= 2000 ? "met" : "missed"));
    return 0;
}
