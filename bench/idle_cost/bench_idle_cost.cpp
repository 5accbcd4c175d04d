// The application's processor time with a still phone, as under `make run`: the phone simulator
// at its defaults (390×844, its screen drawn at 30 fps) without the frame stamp, so that nothing
// changes on the screen, the real engine, and the program itself on an X server with the
// renderer it chooses there (without OpenGL on Xvfb, whose GL is Mesa's software rasteriser),
// asking the capture for its default frame rate. Nothing touches the phone; after the
// picture is up and has settled, the program's user and system time over the measured span is
// given as a share of one core, with the local API listening and one MJPEG viewer watching: the
// parts and bytes that viewer received over the span are given too (a still phone sends only the
// keep-alive), and how often the program's threads woke (context switches a second: a still phone
// should leave its timers asleep). The engine's and the simulator's shares are given beside the
// program's: a still phone's stream sends no pictures, so the engine has nothing to decode. Goals:
// at most 2 % on a quiet machine and 4 % at a load of 8 (the load average is printed with the
// figure), at most 3 % for the program and its engine together on a quiet machine, and at most one
// part a second. For reference,
// the same with the stamp drawn, which changes 30 frames a second that must all be drawn, encoded
// and sent (goal at most 40 %), and a full-size phone (1170×2532) drawn 75 times a second with
// four MJPEG viewers, each of which should get at least 60 parts a second and at least 98 % of the
// pictures the phone drew: a phone drawing only 60 would cap the figure at the goal. The slowest
// viewer's parts are given against the pictures the program received too (the frames the
// simulator's capture sent it: the program asks for changes only, so each is a new picture),
// which tells the program's own losses from the capture's; the simulator's share of a core is given
// beside the program's, as both share the cores. The full-size phone is measured twice: with the simulator on
// the program's cores, and, where the machine has cores outside the ones this bench was given,
// with the simulator on those, as a phone draws and encodes its screen on its own processor; the
// program and its engine keep the bench's cores.
//
// With "road", only the two roads of a changing full-size phone (1170×2532, the stamp drawn at 30
// fps, the simulator on cores outside the bench's where there are any, as a phone's own
// processor): the engine's share of a core while the program shows the capture (goal at most 3 %:
// it decodes nothing then), with the frames it decoded over the span, and the takeover after the
// capture stalls, from the stall to the first engine picture in every output (the window, the
// live-frame file, /v1/screen.jpg, the agent's observation, MJPEG, H.264) and in the status's
// codec (goal: each within 1 s of the capture's 2 s rule). Run it on two cores: `taskset -c 0,1`.
//
// With "mjpeg", only the full-size phone with 4 and then 8 MJPEG viewers, the simulator on the
// program's cores (the harder case: it draws and encodes beside the program's own scaling).
//
// Without a display it runs itself again under xvfb-run, on an X server of its own.
//
//   bench_idle_cost [seconds, default 10] [road | mjpeg]

#include "BenchCores.h"
#include "BenchMachine.h"
#include "BenchProgram.h"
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
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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
using bench::coreList;
using bench::loadAverage;
using bench::coresOutsideOurs;
using bench::moveToCores;
using bench::number;
using bench::say;

