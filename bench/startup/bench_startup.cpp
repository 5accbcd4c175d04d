// The real program's start-up and quit, as under `make run`: the phone simulator at its default
// size (390×844, 30 fps), the real engine and the program on an X server.
//
// Start-up, on both of the program's video roads in turn: with the phone's screen offered as a
// capture device (the capture road, which shows the first picture as soon as the capture has
// one) and without it (the engine road: the engine's decoded stream through its shared-memory
// ring is all the program shows). Each figure runs from the moment the engine first answers its
// status route (the engine is ready; the bench asks it every 5 ms on the engine's port) to the
// moment the program's local API first reports the mirror connected, which it does once the
// first frame is shown (asked every 10 ms); the engine road also times its ring bound → first
// frame shown. Goal: under 500 ms in 9 launches of 10 on each road. Each launch also prints when,
// after the engine was ready, the program said it had started its video sources, the engine said
// the program's video reader had attached, the program said it had bound the engine's ring and
// attached the screen capture.
//
// Beside the launches, in the same run and under the same load, the bench times a reference: a
// thread on its cores that sleeps 20 ms and then does what takes 5 ms on an idle core (measured
// before the busy threads start), as the road's threads wait on one another and then work; its
// wall time, 20 times before and 20 times after the launches.
//
// A launch that prints nothing for 10 s during its start-up is counted as silent, and the stacks
// of all its threads are printed (gdb -batch), so that what it waits on can be read. Goal: none.
//
// Quit: from SIGTERM to the program's exit, alternately with its phone there and with its phone
// gone (the simulator killed, the program reporting the phone stalled while its capture searches
// for it again), and in launches of their own (a third as many) during the start-up, as soon as
// the program prints its studio address. Goal: within 3 s at load 8.
//
// Busy threads (a second argument) load the machine besides whatever else runs; the load
// average is printed before and after, with the processor. Run pinned (taskset), the bench puts
// the simulated phone on the cores outside its own: a phone encodes its screen on its own
// processor, so the phone's encoder is not what the engine road's figure measures. --program and --engine time other
// builds of the programs, a sanitizer build's for instance (their options come from this
// process's environment).
//
// With BENCH_STARTUP_OUTPUT set, each launch's output follows its line, every line after the
// time it arrived (in ms after the engine was ready), so that where the time goes can be read.
//
// Without a display it runs itself again under xvfb-run, on an X server of its own.
//
//   bench_startup [launches per road, default 10] [busy threads, default 0] [--program PATH] [--engine PATH]

#include "BenchCores.h"
#include "BenchMachine.h"
#include "BenchProgram.h"
#include "BenchTimeline.h"
#include "LoopbackGet.h"
#include "BenchSupport.h"
#include "Support/ChildProcess.h"
#include "Support/Environment.h"
#include "Support/Executor.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/FreePort.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace tessaray;
using namespace std::chrono_literals;
using bench::number;
using bench::say;
using bench::Timeline;
using bench::loopbackGet;

