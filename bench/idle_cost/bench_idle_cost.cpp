// The application's processor time with a still phone, as under `make run`: the phone simulator
// at its defaults (390×844, its screen drawn at 30 fps) without the frame stamp, so that nothing
// changes on the screen, the real engine, and the program itself on an X server with its OpenGL
// renderer, asking the capture for its default frame rate. Nothing touches the phone; after the
// picture is up and has settled, the program's user and system time over the measured span is
// given as a share of one core. Goal: at most 15 %. For reference, the same with the stamp drawn,
// which changes 30 frames a second that must all be drawn.
//
// Without a display it runs itself again under xvfb-run, on an X server of its own.
//
//   bench_idle_cost [seconds, default 10]

#include "BenchSupport.h"
#include "Support/ChildProcess.h"
#include "Support/Environment.h"
#include "Support/Executor.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tessaray;
using namespace std::chrono_literals;
using bench::number;
using bench::say;

namespace {

constexpr double goalPercent = 15;

// User plus system time of a process so far, in seconds; none once it is gone.
std::optional<double> processorSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after its closing parenthesis do not.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // Fields 3 to 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    if (!(fields >> user >> system)) return std::nullopt;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The program's share of one core over `seconds` with the simulator drawing (or not) its stamp;
// none when the program did not show the phone or ended.
std::optional<double> measure(int seconds, bool frameStamp) {
    testing::TempDir folder;
    const std::string captureSocket = folder.file("capture");
    testing::SimulatorProcess simulator({"--width", "390", "--height", "844", "--fps", "30", "--capture-socket", captureSocket,
                                         "--frame-stamp", frameStamp ? "on" : "off"});
    SerialQueue exits("bench.exits");
    // The program's lines, kept to see when it shows the capture; they go on standard error too.
    auto lines = std::make_shared<std::pair<std::mutex, std::string>>();
    const auto application = ChildProcess::spawn(
        {TESSARAY_PROGRAM,
         {"--udid", testing::SimulatorProcess::udid},
         Environment::childEnvironment({{"QT_QPA_PLATFORM", "xcb"},
                                        {"USBMUXD_SOCKET_ADDRESS", simulator.usbmuxSocketAddress()},
                                        {"TESSARAY_ENGINE", testing::tessarayEnginePath()},
                                        {"TESSARAY_CAPTURE_SOCKET", captureSocket},
                                        {"TESSARAY_RSD_PATH", folder.file("rsd.json")},
                                        {"TESSARAY_HID_SOCK", folder.file("hid.sock")},
                                        {"TESSARAY_VIDEO_SOCK", folder.file("video.sock")},
                                        {"TESSARAY_VIDEO_SHM", folder.file("video.shm")},
                                        {"TESSARAY_API_PORT", "0"}})},
        [lines](std::string_view bytes) {
            std::fwrite(bytes.data(), 1, bytes.size(), stderr);
            std::lock_guard lock(lines->first);
            lines->second.append(bytes);
        },
        nullptr, exits);

    const auto presenting = [&] {
        std::lock_guard lock(lines->first);
        return lines->second.find("DezuzOro: presenting via ") != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!presenting() && application->isRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    if (!presenting() || !application->isRunning()) {
        say("idle cost: the application did not show the phone");
        return std::nullopt;
    }
    std::this_thread::sleep_for(3s);

    const auto before = processorSeconds(application->pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = processorSeconds(application->pid());
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    application->terminate(5s);
    if (!before || !after) {
        say("idle cost: the application ended while measured");
        return std::nullopt;
    }
    return (*after - *before) / elapsed * 100;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (testing::tessarayEnginePath().empty() || testing::phoneSimulatorPath().empty()) {
        say("idle cost: this build has no engine or simulator");
        return 0;
    }
    if (!Environment::get("DISPLAY")) {
        const std::string seconds_text = std::to_string(seconds);
        ::execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1600x1200x24", argv[0], seconds_text.c_str(), nullptr);
        say("idle cost: no display, and xvfb-run cannot start one");
        return 0;
    }
    if (const auto still = measure(seconds, false))
        say("idle cost, still phone under the program on X: " + number(*still) + " % of one core over " +
            std::to_string(seconds) + " s (goal at most " + number(goalPercent) + " %)");
    if (const auto stamped = measure(seconds, true))
        say("idle cost, reference: the stamp changing 30 frames a second: " + number(*stamped) + " % of one core");
    return 0;
}