namespace {

constexpr double stillGoalQuietPercent = 2;
// The application and its engine together: the engine decodes what the phone's stream sends.
constexpr double stillWithEngineGoalQuietPercent = 3;
constexpr double stillGoalLoadedPercent = 4;
constexpr double changingGoalPercent = 40;
constexpr double fullSizeViewerGoalFps = 60;
constexpr double captureRoadEngineGoalPercent = 3;
constexpr double takeoverGoalMs = 2000 + 1000;
constexpr double fullSizeDrawnGoalPercent = 98;
// The engine's window of display times: once full, its count no longer tells a new frame drawn.
constexpr std::uint64_t displaySamplesCapacity = 512;

struct Figures {
    double percent = 0;
    double wakeupsPerSecond = 0;
    double partsPerSecond = 0;
    double bytesPerSecond = 0;
    // New pictures the phone drew per second: no viewer can get more.
    double drawnPerSecond = 0;
    // Over the span: the parts the slowest viewer got, the new pictures the phone drew, and the
    // pictures the program's capture received, with the capture sessions the phone had open (the
    // last figure is the program's alone only with one).
    std::uint64_t slowestParts = 0;
    std::uint64_t drawn = 0;
    std::uint64_t received = 0;
    // Frames the capture dropped meanwhile because the program held all its buffers.
    std::uint64_t droppedForBuffers = 0;
    std::uint64_t captureSessions = 0;
    // The simulated phone's share of one core meanwhile (drawing, capture, its video stream).
    double simulatorPercent = 0;
    // The program's engine's share (its stream's receive and decode); none when it was not found.
    std::optional<double> enginePercent;
    // The access units the engine decoded over the span, from its status.
    std::optional<std::uint64_t> engineDecoded;
};

// A socket connected to a loopback port whose reads wait at most `limit`, or -1.
int connectToLoopback(int port, timeval limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

// A GET on a loopback port: the body, or empty when the request fails or takes over 2 s.
std::string httpGet(int port, const std::string& path) {
    const int fd = connectToLoopback(port, timeval{2, 0});
    std::string reply;
    if (fd >= 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[1 << 16];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    const auto body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

// The engine's decoded units so far, from its status on its control port.
std::optional<std::uint64_t> engineDecoded(int enginePort) {
    const auto status = nlohmann::json::parse(httpGet(enginePort, "/status"), nullptr, false);
    if (!status.is_object() || !status.contains("frames_decoded")) return std::nullopt;
    return status["frames_decoded"].get<std::uint64_t>();
}

// The pictures the simulated phone has drawn so far.
std::uint64_t framesDrawn(testing::SimulatorProcess& simulator) {
    const auto reply = simulator.control({{"op", "state"}});
    return reply["state"]["video"].value("framesDrawn", std::uint64_t{0});
}

// What the simulated phone's capture has done so far: the frames it sent (the program asks for
// changes only, so each is a picture it did not have yet), those it dropped because the program
// held every buffer, and its sessions open now.
struct CaptureCounts {
    std::uint64_t sent = 0;
    std::uint64_t dropped = 0;
    std::uint64_t sessions = 0;
};

CaptureCounts captureCounts(testing::SimulatorProcess& simulator) {
    const auto reply = simulator.control({{"op", "captureState"}});
    const auto& capture = reply["capture"];
    return {capture["counters"].value("framesSent", std::uint64_t{0}),
            capture["counters"].value("framesDropped", std::uint64_t{0}), capture.value("sessions", std::uint64_t{0})};
}

// One MJPEG viewer of the program's local API, counting what reaches it while it runs.
class StreamViewer {
public:
    explicit StreamViewer(int port) : fd_(connectToLoopback(port, timeval{0, 100000})) {
        if (fd_ < 0) return;
        const std::string request = "GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
        thread_ = std::thread([this] { read(); });
    }
    ~StreamViewer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    // Parts and bytes so far.
    std::pair<std::uint64_t, std::uint64_t> counts() const { return {parts_.load(), bytes_.load()}; }

private:
    void read() {
        static constexpr std::string_view partHead = "Content-Length:";
        std::vector<char> buffer(1 << 16);
        std::string tail;  // a part head split across two reads
        while (!stop_) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n == 0) return;
            if (n < 0) continue;
            bytes_ += static_cast<std::uint64_t>(n);
            std::string window = tail + std::string(buffer.data(), static_cast<std::size_t>(n));
            for (auto at = window.find(partHead); at != std::string::npos; at = window.find(partHead, at + 1)) ++parts_;
            tail = window.substr(window.size() - std::min(window.size(), partHead.size() - 1));
        }
    }

    const int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> parts_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::thread thread_;
};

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

// Context switches of every thread of a process so far; none once it is gone.
std::optional<std::uint64_t> contextSwitches(pid_t pid) {
    std::error_code error;
    std::uint64_t total = 0;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
                if (line.starts_with(key)) {
                    total += std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
                    any = true;
                }
            }
        }
    }
    if (!any) return std::nullopt;
    return total;
}

