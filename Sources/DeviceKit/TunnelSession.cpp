#include "TunnelSession.h"

#include "CoreDeviceBridge.h"
#include "EngineOutputCopier.h"
#include "EnginePortReclaimer.h"
#include "Platform/Http/HttpClient.h"
#include "Support/Environment.h"
#include "Support/StderrLine.h"
#include "Support/UniqueFd.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cassert>
#include <charconv>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tessaray {

namespace fs = std::filesystem;

namespace {

constexpr const char* shell = "/bin/bash";
constexpr std::string_view engineExecutableName = EnginePortReclaimer::engineExecutableName;
constexpr std::size_t maxStatusReplyBytes = 1024 * 1024;
constexpr int folderSearchDepth = 10;

std::string decimal(long long value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    return std::string(digits, end);
}

bool isExecutableFile(const fs::path& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// A file that cannot be opened or read counts as no script.
bool isShebang(const fs::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::array<char, 2> start{};
    return ::read(fd.get(), start.data(), start.size()) == 2 && start[0] == '#' && start[1] == '!';
}

// What a status reply says of the phone: whether the engine's foreground monitor is connected,
// and how many datagrams its stream has had from the phone (absent when the reply does not say).
// The status is at most maxStatusReplyBytes; a reply that is no such object says nothing.
struct PhoneFacts {
    bool monitorConnected = false;
    std::optional<std::uint64_t> packetsReceived;
};

PhoneFacts phoneFacts(const std::string& statusBody) {
    PhoneFacts facts;
    const auto status = nlohmann::json::parse(statusBody, nullptr, false);
    if (!status.is_object()) return facts;
    const auto packets = status.find("packets_received");
    if (packets != status.end() && packets->is_number_unsigned()) facts.packetsReceived = packets->get<std::uint64_t>();
    const auto foreground = status.find("foreground");
    if (foreground == status.end() || !foreground->is_object()) return facts;
    const auto monitor = foreground->find("monitor");
    facts.monitorConnected = monitor != foreground->end() && *monitor == "connected";
    return facts;
}

// A loopback port that nothing is bound to now, or none.
std::optional<int> freeLoopbackPort() {
    const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    return ntohs(address.sin_port);
}

bool runsThroughShell(const fs::path& engine) {
    const auto extension = engine.extension();
    return extension == ".sh" || extension == ".py" || isShebang(engine);
}

}  // namespace

std::shared_ptr<TunnelSession> TunnelSession::create(DeviceInfo device, int httpPort) {
    return std::shared_ptr<TunnelSession>(new TunnelSession(std::move(device), httpPort));
}

TunnelSession::TunnelSession(DeviceInfo device, int httpPort)
    : device_(std::move(device)), httpPort_(httpPort), controlBaseURL_("http://127.0.0.1:" + decimal(httpPort + 1)) {
    assert(httpPort >= 1 && httpPort <= 65534 && "the engine's port is the application's port plus one");
}

TunnelSession::~TunnelSession() { stop(); }

std::string TunnelSession::controlBaseURL() const {
    std::lock_guard lock(mutex_);
    return controlBaseURL_;
}

std::optional<RsdSession> TunnelSession::rsdSession() const {
    std::lock_guard lock(mutex_);
    return rsdSession_;
}

void TunnelSession::setOnProcessExit(ExitCallback callback) {
    std::optional<std::int32_t> missed;
    {
        std::lock_guard lock(mutex_);
        onProcessExit_ = callback;
        if (onProcessExit_) missed = std::exchange(unreportedExit_, std::nullopt);
    }
    // An engine that ended before anyone listened still ended: its exit is reported, on the
    // main executor like any other.
    if (missed) MainExecutor::get().post([callback = std::move(callback), status = *missed] { callback(status); });
}

std::optional<fs::path> TunnelSession::resolveEngine() {
    EngineSearch where;
    where.overridePath = Environment::get("TESSARAY_ENGINE");
    std::error_code error;
    if (auto executable = fs::read_symlink("/proc/self/exe", error); !error) where.executable = std::move(executable);
    where.currentDirectory = fs::current_path(error);
    return resolveEngine(where);
}

std::optional<fs::path> TunnelSession::resolveEngine(const EngineSearch& where) {
    std::vector<fs::path> candidates;
    if (where.overridePath) candidates.emplace_back(*where.overridePath);
    // A Linux application is no bundle; an installed engine sits beside the application instead.
    if (where.executable) {
        fs::path folder = where.executable->parent_path();
        candidates.push_back(folder / engineExecutableName);
        for (int i = 0; i < folderSearchDepth; ++i) {
            candidates.push_back(folder / "bin" / engineExecutableName);
            fs::path parent = folder.parent_path();
            if (parent == folder) break;
            folder = std::move(parent);
        }
    }
    if (!where.currentDirectory.empty()) {
        candidates.push_back(where.currentDirectory / "bin" / engineExecutableName);
        candidates.push_back(where.currentDirectory.parent_path() / "bin" / engineExecutableName);
    }
    for (auto& candidate : candidates) {
        if (isExecutableFile(candidate)) return std::move(candidate);
    }
    return std::nullopt;
}

void TunnelSession::start(std::optional<PhoneTouchPoint> lastTouch) {
    assert(!heldProcess() && "a session starts its engine once");
    const auto engine = resolveEngine();
    if (!engine) throw TunnelError::missingEngine();

    int enginePort = httpPort_ + 1;
    // Another application's engine keeps the port: an engine started on it would move to a port
    // nobody learns, and this session would ask the other one for its status and send it its
    // input. This engine gets a free port instead.
    if (EnginePortReclaimer::reclaim(static_cast<std::uint16_t>(enginePort))) {
        if (const auto chosen = freeLoopbackPort()) {
            writeStderrLine("TunnelSession: port " + decimal(enginePort) + " is taken; the engine listens on " +
                            decimal(*chosen));
            enginePort = *chosen;
            std::lock_guard lock(mutex_);
            controlBaseURL_ = "http://127.0.0.1:" + decimal(enginePort);
        }
    }

    std::vector<std::string> arguments{"--udid",      device_.udid,
                                       "--transport", device_.connectionType == "USB" ? "usb" : "wifi",
                                       "--http-port", decimal(enginePort)};
    ChildProcess::Launch launch;
    if (runsThroughShell(*engine)) {
        launch.executable = shell;
        arguments.insert(arguments.begin(), engine->string());
    } else {
        launch.executable = engine->string();
    }
    launch.arguments = std::move(arguments);
    launch.environment = Environment::childEnvironment({{"TESSARAY_NATIVE", "1"}});
    const bool hasRctl = std::any_of(launch.environment.begin(), launch.environment.end(),
                                     [](const std::string& entry) { return entry.starts_with("TESSARAY_RCTL="); });
    if (!hasRctl) launch.environment.emplace_back("TESSARAY_RCTL=1");
    // Ours alone: one inherited from the application's own environment would name a point of
    // another session.
    const std::string lastTouchPrefix = std::string(lastTouchVariable) + "=";
    std::erase_if(launch.environment, [&](const std::string& entry) { return entry.starts_with(lastTouchPrefix); });
    if (lastTouch) launch.environment.push_back(lastTouchPrefix + decimal(lastTouch->x) + "," + decimal(lastTouch->y));

    auto copier = std::make_shared<EngineOutputCopier>();
    std::shared_ptr<ChildProcess> process = ChildProcess::spawn(
        launch, [copier](std::string_view bytes) { copier->copy(bytes); },
        [weak = weak_from_this()](int status) {
            if (const auto self = weak.lock()) self->reportExit(status);
        });
    const pid_t pid = process->pid();
    {
        std::lock_guard lock(mutex_);
        process_ = std::move(process);
    }
    writeStderrLine("TunnelSession engine=" + engine->filename().string() + " pid=" + decimal(pid) +
                    " udid=" + device_.udid);
}

void TunnelSession::reportExit(std::int32_t status) {
    ExitCallback callback;
    {
        std::lock_guard lock(mutex_);
        // Stopped meanwhile: the stop is no death.
        if (ended_) return;
        callback = onProcessExit_;
        if (!callback) unreportedExit_ = status;
    }
    if (callback) callback(status);
}

Task<> TunnelSession::waitUntilReady(Nanoseconds timeout) { return pollUntilReady(shared_from_this(), timeout); }

Task<> TunnelSession::pollUntilReady(std::shared_ptr<TunnelSession> self, Nanoseconds timeout) {
    Executor& executor = co_await currentExecutor();
    const Clock& clock = executor.clock();
    const std::uint64_t deadline = clock.now() + static_cast<std::uint64_t>(std::max<std::int64_t>(0, timeout.count()));
    HttpClient http;
    for (std::uint64_t now = clock.now(); now < deadline; now = clock.now()) {
        if (const auto process = self->heldProcess()) {
            if (const auto status = process->exitStatus()) throw TunnelError::exited(*status);
        }
        // An engine that accepts and never answers must not carry the wait past its limit.
        auto asking = self->statusAnswers(http, Nanoseconds(deadline - now));
        const StatusAnswer answer = co_await std::move(asking);
        if (answer.ok) {
            auto session = co_await CoreDeviceBridge::waitForSession(RsdSession::metaPath(), sessionFileWait);
            std::lock_guard lock(self->mutex_);
            self->rsdSession_ = std::move(session);
            co_return;
        }
        co_await sleepFor(statusPollInterval);
    }
    throw TunnelError::timeout();
}

Task<TunnelSession::StatusAnswer> TunnelSession::statusAnswers(HttpClient& http, Nanoseconds timeout) const {
    HttpRequest request;
    request.url = controlBaseURL() + "/status";
    request.timeout = timeout;
    request.maxResponseBytes = maxStatusReplyBytes;
    try {
        const HttpResponse response = co_await http.perform(std::move(request));
        if (response.status == 200) {
            const PhoneFacts facts = phoneFacts(response.body);
            co_return StatusAnswer{true, facts.monitorConnected, facts.packetsReceived};
        }
    } catch (const HttpTransportError&) {
    }
    co_return StatusAnswer{};
}

Task<bool> TunnelSession::waitUntilUnresponsive(Nanoseconds silence) { return watchStatus(shared_from_this(), silence); }

Task<bool> TunnelSession::watchStatus(std::shared_ptr<TunnelSession> self, Nanoseconds silence) {
    const Clock& clock = (co_await currentExecutor()).clock();
    const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(1, silence.count()));
    HttpClient http;
    std::uint64_t answeredAt = clock.now();
    std::optional<std::uint64_t> packetsSeen;
    for (;;) {
        const auto process = self->heldProcess();
        if (!process || process->exitStatus()) co_return false;
        const std::uint64_t now = clock.now();
        if (now - answeredAt >= limit) co_return true;
        // A request that hangs counts against the same limit as one that fails; each is bounded by
        // the answer gap too, so that a silent engine is known as such before the limit.
        const std::uint64_t gap = static_cast<std::uint64_t>(answerGap.count());
        auto asking = self->statusAnswers(http, Nanoseconds(std::min(answeredAt + limit - now, gap)));
        const StatusAnswer answer = co_await std::move(asking);
        if (answer.ok) answeredAt = clock.now();
        self->silent_.store(clock.now() - answeredAt >= gap, std::memory_order_relaxed);
        // A phone that hangs keeps the monitor's connection open and sends nothing; a still one
        // sends no pictures but goes on reporting on its stream. It answers while anything of its
        // stream arrives.
        const bool streaming = answer.packetsReceived && answer.packetsReceived != packetsSeen;
        if (answer.ok) packetsSeen = answer.packetsReceived;
        if (answer.monitorConnected && streaming) self->phoneAnswers_.fetch_add(1, std::memory_order_relaxed);
        if (clock.now() - answeredAt < limit) co_await sleepFor(watchInterval);
    }
}

void TunnelSession::stop() { end(stopGrace); }

void TunnelSession::kill() { end(Nanoseconds(0)); }

void TunnelSession::end(Nanoseconds grace) {
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        onProcessExit_ = nullptr;
        unreportedExit_.reset();
        process = std::move(process_);
    }
    if (!process) return;
    process->clearOutputHandler();
    if (process->isRunning()) {
        process->clearExitHandler();
        process->terminate(grace);
    }
}

std::shared_ptr<ChildProcess> TunnelSession::heldProcess() const {
    std::lock_guard lock(mutex_);
    return process_;
}

bool TunnelSession::isAlive() const {
    const auto process = heldProcess();
    return process && process->isRunning();
}

bool TunnelSession::isAnswering() const {
    if (silent_.load(std::memory_order_relaxed)) return false;
    // A stopped engine answers nothing from the moment it stops: no need to wait for its silence.
    const auto process = heldProcess();
    return process && process->isRunning() && !process->isStopped();
}

std::optional<pid_t> TunnelSession::processIdentifier() const {
    const auto process = heldProcess();
    if (!process) return std::nullopt;
    return process->pid();
}

}  // namespace tessaray