namespace {

constexpr double firstFrameGoalMs = 500;
constexpr double quitGoalMs = 3000;
constexpr auto silenceLimit = 10s;
constexpr auto referenceWork = 5ms;

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Watches a start-up for silence: when the program has printed nothing for 10 s (since it was
// started or since its last line), the stacks of its threads are printed once, and the launch
// counts as silent.
class SilenceWatch {
public:
    SilenceWatch(std::string name, Timeline& output, const ChildProcess& program)
        : name_(std::move(name)), output_(output), program_(program), startedAt_(Clock::now()) {}

    void check() {
        if (silent_ || !program_.isRunning()) return;
        const auto since = output_.lastAt().value_or(startedAt_);
        if (Clock::now() - since < silenceLimit) return;
        silent_ = true;
        say(name_ + ": silent for " + number(msBetween(since, Clock::now()) / 1000) + " s (" +
            (output_.lastAt() ? "after its line \"" + lastLine() + "\"" : std::string("nothing printed yet")) +
            "); its threads:\n" + stacks());
    }
    bool silent() const { return silent_; }

private:
    std::string lastLine() {
        std::string text = output_.text();
        if (!text.empty()) text.pop_back();
        return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    }
    std::string stacks() {
        std::mutex lock;
        std::string text;
        SerialQueue exits("bench.gdb");
        try {
            const auto gdb = ChildProcess::spawn(
                {"/usr/bin/gdb",
                 {"-batch", "-nx", "-p", std::to_string(program_.pid()), "-ex", "thread apply all bt"},
                 Environment::childEnvironment({})},
                [&](std::string_view bytes) {
                    std::lock_guard guard(lock);
                    text.append(bytes);
                },
                nullptr, exits);
            if (!gdb->waitForExit(60s)) gdb->terminate(5s);
        } catch (const std::exception& error) {
            return std::string("gdb could not start: ") + error.what();
        }
        std::lock_guard guard(lock);
        return text;
    }

    std::string name_;
    Timeline& output_;
    const ChildProcess& program_;
    Clock::time_point startedAt_;
    bool silent_ = false;
};

// Asks `ask` every `interval` until it holds, the program ends or `limit` passes; when it held.
template <class Ask>
std::optional<Clock::time_point> firstTime(Ask ask, ChildProcess& program, std::chrono::milliseconds interval,
                                           std::chrono::seconds limit, SilenceWatch* watch = nullptr) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && program.isRunning()) {
        if (ask()) return Clock::now();
        if (watch) watch->check();
        std::this_thread::sleep_for(interval);
    }
    return std::nullopt;
}

struct Programs {
    std::string program = TESSARAY_PROGRAM;
    std::string engine = testing::tessarayEnginePath();
    // The simulated phone's own cores (those this process may not use), as a phone has its own
    // processor and encoder; none when this process may use every core.
    std::optional<cpu_set_t> phoneCores;
};

// The road the first picture takes: the screen capture, or the engine's ring alone.
enum class Road { capture, engine };

// When the program is told to quit.
enum class Quit { phoneThere, phoneGone, duringStartUp };

struct Launch {
    Road road = Road::capture;
    Quit quit = Quit::phoneThere;
    bool silent = false;
    std::optional<double> readyToFirstMs;
    std::optional<double> ringToFirstMs;
    std::optional<double> quitMs;
};

// The reference's work: `iterations` steps of a generator that the compiler cannot fold.
std::uint64_t spin(std::uint64_t iterations) {
    std::uint64_t value = 1;
    for (std::uint64_t i = 0; i < iterations; ++i) value = value * 6364136223846793005ULL + 1442695040888963407ULL;
    return value;
}

// How many steps of spin() take `target` on this processor alone: the fastest of a few tries,
// before the busy threads start.
std::uint64_t stepsFor(std::chrono::milliseconds target) {
    constexpr std::uint64_t probe = 1'000'000;
    double fastest = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        volatile std::uint64_t sink = spin(probe);
        (void)sink;
        fastest = std::min(fastest, msBetween(start, Clock::now()));
    }
    return static_cast<std::uint64_t>(static_cast<double>(probe) * static_cast<double>(target.count()) / std::max(fastest, 1e-3));
}

// The reference: a thread that sleeps 20 ms, as the road's threads wait on one another, then does
// the work that takes 5 ms on an idle core; its wall time, `rounds` times, sorted. It tells what
// a step of the road's work costs on these cores under this load.
std::vector<double> workUnderLoad(std::uint64_t steps, int rounds) {
    std::vector<double> times;
    std::thread worker([&] {
        for (int round = 0; round < rounds; ++round) {
            std::this_thread::sleep_for(20ms);
            const auto start = Clock::now();
            volatile std::uint64_t sink = spin(steps);
            (void)sink;
            times.push_back(msBetween(start, Clock::now()));
        }
    });
    worker.join();
    std::sort(times.begin(), times.end());
    return times;
}