// The engine that the program started: its child of that name; none before it runs.
std::optional<pid_t> enginePid(pid_t application) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(application) + "/task", error)) {
        std::ifstream children(task.path() / "children");
        pid_t child = 0;
        while (children >> child) {
            std::ifstream name("/proc/" + std::to_string(child) + "/comm");
            std::string command;
            if (std::getline(name, command) && command == "TessarayEngine") return child;
        }
    }
    return std::nullopt;
}

// The simulated phone: its screen's size and drawing rate, whether its stamp changes every frame,
// and the cores it runs on when not the bench's own.
struct Phone {
    int width = 390;
    int height = 844;
    int fps = 30;
    bool frameStamp = false;
    std::optional<cpu_set_t> cores = std::nullopt;
};

// Drawn 75 times a second: a phone drawing only 60 would cap the viewers at the goal itself.
const Phone fullSizePhone{.width = 1170, .height = 2532, .fps = 75, .frameStamp = true};

// The program's share of one core over `seconds` with the simulator showing `phone`, and what the
// slowest of its `viewers` MJPEG viewers received; none when the program did not show the phone or
// ended.
// `then`, when given, runs after the span with the program still there, given the API's port.
std::optional<Figures> measure(int seconds, const Phone& phone, int viewers = 1,
                               const std::function<void(int apiPort, testing::SimulatorProcess&)>& then = {}) {
    testing::TempDir folder;
    const std::string captureSocket = folder.file("capture");
    testing::SimulatorProcess simulator({"--width", std::to_string(phone.width), "--height", std::to_string(phone.height),
                                         "--fps", std::to_string(phone.fps), "--capture-socket", captureSocket,
                                         "--frame-stamp", phone.frameStamp ? "on" : "off", "--clock", "09:41"});
    if (phone.cores) moveToCores(simulator.pid(), *phone.cores);
    SerialQueue exits("bench.exits");
    // The program's lines, kept to see when it shows the capture; they go on standard error too.
    auto lines = std::make_shared<std::pair<std::mutex, std::string>>();
    // The engine listens on the API port plus one.
    const int apiPort = testing::freeLoopbackPortPair();
    const auto application = ChildProcess::spawn(
        {TESSARAY_PROGRAM,
         {"--udid", testing::SimulatorProcess::udid, "--web", "--http-port", std::to_string(testing::freeLoopbackPort())},
         bench::applicationEnvironment(folder, simulator, captureSocket, testing::tessarayEnginePath(), apiPort)},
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
    // Threads the simulator started for the engine and the capture since.
    if (phone.cores) moveToCores(simulator.pid(), *phone.cores);
    std::vector<std::unique_ptr<StreamViewer>> watching;
    for (int i = 0; i < viewers; ++i) watching.push_back(std::make_unique<StreamViewer>(apiPort));
    std::this_thread::sleep_for(3s);

    const auto engine = enginePid(application->pid());
    const auto before = processorSeconds(application->pid());
    const auto engineBefore = engine ? processorSeconds(*engine) : std::nullopt;
    const auto simulatorBefore = processorSeconds(simulator.pid());
    const auto switchesBefore = contextSwitches(application->pid());
    // The engine's control port, from its line in the program's output.
    int enginePort = 0;
    {
        std::lock_guard lock(lines->first);
        const std::string marker = "control http://127.0.0.1:";
        const auto at = lines->second.find(marker);
        if (at != std::string::npos) enginePort = std::atoi(lines->second.c_str() + at + marker.size());
    }
    const auto decodedBefore = enginePort ? engineDecoded(enginePort) : std::nullopt;
    const std::uint64_t drawnBefore = framesDrawn(simulator);
    const auto captureBefore = captureCounts(simulator);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> countsBefore;
    for (const auto& viewer : watching) countsBefore.push_back(viewer->counts());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = processorSeconds(application->pid());
    const auto engineAfter = engine ? processorSeconds(*engine) : std::nullopt;
    const auto simulatorAfter = processorSeconds(simulator.pid());
    const auto switchesAfter = contextSwitches(application->pid());
    const auto decodedAfter = enginePort ? engineDecoded(enginePort) : std::nullopt;
    const std::uint64_t drawnAfter = framesDrawn(simulator);
    const auto captureAfter = captureCounts(simulator);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> countsAfter;
    for (const auto& viewer : watching) countsAfter.push_back(viewer->counts());
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (then) then(apiPort, simulator);
    application->terminate(5s);
    if (!before || !after) {
        say("idle cost: the application ended while measured");
        return std::nullopt;
    }
    Figures figures;
    figures.percent = (*after - *before) / elapsed * 100;
    figures.drawnPerSecond = static_cast<double>(drawnAfter - drawnBefore) / elapsed;
    figures.drawn = drawnAfter - drawnBefore;
    figures.received = captureAfter.sent - captureBefore.sent;
    figures.droppedForBuffers = captureAfter.dropped - captureBefore.dropped;
    figures.captureSessions = std::max(captureBefore.sessions, captureAfter.sessions);
    if (simulatorBefore && simulatorAfter) figures.simulatorPercent = (*simulatorAfter - *simulatorBefore) / elapsed * 100;
    if (engineBefore && engineAfter) figures.enginePercent = (*engineAfter - *engineBefore) / elapsed * 100;
    if (decodedBefore && decodedAfter) figures.engineDecoded = *decodedAfter - *decodedBefore;
    if (switchesBefore && switchesAfter && *switchesAfter >= *switchesBefore)
        figures.wakeupsPerSecond = static_cast<double>(*switchesAfter - *switchesBefore) / elapsed;
    for (std::size_t i = 0; i < watching.size(); ++i) {
        const double parts = static_cast<double>(countsAfter[i].first - countsBefore[i].first) / elapsed;
        const double bytes = static_cast<double>(countsAfter[i].second - countsBefore[i].second) / elapsed;
        if (countsAfter[i].second == 0) say("idle cost: an MJPEG viewer received nothing: is the local API listening?");
        if (i == 0 || parts < figures.partsPerSecond) {
            figures.partsPerSecond = parts;
            figures.slowestParts = countsAfter[i].first - countsBefore[i].first;
        }
        if (i == 0 || bytes < figures.bytesPerSecond) figures.bytesPerSecond = bytes;
    }
    return figures;
}

// The engine's and the simulator's shares beside the program's.
std::string neighboursText(const Figures& figures) {
    std::string text = "; its engine ";
    text += figures.enginePercent ? number(*figures.enginePercent) + " %" : std::string("(not found)");
    if (figures.enginePercent)
        text += ", program and engine together " + number(figures.percent + *figures.enginePercent) + " %";
    return text + ", the simulator " + number(figures.simulatorPercent) + " %";
}

std::string viewerText(const Figures& figures) {
    return "; its MJPEG viewer received " + number(figures.partsPerSecond) + " parts/s, " +
           number(figures.bytesPerSecond / 1024) + " KiB/s";
}

// A live stream of the program's local API read while it runs: each message's arrival and a hash
// of its bytes. MJPEG's parts (GET /v1/stream) or the WebSocket viewer's H.264 packets (GET
// /v1/ws, its binary messages).
class LiveStreamReader {
public:
    enum class Kind { mjpeg, h264 };
    struct Message {
        std::chrono::steady_clock::time_point at;
        std::size_t hash;
    };

    LiveStreamReader(int port, Kind kind) : kind_(kind), fd_(connectToLoopback(port, timeval{0, 100000})) {
        if (fd_ < 0) return;
        const std::string request =
            kind == Kind::mjpeg ? "GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                : "GET /v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
        thread_ = std::thread([this] { read(); });
    }
    ~LiveStreamReader() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::vector<Message> messages() {
        std::lock_guard guard(lock_);
        return messages_;
    }

private:
    void read() {
        std::string pending;
        bool headRead = false;
        std::vector<char> buffer(1 << 16);
        while (!stop_) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n == 0) return;
            if (n < 0) continue;
            pending.append(buffer.data(), static_cast<std::size_t>(n));
            if (!headRead) {
                const auto end = pending.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                pending.erase(0, end + 4);
                headRead = true;
            }
            while (const auto message = next(pending)) {
                std::lock_guard guard(lock_);
                messages_.push_back({std::chrono::steady_clock::now(), std::hash<std::string>{}(*message)});
            }
        }
    }
    // The next whole message at the front of `pending`, taken out of it; none until it has come.
    std::optional<std::string> next(std::string& pending) const {
        if (kind_ == Kind::mjpeg) {
            static constexpr std::string_view length = "Content-Length: ";
            const auto at = pending.find(length);
            const auto end = at == std::string::npos ? at : pending.find("\r\n\r\n", at);
            if (end == std::string::npos) return std::nullopt;
            const std::size_t size = std::strtoull(pending.c_str() + at + length.size(), nullptr, 10);
            if (pending.size() < end + 4 + size) return std::nullopt;
            std::string part = pending.substr(end + 4, size);
            pending.erase(0, end + 4 + size);
            return part;
        }
        // A server's frames are not masked: opcode, then a 7-bit length or 126/127 and 2/8 bytes.
        for (;;) {
            if (pending.size() < 2) return std::nullopt;
            const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(pending[i]); };
            std::size_t head = 2;
            std::uint64_t size = byte(1) & 0x7F;
            if (size >= 126) {
                const std::size_t bytes = size == 126 ? 2 : 8;
                if (pending.size() < 2 + bytes) return std::nullopt;
                size = 0;
                for (std::size_t i = 0; i < bytes; ++i) size = size << 8 | byte(2 + i);
                head += bytes;
            }
            if (pending.size() < head + size) return std::nullopt;
            const bool binary = (byte(0) & 0x0F) == 2;
            std::string payload = pending.substr(head, static_cast<std::size_t>(size));
            pending.erase(0, head + static_cast<std::size_t>(size));
            if (binary) return payload;
        }
    }

    const Kind kind_;
    const int fd_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Message> messages_;
    std::thread thread_;
};

