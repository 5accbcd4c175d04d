// How soon `make run` shows the phone: from the start of scripts/run, as a user on a machine
// without a display or a keyring service runs it (the script then starts an X server, a session
// bus and an unlocked keyring of its own, then the simulator and the program), to the moment the
// program's local API first reports the mirror connected, which it does once the first live
// picture is shown (asked every 10 ms). Each launch also splits it: the script's own set-up (up
// to its line that the program started) and the program's part under the script's bus and
// keyring.
//
// The reference, measured in the same run, launch for launch: the same program started alone on
// an X server that is already up, with a simulator that is already up and no session bus, from
// its start to the same report. The program's part under the script should cost what the program
// costs alone; a difference is what the script's environment (its bus, its keyring) adds.
//
// Without a display it runs itself again under xvfb-run, for the reference's X server.
//
//   bench_run_script [launches, default 5]

#include "BenchMachine.h"
#include "BenchProgram.h"
#include "BenchSupport.h"
#include "BenchTimeline.h"
#include "LoopbackGet.h"
#include "Support/ChildProcess.h"
#include "Support/Environment.h"
#include "Support/Executor.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/FreePort.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tessaray;
using namespace std::chrono_literals;
using bench::number;
using bench::say;

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

// When the local API on `apiPort` first reports the mirror connected; none when `program` ends
// or a minute passes first.
std::optional<Clock::time_point> firstLivePicture(int apiPort, const ChildProcess& program) {
    for (const auto end = Clock::now() + 60s; Clock::now() < end && program.isRunning(); std::this_thread::sleep_for(10ms)) {
        const auto answer = bench::loopbackGet(apiPort, "/v1/status");
        if (answer && answer->first == 200 && answer->second.find("\"connected\":true") != std::string::npos) return Clock::now();
    }
    return std::nullopt;
}

// The environment without the variables that name a display, a bus or the user's folders: the
// script and the program find none, as on a machine without a desktop.
std::vector<std::string> withoutDesktop(std::vector<std::string> environment) {
    std::erase_if(environment, [](const std::string& entry) {
        const std::string name = entry.substr(0, entry.find('='));
        return name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "XAUTHORITY" || name == "DBUS_SESSION_BUS_ADDRESS" ||
               name == "XDG_RUNTIME_DIR";
    });
    return environment;
}

struct ScriptLaunch {
    double toLiveMs = 0;
    double setUpMs = 0;
    double programMs = 0;
};

// scripts/run from its start to the first live picture, and its two parts.
std::optional<ScriptLaunch> runScript(const std::string& name) {
    testing::TempDir home;
    const int apiPort = testing::freeLoopbackPortPair();
    SerialQueue exits("bench.exits");
    bench::Timeline output;
    const auto started = Clock::now();
    const auto script = ChildProcess::spawn(
        {"/bin/bash",
         {TESSARAY_RUN_SCRIPT, TESSARAY_BUILD_DIR},
         withoutDesktop(Environment::childEnvironment({{"TESSARAY_API_PORT", std::to_string(apiPort)},
                                                       {"TESSARAY_ENGINE", testing::tessarayEnginePath()},
                                                       {"HOME", home.path().string()},
                                                       {"XDG_CONFIG_HOME", home.file("config")}}))},
        output.handler(), nullptr, exits);
    const auto live = firstLivePicture(apiPort, *script);
    const auto programStarted = output.firstWith("run: Tessaray (pid");
    // The script stops everything it started, in order, on SIGTERM.
    script->terminate(30s);
    if (!live || !programStarted) {
        say(name + ": make run showed no live picture\n" + output.text());
        return std::nullopt;
    }
    ScriptLaunch launch{msBetween(started, *live), msBetween(started, *programStarted), msBetween(*programStarted, *live)};
    say(name + ": make run → live picture " + number(launch.toLiveMs) + " ms (the script's set-up " + number(launch.setUpMs) +
        " ms, the program's start under its bus and keyring " + number(launch.programMs) + " ms)");
    return launch;
}

// The same program alone: its simulator already up, on this process's X server, no bus.
std::optional<double> programAlone(const std::string& name) {
    testing::TempDir folder;
    const std::string captureSocket = folder.file("capture");
    testing::SimulatorProcess simulator(
        {"--width", "390", "--height", "844", "--fps", "30", "--frame-stamp", "off", "--capture-socket", captureSocket});
    const int apiPort = testing::freeLoopbackPortPair();
    SerialQueue exits("bench.exits");
    bench::Timeline output;
    auto environment = bench::applicationEnvironment(folder, simulator, captureSocket, testing::tessarayEnginePath(), apiPort,
                                                     {{"XDG_RUNTIME_DIR", folder.path().string()}, {"HOME", folder.path().string()}});
    std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
    const auto started = Clock::now();
    const auto program = ChildProcess::spawn(
        {TESSARAY_PROGRAM,
         {"--udid", testing::SimulatorProcess::udid, "--web", "--http-port", std::to_string(testing::freeLoopbackPort())},
         environment},
        output.handler(), nullptr, exits);
    const auto live = firstLivePicture(apiPort, *program);
    program->terminate(10s);
    if (!live) {
        say(name + ": the program alone showed no live picture\n" + output.text());
        return std::nullopt;
    }
    const double ms = msBetween(started, *live);
    say(name + ": the program alone → live picture " + number(ms) + " ms");
    return ms;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (!Environment::get("DISPLAY")) {
        std::vector<const char*> again{"xvfb-run", "-a", "-s", "-screen 0 1600x1200x24", argv[0]};
        for (int i = 1; i < argc; ++i) again.push_back(argv[i]);
        again.push_back(nullptr);
        ::execvp("xvfb-run", const_cast<char* const*>(again.data()));
        say("run script: no display, and xvfb-run cannot start one");
        return 1;
    }
    const int launches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    bench::sayMachine();
    std::vector<double> total, setUp, program, alone;
    for (int i = 0; i < launches; ++i) {
        const std::string name = "launch " + std::to_string(i + 1);
        if (const auto launch = runScript(name)) {
            total.push_back(launch->toLiveMs);
            setUp.push_back(launch->setUpMs);
            program.push_back(launch->programMs);
        }
        if (const auto ms = programAlone(name)) alone.push_back(*ms);
    }
    if (total.empty() || alone.empty()) {
        say("run script: too few launches showed the phone to compare");
        return 1;
    }
    say("make run → live picture, median of " + std::to_string(total.size()) + ": " + number(median(total)) + " ms (set-up " +
        number(median(setUp)) + " ms, the program " + number(median(program)) + " ms); the program alone, median of " +
        std::to_string(alone.size()) + ": " + number(median(alone)) + " ms; make run / alone " +
        bench::twoDecimals(median(total) / median(alone)) + ", the program under make run / alone " +
        bench::twoDecimals(median(program) / median(alone)));
    say("load " + number(bench::loadAverage()));
    return 0;
}