std::string after(const std::optional<Clock::time_point>& at, Clock::time_point ready) {
    return at ? number(msBetween(ready, *at)) + " ms" : "never";
}

// One launch: its start-up figure unless it quits during the start-up, then its quit.
Launch launch(const std::string& name, const Programs& programs, Road road, Quit quit) {
    Launch result;
    result.road = road;
    result.quit = quit;
    testing::TempDir folder;
    const std::string captureSocket = folder.file("capture");
    std::vector<std::string> phone{"--width", "390", "--height", "844", "--fps", "30", "--frame-stamp", "off"};
    if (road == Road::capture) phone.insert(phone.end(), {"--capture-socket", captureSocket});
    auto simulator = std::make_unique<testing::SimulatorProcess>(std::move(phone));
    if (programs.phoneCores) bench::moveToCores(simulator->pid(), *programs.phoneCores);
    SerialQueue exits("bench.exits");
    Timeline output;
    // The engine listens on the API port plus one. Without the capture socket the program has no
    // screen capture at all.
    const int apiPort = testing::freeLoopbackPortPair();
    const auto program = ChildProcess::spawn(
        {programs.program,
         {"--udid", testing::SimulatorProcess::udid, "--web", "--http-port", std::to_string(testing::freeLoopbackPort())},
         bench::applicationEnvironment(folder, *simulator, road == Road::capture ? captureSocket : std::string(),
                                       programs.engine, apiPort,
                                       {{"XDG_RUNTIME_DIR", folder.path().string()}, {"HOME", folder.path().string()}})},
        output.handler(), nullptr, exits);
    SilenceWatch watch(name, output, *program);

    std::string line = name + (road == Road::capture ? " (capture road): " : " (engine road): ");
    if (quit == Quit::duringStartUp) {
        firstTime([&] { return output.firstWith("==> Dez Evorir Ezizez active at").has_value(); }, *program, 5ms, 60s, &watch);
        line += "quit during the start-up";
    }
    const auto ready = quit == Quit::duringStartUp ? std::nullopt : firstTime(
        [&] {
            const auto answer = loopbackGet(apiPort + 1, "/status");
            return answer && answer->first == 200;
        },
        *program, 5ms, 60s, &watch);
    const auto connected = [&] {
        const auto answer = loopbackGet(apiPort, "/v1/status");
        return answer && answer->first == 200 && answer->second.find("\"connected\":true") != std::string::npos;
    };
    const auto shown = ready ? firstTime(connected, *program, 10ms, 60s, &watch) : std::nullopt;
    const auto ringBound = output.firstWith("DezuzOro RAKO/3 ring");
    if (quit == Quit::duringStartUp) {
    } else if (!ready || !shown) {
        line += !ready ? "the engine never answered" : "no frame was shown";
        say(line + "\n" + output.text());
    } else {
        result.readyToFirstMs = msBetween(*ready, *shown);
        line += "engine ready → first frame " + number(*result.readyToFirstMs) + " ms";
        if (road == Road::engine && ringBound) {
            result.ringToFirstMs = msBetween(*ringBound, *shown);
            line += ", ring bound → first frame " + number(*result.ringToFirstMs) + " ms";
        }
        if (road == Road::engine) {
            // The phone's part before the ring: its first pictures, from drawing to the start of
            // their encoding (the encoder's opening with it) and their encoding.
            const auto video = simulator->control({{"op", "state"}})["state"]["video"];
            const double pictures = std::max(1.0, video.value("picturesTimed", 0.0));
            line += "; the phone's first " + std::to_string(video.value("picturesTimed", 0)) + " pictures: drawn → encoding " +
                    number(video.value("drawnToEncodeNs", 0.0) / pictures / 1e6) + " ms, encoding " +
                    number(video.value("encodeNs", 0.0) / pictures / 1e6) + " ms each";
        }
    }
    result.silent = watch.silent();

    if (quit == Quit::phoneGone && shown) {
        simulator->kill();
        const bool stalled = firstTime(
                                 [&] {
                                     const auto answer = loopbackGet(apiPort, "/v1/status");
                                     return answer && answer->second.find("\"stalled\":true") != std::string::npos;
                                 },
                                 *program, 50ms, 30s)
                                 .has_value();
        line += stalled ? "; phone gone, stalled" : "; phone gone, never reported stalled";
    } else if (shown) {
        // The first second of the picture: streams and stamps settle as they would for a user.
        std::this_thread::sleep_for(1s);
    }
    if (program->isRunning()) {
        const auto signalled = Clock::now();
        program->sendSignal(SIGTERM);
        if (program->waitForExit(60s)) {
            result.quitMs = msBetween(signalled, Clock::now());
            line += "; SIGTERM → exit " + number(*result.quitMs) + " ms, status " +
                    std::to_string(program->exitStatus().value_or(-1));
        } else {
            program->sendSignal(SIGKILL);
            program->waitForExit(10s);
            line += "; did not end within 60 s of SIGTERM";
        }
    }
    if (ready) {
        line += " (after the engine was ready: " +
                (road == Road::capture ? "the program started its video " +
                                             after(output.firstWith("DezuzOro: camera access"), *ready) + ", "
                                       : std::string()) +
                "the engine attached its reader " + after(output.firstWith("RAKO/3 client attached"), *ready) +
                ", its ring bound " + after(output.firstWith("DezuzOro RAKO/3 ring"), *ready) +
                (road == Road::capture ? ", the capture attached " + after(output.firstWith("DezuzOro: screen capture via"), *ready)
                                       : std::string()) +
                ")";
    }
    say(line);
    if (Environment::get("BENCH_STARTUP_OUTPUT")) say(ready ? output.timedText(*ready) : output.text());
    return result;
}

