// The mirror's press end to end: from a mouse press delivered to the mirror view (a QMouseEvent
// sent on the GUI thread, offscreen) to the simulated phone's receipt of the touch (the time stamp
// of its "hid.touch" log entry), through the view's input handling, the real control client and
// its input-socket writer, the real TessarayEngine and the PhoneSimulator. Next to it, in the
// same run and interleaved sample by sample, a raw round trip over a Unix stream socket to an
// echoing thread: the reference for one hop between processes.
//
// Each sample is a press, then its release once the press has landed; the release is held on the
// phone until 140 ms after the press, so the next press waits until the release has landed too
// and never queues behind it. The goal is judged from paired runs: the p95 of each of 8 stretches
// of the samples, the median of them.
//
//   bench_mirror_input [samples, default 200]

#include "BenchMachine.h"
#include "BenchSupport.h"
#include "EchoServer.h"
#include "ControlKit/ControlClient.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Support/Clock.h"
#include "TessarayApp/App/QtMainExecutor.h"
#include "TessarayApp/Mirror/FrameView.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include <QApplication>
#include <QMouseEvent>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tessaray;

namespace {

using bench::number;
using bench::pairedRunsPercentileUs;
using bench::percentileUs;
using bench::say;

using bench::EchoServer;

void sendMouse(QWidget& view, QEvent::Type type, QPointF at) {
    QMouseEvent event(type, at, view.mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &event);
}

}  // namespace

int main(int argc, char** argv) {
    tessaray::bench::sayMachine();
    int samples = argc > 1 ? std::atoi(argv[1]) : 200;
    if (samples < 50) samples = 50;
    const int warmUp = 20;

    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    UserDefaults::setStandard(UserDefaults::inMemory());

    testing::TempDir folder;
    testing::SimulatorProcess simulator;
    const std::string hidSocket = folder.file("hid.sock");
    testing::EngineProcess engine(testing::tessarayEnginePath(),
                                  {"--udid", testing::SimulatorProcess::udid, "--http-port", "0"},
                                  {{"USBMUXD_SOCKET_ADDRESS", simulator.usbmuxSocketAddress()},
                                   {"TESSARAY_HID_SOCK", hidSocket},
                                   {"TESSARAY_RSD_PATH", folder.file("rsd.json")}});
    if (!engine.waitForLine("INFO control http://")) {
        say("bench_mirror_input: the engine did not start:\n" + engine.output());
        return 1;
    }
    EchoServer echo(folder.file("echo.sock"));

    QtMainExecutor mainQueue;
    // The HTTP address is never used: every input goes through the socket.
    const auto control = ControlClient::create("http://127.0.0.1:9");
    control->setHidSocketPath(hidSocket);
    FrameView::Dependencies dependencies;
    dependencies.control = control;
    dependencies.mainQueue = &mainQueue;
    FrameView view(std::move(dependencies));
    // Each point across is its own phone x, so every press is known by its x in the phone's log.
    view.resize(640, 640);
    view.show();
    QCoreApplication::processEvents();

    std::uint64_t since = simulator.control({{"op", "events"}})["next"].get<std::uint64_t>();
    // The phone's receipt of the touch of that phase at x, read from its log once it has surely
    // arrived.
    auto receiptOf = [&](const char* phase, int x) -> std::optional<std::uint64_t> {
        for (int attempt = 0; attempt < 400; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const nlohmann::json reply = simulator.control({{"op", "events"}, {"since", since}});
            since = reply["next"].get<std::uint64_t>();
            for (const nlohmann::json& event : reply["events"]) {
                if (event["kind"] == "hid.touch" && event["phase"] == phase && event["x"] == x)
                    return event["t"].get<std::uint64_t>();
            }
        }
        return std::nullopt;
    };

    std::vector<std::uint64_t> press, raw;
    for (int i = 0; i < warmUp + samples; ++i) {
        raw.push_back(echo.roundTrip());

        const int column = i % 600;
        const QPointF at(20 + column, 320);
        const auto x = TouchMap::norm({at.x(), at.y()}, {640, 640}, {}, TouchMap::Mode::portrait)->x;
        const std::uint64_t delivered = monotonicNow();
        sendMouse(view, QEvent::MouseButtonPress, at);
        const std::optional<std::uint64_t> received = receiptOf("contact", x);
        sendMouse(view, QEvent::MouseButtonRelease, at);
        const std::optional<std::uint64_t> released = receiptOf("release", x);
        QCoreApplication::processEvents();
        if (!received || !released) {
            say("bench_mirror_input: a touch never reached the phone");
            return 1;
        }
        press.push_back(*received - delivered);
    }
    press.erase(press.begin(), press.begin() + warmUp);
    raw.erase(raw.begin(), raw.begin() + warmUp);

    const double pressP50 = percentileUs(press, 0.50), pressP95 = percentileUs(press, 0.95);
    const double rawP50 = percentileUs(raw, 0.50), rawP95 = percentileUs(raw, 0.95);
    say("mirror input, " + std::to_string(samples) + " samples of each kind, interleaved:");
    say("  mouse press delivered -> phone's receipt   p50 " + number(pressP50) + " us   p95 " + number(pressP95) + " us");
    say("  raw Unix-socket round trip                p50 " + number(rawP50) + " us   p95 " + number(rawP95) + " us");
    // The verdict from paired runs: the p95 of each stretch of the interleaved samples, the median
    // of them, beside the reference's alike.
    constexpr int pairedRuns = 8;
    const double pressRuns = pairedRunsPercentileUs(press, pairedRuns, 0.95);
    const double rawRuns = pairedRunsPercentileUs(raw, pairedRuns, 0.95);
    say("  p95 medians of " + std::to_string(pairedRuns) + " paired runs: press " + number(pressRuns) + " us, raw " +
        number(rawRuns) + " us (ratio " + number(pressRuns / rawRuns) + ")");
    say(std::string("  goal: press p95 < 2000 us: ") + (pressRuns < 2000 ? "met" : "not met"));
    return 0;
}
