// The input road end to end: from writing a touch frame on the engine's input socket to the
// simulated phone's receipt of the touch (the time stamp of its "hid.touch" log entry), through
// the real TessarayEngine and PhoneSimulator programs. Next to it, in the same run and
// interleaved sample by sample:
//   - a raw round trip over a Unix stream socket to an echoing thread, the reference for the
//     hop from the application to the engine;
//   - the engine's own hop alone: a touch sent straight to the phone's HID service through the
//     device services, as the engine sends it, to the phone's receipt.
// Samples are a few milliseconds apart, as a finger's are; the simulator's log is read only
// after a touch has surely landed, so reading it does not delay the next one. The goal is judged
// from paired runs: the p95 of each of 8 stretches of the interleaved samples, the median of them
// for each kind.
//
//   bench_input_road [samples, default 400]

#include "BenchMachine.h"
#include "BenchSupport.h"
#include "EchoServer.h"
#include "Support/Clock.h"
#include "Support/SocketWrite.h"
#include "Support/UnixSocket.h"
#include "Support/UniqueFd.h"
#include "DeviceServices/test_support.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"
#include "simulator_backend.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace tessaray;

namespace {

using bench::number;
using bench::pairedRunsPercentileUs;
using bench::percentileUs;
using bench::say;

constexpr int pairedRuns = 8;

using bench::EchoServer;

}  // namespace

int main(int argc, char** argv) {
    tessaray::bench::sayMachine();
    int samples = argc > 1 ? std::atoi(argv[1]) : 400;
    if (samples < 50) samples = 50;
    const int warmUp = 30;

    testing::TempDir folder;
    testing::SimulatorProcess simulator;
    const std::string hidSocket = folder.file("hid.sock");
    testing::EngineProcess engine(testing::tessarayEnginePath(),
                                  {"--udid", "00008110-0000000000000001", "--http-port", "0"},
                                  {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + simulator.usbmuxSocket()},
                                   {"TESSARAY_HID_SOCK", hidSocket},
                                   {"TESSARAY_RSD_PATH", folder.file("rsd.json")}});
    if (!engine.waitForLine("INFO control http://")) {
        say("bench_input_road: the engine did not start:\n" + engine.output());
        return 1;
    }
    UniqueFd input = connectUnixSocket(hidSocket);
    EchoServer echo(folder.file("echo.sock"));
    if (!input) return 1;

    // The engine's hop on its own: a touch-screen client of the phone, as the engine holds one.
    asio::io_context io;
    tessaray_engine::device_services::SimulatorDeviceServices phone(io.get_executor(), simulator.usbmuxSocket());
    std::unique_ptr<tessaray_engine::device_services::Tunnel> tunnel;
    std::unique_ptr<tessaray_engine::device_services::TouchKeyboardClient> directHid;
    auto connect = [&]() -> asio::awaitable<void> {
        const tessaray_engine::device_services::TunnelRequest request{
            "00008110-0000000000000001", tessaray_engine::device_services::ConnectionType::usb, true};
        tunnel = co_await phone.openTunnel(request);
        directHid = co_await tunnel->connectTouchKeyboard();
    };
    tessaray_engine::device_services::testing::runTask(io, connect());

    std::uint64_t since = simulator.control({{"op", "events"}})["next"].get<std::uint64_t>();
    // The phone's receipt of the touch at x, read from its log once it has surely arrived.
    auto receiptOf = [&](std::uint16_t x) -> std::optional<std::uint64_t> {
        for (int attempt = 0; attempt < 200; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            const nlohmann::json reply = simulator.control({{"op", "events"}, {"since", since}});
            since = reply["next"].get<std::uint64_t>();
            for (const nlohmann::json& event : reply["events"]) {
                if (event["kind"] == "hid.touch" && event["x"] == x) return event["t"].get<std::uint64_t>();
            }
        }
        return std::nullopt;
    };

    std::vector<std::uint64_t> road, raw, hop;
    for (int i = 0; i < warmUp + samples; ++i) {
        const std::uint64_t rawSample = echo.roundTrip();

        // A contact then a release, at a position of its own so that its log entry is known.
        const bool contact = i % 2 == 0;
        const auto x = static_cast<std::uint16_t>(1000 + i);
        const unsigned char frame[6] = {1, static_cast<unsigned char>(contact ? 1 : 0),
                                        static_cast<unsigned char>(x & 0xFF), static_cast<unsigned char>(x >> 8),
                                        0x00, 0x40};
        const std::uint64_t written = monotonicNow();
        if (!writeAll(input.get(), frame, sizeof(frame))) return 1;
        const std::optional<std::uint64_t> received = receiptOf(x);

        const auto directX = static_cast<std::uint16_t>(30000 + i);
        const auto kind = contact ? tessaray_engine::device_services::TouchKind::contact
                                  : tessaray_engine::device_services::TouchKind::release;
        const std::uint64_t sent = monotonicNow();
        tessaray_engine::device_services::testing::runTask(io, directHid->touch(kind, directX, 0x4000));
        const std::optional<std::uint64_t> directReceived = receiptOf(directX);

        if (!received || !directReceived) {
            say("bench_input_road: a touch never reached the phone");
            return 1;
        }
        if (i < warmUp) continue;
        road.push_back(*received - written);
        raw.push_back(rawSample);
        hop.push_back(*directReceived - sent);
    }
    tessaray_engine::device_services::testing::runTask(io, directHid->close());
    tessaray_engine::device_services::testing::runTask(io, tunnel->close());

    const double roadP50 = percentileUs(road, 0.50), roadP95 = percentileUs(road, 0.95);
    const double rawP50 = percentileUs(raw, 0.50), rawP95 = percentileUs(raw, 0.95);
    const double hopP50 = percentileUs(hop, 0.50), hopP95 = percentileUs(hop, 0.95);
    say("input road, " + std::to_string(samples) + " samples of each kind, interleaved:");
    say("  road: frame written -> phone's receipt   p50 " + number(roadP50) + " us   p95 " + number(roadP95) + " us");
    say("  raw Unix-socket round trip             p50 " + number(rawP50) + " us   p95 " + number(rawP95) + " us");
    say("  engine's hop: HID request -> receipt    p50 " + number(hopP50) + " us   p95 " + number(hopP95) + " us");
    // The verdict from paired runs: each kind's p95 over stretches of the interleaved samples, the
    // median of them.
    const double roadRuns = pairedRunsPercentileUs(road, pairedRuns, 0.95);
    const double rawRuns = pairedRunsPercentileUs(raw, pairedRuns, 0.95);
    const double hopRuns = pairedRunsPercentileUs(hop, pairedRuns, 0.95);
    say("  p95 medians of " + std::to_string(pairedRuns) + " paired runs: road " + number(roadRuns) + " us, raw " +
        number(rawRuns) + " us, hop " + number(hopRuns) + " us");
    say("  goal: road p95 < 2 x raw p95 + hop p95 = " + number(2.0 * rawRuns + hopRuns) + " us (ratio " +
        bench::twoDecimals(roadRuns / (2.0 * rawRuns + hopRuns)) + "): " +
        (roadRuns < 2.0 * rawRuns + hopRuns ? "met" : "not met"));
    return 0;
}