// Sorted copies of the figures that exist, of the launches on `road` (all: none) that quit as
// `quit` says (all: none).
std::vector<double> present(const std::vector<Launch>& launches, std::optional<double> Launch::*field,
                            std::optional<Road> road, std::optional<Quit> quit = std::nullopt) {
    std::vector<double> values;
    for (const Launch& launch : launches) {
        if ((road && launch.road != *road) || (quit && launch.quit != *quit)) continue;
        if (const auto& value = launch.*field) values.push_back(*value);
    }
    std::sort(values.begin(), values.end());
    return values;
}

std::string spread(const std::vector<double>& sorted) {
    if (sorted.empty()) return "no figures";
    return "median " + number(sorted[sorted.size() / 2]) + " ms, max " + number(sorted.back()) + " ms";
}

// The start-up line of one road: its figures in launch order ("-" for a launch without one), their
// spread and how many of its launches met the goal.
std::string firstFrames(const std::vector<Launch>& launches, Road road, int count) {
    std::string each;
    for (const Launch& launch : launches) {
        if (launch.road != road || launch.quit == Quit::duringStartUp) continue;
        each += (each.empty() ? "" : ", ") + (launch.readyToFirstMs ? number(*launch.readyToFirstMs) : std::string("-"));
    }
    const auto firsts = present(launches, &Launch::readyToFirstMs, road);
    const auto met = std::count_if(firsts.begin(), firsts.end(), [](double ms) { return ms < firstFrameGoalMs; });
    return "[" + each + "] ms, " + spread(firsts) + "; " + std::to_string(met) + " of " + std::to_string(count) +
           " under " + number(firstFrameGoalMs) + " ms (goal 9 of 10)";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    Programs programs;
    std::vector<std::string> numbers;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--program" && i + 1 < arguments.size()) {
            programs.program = arguments[++i];
        } else if (arguments[i] == "--engine" && i + 1 < arguments.size()) {
            programs.engine = arguments[++i];
        } else {
            numbers.push_back(arguments[i]);
        }
    }
    const int launches = numbers.size() > 0 ? std::max(1, std::atoi(numbers[0].c_str())) : 10;
    const int busy = numbers.size() > 1 ? std::max(0, std::atoi(numbers[1].c_str())) : 0;
    programs.phoneCores = bench::coresOutsideOurs();
    if (programs.engine.empty() || testing::phoneSimulatorPath().empty()) {
        say("start-up: this build has no engine or simulator");
        return 0;
    }
    if (!Environment::get("DISPLAY")) {
        std::vector<const char*> again{"xvfb-run", "-a", "-s", "-screen 0 1600x1200x24", argv[0]};
        for (int i = 1; i < argc; ++i) again.push_back(argv[i]);
        again.push_back(nullptr);
        ::execvp("xvfb-run", const_cast<char* const*>(again.data()));
        say("start-up: no display, and xvfb-run cannot start one");
        return 0;
    }

    const std::uint64_t referenceSteps = stepsFor(referenceWork);
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int i = 0; i < busy; ++i)
        load.emplace_back([&stop] {
            volatile std::uint64_t spin = 0;
            while (!stop.load(std::memory_order_relaxed)) spin = spin + 1;
        });
    const std::string loadBefore = bench::twoDecimals(bench::loadAverage());
    const auto referenceBefore = workUnderLoad(referenceSteps, 20);

    // The two roads take turns, so that both meet the same load.
    std::vector<Launch> results;
    for (int i = 0; i < launches; ++i) {
        const Quit quit = i % 2 == 1 ? Quit::phoneGone : Quit::phoneThere;
        results.push_back(launch("launch " + std::to_string(i + 1), programs, Road::capture, quit));
        results.push_back(launch("launch " + std::to_string(i + 1), programs, Road::engine, quit));
    }
    for (int i = 0; i < (launches + 2) / 3; ++i)
        results.push_back(launch("short launch " + std::to_string(i + 1), programs, Road::capture, Quit::duringStartUp));

    const auto referenceAfter = workUnderLoad(referenceSteps, 20);
    stop = true;
    for (auto& thread : load) thread.join();
    const std::string loadAfter = bench::twoDecimals(bench::loadAverage());

    const auto silent = std::count_if(results.begin(), results.end(), [](const Launch& launch) { return launch.silent; });
    bench::sayMachine();
    say("start-up: " + std::to_string(busy) + " busy threads, load average " + loadBefore + " → " +
        loadAfter + "; the simulated phone on " +
        (programs.phoneCores ? "cores " + bench::coreList(*programs.phoneCores) : std::string("the program's cores")));
    say("start-up, engine ready → first frame over " + std::to_string(launches) + " launches a road: capture road " +
        firstFrames(results, Road::capture, launches) + "; engine road " + firstFrames(results, Road::engine, launches) +
        "; engine road, ring bound → first frame " + spread(present(results, &Launch::ringToFirstMs, Road::engine)));
    say("reference, " + number(static_cast<double>(referenceWork.count())) +
        " ms of work on an idle core, after a 20 ms sleep, on these cores under the same load: before the launches " +
        spread(referenceBefore) + ", after them " + spread(referenceAfter));
    say("start-up, silent for " + std::to_string(silenceLimit.count()) + " s: " + std::to_string(silent) + " of " +
        std::to_string(results.size()) + " launches (goal none)");
    say("quit, SIGTERM → exit: with the phone there " + spread(present(results, &Launch::quitMs, std::nullopt, Quit::phoneThere)) +
        "; with the phone gone " + spread(present(results, &Launch::quitMs, std::nullopt, Quit::phoneGone)) +
        "; during the start-up " + spread(present(results, &Launch::quitMs, std::nullopt, Quit::duringStartUp)) +
        " (goal within " + number(quitGoalMs) + " ms)");
    return 0;
}