// From the capture's stall to the engine's picture in each output: the window (the engine hears
// that it drew an engine frame), /v1/screen.jpg, the live-frame file, the agent's observation and
// the MJPEG stream (the first picture that differs from the stalled capture's last one), the H.264
// stream (its first packet since: a still capture sends none), and the status's codec "rako3";
// none for what did not come within 10 s.
struct Takeover {
    std::vector<std::pair<std::string, std::optional<double>>> outputs;
};

Takeover takeover(int apiPort, testing::SimulatorProcess& simulator) {
    // The engine listens on the API port plus one.
    const int enginePort = apiPort + 1;
    const auto displayed = [&]() -> std::optional<std::uint64_t> {
        const auto status = nlohmann::json::parse(httpGet(enginePort, "/status"), nullptr, false);
        if (!status.is_object() || !status.contains("native")) return std::nullopt;
        return status["native"]["display"].value("samples", std::uint64_t{0});
    };
    const auto frameFile = [&] {
        const auto written = nlohmann::json::parse(httpGet(apiPort, "/v1/frame?maxwidth=390"), nullptr, false);
        if (!written.is_object() || !written.contains("path")) return std::string();
        std::ifstream file(written["path"].get<std::string>(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    const auto observation = [&] {
        const auto written = nlohmann::json::parse(httpGet(apiPort, "/v1/vision/frame?maxwidth=390&encoding=b64"), nullptr, false);
        return written.is_object() ? written.value("b64", std::string()) : std::string();
    };
    const auto screen = [&] { return httpGet(apiPort, "/v1/screen.jpg?maxwidth=390"); };
    LiveStreamReader mjpeg(apiPort, LiveStreamReader::Kind::mjpeg);
    LiveStreamReader h264(apiPort, LiveStreamReader::Kind::h264);
    std::this_thread::sleep_for(1s);

    simulator.control({{"op", "captureFault"}, {"name", "stall"}, {"on", true}});
    const auto stalled = std::chrono::steady_clock::now();
    const auto since = [&](std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
        return std::chrono::duration<double, std::milli>(at - stalled).count();
    };
    // The capture's last picture in each, once the frames in flight at the stall have arrived.
    std::this_thread::sleep_for(200ms);
    const auto settled = std::chrono::steady_clock::now();
    const auto displayedAtStall = displayed();
    const std::string stalledScreen = screen();
    const std::string stalledFile = frameFile();
    const std::string stalledObservation = observation();
    const auto stalledPart = [&]() -> std::optional<std::size_t> {
        const auto parts = mjpeg.messages();
        if (parts.empty()) return std::nullopt;
        return parts.back().hash;
    }();

    struct Output {
        std::string name;
        std::function<bool()> moved;  // none where the stream's own arrival times tell
        std::function<std::optional<double>()> arrival;
        std::optional<double> ms;
    };
    std::vector<Output> outputs;
    outputs.push_back({"the window", [&] {
                           const auto now = displayed();
                           return displayedAtStall && *displayedAtStall < displaySamplesCapacity && now && *now > *displayedAtStall;
                       }, {}, std::nullopt});
    outputs.push_back({"/v1/screen.jpg", [&] {
                           const std::string now = screen();
                           return !now.empty() && now != stalledScreen;
                       }, {}, std::nullopt});
    outputs.push_back({"the live-frame file", [&] {
                           const std::string now = frameFile();
                           return !now.empty() && now != stalledFile;
                       }, {}, std::nullopt});
    outputs.push_back({"the agent's observation", [&] {
                           const std::string now = observation();
                           return !now.empty() && now != stalledObservation;
                       }, {}, std::nullopt});
    outputs.push_back({"the MJPEG stream", {}, [&]() -> std::optional<double> {
                           for (const auto& part : mjpeg.messages())
                               if (part.at > settled && (!stalledPart || part.hash != *stalledPart)) return since(part.at);
                           return std::nullopt;
                       }, std::nullopt});
    outputs.push_back({"the H.264 stream", {}, [&]() -> std::optional<double> {
                           for (const auto& packet : h264.messages())
                               if (packet.at > settled) return since(packet.at);
                           return std::nullopt;
                       }, std::nullopt});
    outputs.push_back({"the status's codec \"rako3\"", [&] {
                           const auto status = nlohmann::json::parse(httpGet(apiPort, "/v1/status"), nullptr, false);
                           return status.is_object() && status.value("codec", std::string()) == "rako3";
                       }, {}, std::nullopt});
    const auto allIn = [&] {
        return std::all_of(outputs.begin(), outputs.end(), [](const Output& output) { return output.ms.has_value(); });
    };
    while (since() < 10000 && !allIn()) {
        for (auto& output : outputs) {
            if (output.ms) continue;
            if (output.arrival) output.ms = output.arrival();
            else if (output.moved()) output.ms = since();
        }
        std::this_thread::sleep_for(10ms);
    }
    simulator.control({{"op", "captureFault"}, {"name", "stall"}, {"on", false}});
    Takeover result;
    for (const auto& output : outputs) result.outputs.emplace_back(output.name, output.ms);
    if (!displayedAtStall || *displayedAtStall >= displaySamplesCapacity)
        result.outputs[0].first += " (not told: the engine's count of frames drawn was full or absent)";
    return result;
}

void measureRoads(int seconds) {
    Phone phone{.width = 1170, .height = 2532, .fps = 30, .frameStamp = true};
    phone.cores = coresOutsideOurs();
    Takeover taken;
    const auto figures = measure(seconds, phone, 1, [&](int apiPort, testing::SimulatorProcess& simulator) {
        taken = takeover(apiPort, simulator);
    });
    if (!figures) return;
    cpu_set_t ours;
    CPU_ZERO(&ours);
    ::sched_getaffinity(0, sizeof ours, &ours);
    const std::string where = "the program and its engine on cores " + coreList(ours) +
                              (phone.cores ? ", the simulator on cores " + coreList(*phone.cores) : std::string(", the simulator with them"));
    say("video roads, a full-size phone changing 30 times a second on the capture's road (" + where + "): the engine " +
        (figures->enginePercent ? number(*figures->enginePercent) + " %" : std::string("(not found)")) +
        " of one core (goal at most " + number(captureRoadEngineGoalPercent) + " %), " +
        (figures->engineDecoded ? std::to_string(*figures->engineDecoded) : std::string("?")) + " pictures decoded in " +
        std::to_string(seconds) + " s; the program " + number(figures->percent) + " %, the simulator " +
        number(figures->simulatorPercent) + " %, at load " + number(loadAverage()));
    std::string outputs;
    for (const auto& [name, ms] : taken.outputs)
        outputs += (outputs.empty() ? "" : ", ") + name + " after " + (ms ? number(*ms) + " ms" : std::string("not within 10 s"));
    say("video roads, the capture stalled: the engine's picture in " + outputs + " (goal within " + number(takeoverGoalMs) +
        " ms each: the capture's 2 s rule, then at most 1 s)");
}

// The streams' road at the phone's full size with `viewers` MJPEG viewers: each frame is scaled to
// 900 pixels and encoded once for all of them.
void fullSize(int seconds, const Phone& phone, int viewers, const std::string& where) {
    const auto full = measure(seconds, phone, viewers);
    if (!full) return;
    const auto share = [](std::uint64_t part, std::uint64_t whole) {
        return whole == 0 ? std::string("-") : number(100.0 * static_cast<double>(part) / static_cast<double>(whole));
    };
    say("idle cost, reference: a full-size phone changing " + std::to_string(phone.fps) + " times a second with " +
        std::to_string(viewers) + " MJPEG viewers, " + where +
        ": the slowest received " + number(full->partsPerSecond) + " parts/s (goal at least " +
        number(fullSizeViewerGoalFps) + ") of the " + number(full->drawnPerSecond) + " the phone drew a second, " +
        number(full->bytesPerSecond / 1024) + " KiB/s; viewers got " + std::to_string(full->slowestParts) + " of " +
        std::to_string(full->received) + " pictures the program received (" + share(full->slowestParts, full->received) +
        " %" + (full->captureSessions == 1 ? std::string() : ", over " + std::to_string(full->captureSessions) + " capture sessions") +
        ") and of " + std::to_string(full->drawn) + " the phone drew (" + share(full->slowestParts, full->drawn) +
        " %, goal at least " + number(fullSizeDrawnGoalPercent) + " %); the capture dropped " +
        std::to_string(full->droppedForBuffers) + " with all its buffers held; the program used " + number(full->percent) +
        " % of one core and the simulator " + number(full->simulatorPercent) + " %, at load " + number(loadAverage()));
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (testing::tessarayEnginePath().empty() || testing::phoneSimulatorPath().empty()) {
        say("idle cost: this build has no engine or simulator");
        return 0;
    }
    const std::string_view mode = argc > 2 ? std::string_view(argv[2]) : std::string_view();
    const bool roads = mode == "road";
    const bool mjpeg = mode == "mjpeg";
    if (!Environment::get("DISPLAY")) {
        const std::string seconds_text = std::to_string(seconds);
        ::execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1600x1200x24", argv[0], seconds_text.c_str(),
                 mode.empty() ? nullptr : argv[2], nullptr);
        say("idle cost: no display, and xvfb-run cannot start one");
        return 0;
    }
    bench::sayMachine();
    if (roads) {
        measureRoads(seconds);
        return 0;
    }
    if (mjpeg) {
        for (const int viewers : {4, 8}) fullSize(seconds, fullSizePhone, viewers, "the simulator on the program's cores");
        return 0;
    }
    const double loadBefore = loadAverage();
    if (const auto still = measure(seconds, Phone{}))
        say("idle cost, still phone under the program on X: " + number(still->percent) + " % of one core over " +
            std::to_string(seconds) + " s at load " + number(loadBefore) + " to " + number(loadAverage()) +
            " (goal at most " + number(stillGoalQuietPercent) + " % quiet, " + number(stillGoalLoadedPercent) +
            " % at load 8)" + neighboursText(*still) + " (goal at most " + number(stillWithEngineGoalQuietPercent) +
            " % together, quiet); its threads woke " + number(still->wakeupsPerSecond) + " times a second" +
            viewerText(*still) + " (goal: the keep-alive, at most 1 part/s)");
    if (const auto stamped = measure(seconds, Phone{.frameStamp = true}))
        say("idle cost, reference: the stamp changing 30 frames a second: " + number(stamped->percent) +
            " % of one core (goal at most " + number(changingGoalPercent) + " %)" + neighboursText(*stamped) + ", its threads woke " +
            number(stamped->wakeupsPerSecond) + " times a second" + viewerText(*stamped));
    fullSize(seconds, fullSizePhone, 4, "the simulator on the program's cores");
    if (const auto others = coresOutsideOurs()) {
        Phone apart = fullSizePhone;
        apart.cores = others;
        fullSize(seconds, apart, 4, "the simulator on cores " + coreList(*others) + " as a phone on its own processor");
    }
    return 0;
}
