#include "EnginePortReclaimer.h"

#include "Support/StderrLine.h"
#include "Support/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace tessaray {

namespace {

// The kernel writes these tables; the bound only keeps a pathological machine from costing us
// unbounded memory (a hundred thousand sockets take about 15 MB).
constexpr std::size_t maxTableBytes = 64 * 1024 * 1024;
constexpr std::size_t maxStatusBytes = 64 * 1024;
constexpr std::string_view listenState = "0A";
constexpr std::string_view deletedSuffix = " (deleted)";

std::string readProcFile(const std::string& path, std::size_t bound) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string contents;
    if (!fd) return contents;
    char buffer[16 * 1024];
    while (contents.size() < bound) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        contents.append(buffer, static_cast<std::size_t>(got));
    }
    return contents;
}

std::optional<std::string> readLink(const std::string& path) {
    char buffer[4096];
    const ssize_t length = ::readlink(path.c_str(), buffer, sizeof(buffer));
    if (length < 0 || static_cast<std::size_t>(length) == sizeof(buffer)) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

template <class Number>
std::optional<Number> parseNumber(std::string_view text, int base) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) return fields;
        const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
}

std::string procPath(pid_t pid, std::string_view leaf) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof(digits), pid).ptr;
    return "/proc/" + std::string(digits, end) + "/" + std::string(leaf);
}

// An engine binary replaced while it ran (a rebuild) still counts as the engine.
bool isEngineExecutable(pid_t pid) {
    auto target = readLink(procPath(pid, "exe"));
    if (!target) return false;
    if (target->ends_with(deletedSuffix)) target->resize(target->size() - deletedSuffix.size());
    return std::filesystem::path(*target).filename() == EnginePortReclaimer::engineExecutableName;
}

bool ownedByCurrentUser(pid_t pid) {
    const std::string status = readProcFile(procPath(pid, "status"), maxStatusBytes);
    std::size_t at = 0;
    while (at < status.size()) {
        const std::size_t end = std::min(status.find('\n', at), status.size());
        const std::string_view line(status.data() + at, end - at);
        at = end + 1;
        if (!line.starts_with("Uid:")) continue;
        const auto fields = fieldsOf(line.substr(4));
        if (fields.size() < 2) return false;
        const auto real = parseNumber<uid_t>(fields[0], 10);
        const auto effective = parseNumber<uid_t>(fields[1], 10);
        return real == ::getuid() && effective == ::geteuid();
    }
    return false;
}

bool holdsAnySocket(pid_t pid, const std::vector<std::uint64_t>& inodes) {
    const std::string folder = procPath(pid, "fd");
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(folder.c_str()), ::closedir);
    if (!directory) return false;
    while (const dirent* entry = ::readdir(directory.get())) {
        const auto target = readLink(folder + "/" + entry->d_name);
        if (!target || !target->starts_with("socket:[") || !target->ends_with("]")) continue;
        const auto inode = parseNumber<std::uint64_t>(std::string_view(*target).substr(8, target->size() - 9), 10);
        if (inode && std::find(inodes.begin(), inodes.end(), *inode) != inodes.end()) return true;
    }
    return false;
}

// The engine's parent, from the fields after the command name in /proc/<pid>/stat (the name
// may hold blanks and parentheses).
std::optional<pid_t> parentOf(pid_t pid) {
    const std::string stat = readProcFile(procPath(pid, "stat"), maxStatusBytes);
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    const auto fields = fieldsOf(std::string_view(stat).substr(nameEnd + 1));
    if (fields.size() < 2) return std::nullopt;
    return parseNumber<pid_t>(fields[1], 10);
}

// The application that the engine's device lock names: the lock is a "tessaray_*.lock" file the
// engine holds open, whose first line is the engine's pid and whose second is its application's.
std::optional<pid_t> recordedApplication(pid_t engine) {
    const std::string folder = procPath(engine, "fd");
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(folder.c_str()), ::closedir);
    if (!directory) return std::nullopt;
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string descriptor = folder + "/" + entry->d_name;
        const auto target = readLink(descriptor);
        if (!target) continue;
        const std::string name = std::filesystem::path(*target).filename().string();
        if (!name.starts_with("tessaray_") || !name.ends_with(".lock")) continue;
        const auto lines = EnginePortReclaimer::lockRecord(readProcFile(descriptor, maxStatusBytes));
        if (lines && lines->engine == engine) return lines->application;
    }
    return std::nullopt;
}

// Waits until every process of `pidfds` has ended or the time is up; returns those still there.
std::vector<UniqueFd> waitForEnd(std::vector<UniqueFd> pidfds, Nanoseconds bound) {
    const std::uint64_t deadline = monotonicNow() + static_cast<std::uint64_t>(bound.count());
    std::vector<UniqueFd> remaining;
    for (auto& pidfd : pidfds) {
        for (;;) {
            const std::uint64_t now = monotonicNow();
            const int waitMs = now >= deadline ? 0 : static_cast<int>((deadline - now + 999'999) / 1'000'000);
            pollfd watch{pidfd.get(), POLLIN, 0};
            const int ready = ::poll(&watch, 1, waitMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) remaining.push_back(std::move(pidfd));
            break;
        }
    }
    return remaining;
}

void signalAll(const std::vector<UniqueFd>& pidfds, int signal) {
    for (const auto& pidfd : pidfds) ::pidfd_send_signal(pidfd.get(), signal, nullptr, 0);
}

}  // namespace

std::optional<EnginePortReclaimer::LockRecord> EnginePortReclaimer::lockRecord(std::string_view contents) {
    const std::size_t firstEnd = contents.find('\n');
    if (firstEnd == std::string_view::npos) return std::nullopt;
    const std::size_t secondEnd = contents.find('\n', firstEnd + 1);
    if (secondEnd == std::string_view::npos) return std::nullopt;
    const auto engine = parseNumber<pid_t>(contents.substr(0, firstEnd), 10);
    const auto application = parseNumber<pid_t>(contents.substr(firstEnd + 1, secondEnd - firstEnd - 1), 10);
    if (!engine || !application) return std::nullopt;
    return LockRecord{*engine, *application};
}

std::optional<pid_t> EnginePortReclaimer::owningApplication(pid_t engine) {
    const auto application = recordedApplication(engine);
    if (!application || *application <= 1) return std::nullopt;
    // An application that has ended is no longer the parent of its engine: the engine was
    // adopted at once, by init or a subreaper.
    if (parentOf(engine) != application) return std::nullopt;
    return application;
}

std::vector<std::uint64_t> EnginePortReclaimer::listeningInodes(std::string_view table, std::uint16_t port) {
    std::vector<std::uint64_t> inodes;
    std::size_t at = 0;
    while (at < table.size()) {
        const std::size_t end = std::min(table.find('\n', at), table.size());
        const auto fields = fieldsOf(table.substr(at, end - at));
        at = end + 1;
        // sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when, retrnsmt, uid, timeout, inode
        if (fields.size() < 10 || fields[3] != listenState) continue;
        const std::size_t colon = fields[1].rfind(':');
        if (colon == std::string_view::npos) continue;
        const auto localPort = parseNumber<std::uint16_t>(fields[1].substr(colon + 1), 16);
        const auto inode = parseNumber<std::uint64_t>(fields[9], 10);
        if (localPort == port && inode && *inode != 0) inodes.push_back(*inode);
    }
    return inodes;
}

bool EnginePortReclaimer::reclaim(std::uint16_t port) {
    std::vector<std::uint64_t> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const auto found = listeningInodes(readProcFile(table, maxTableBytes), port);
        inodes.insert(inodes.end(), found.begin(), found.end());
    }
    if (inodes.empty()) return false;

    const pid_t self = ::getpid();
    std::vector<UniqueFd> ended;
    bool othersEngine = false;
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return false;
    while (const dirent* entry = ::readdir(proc.get())) {
        const auto pid = parseNumber<pid_t>(entry->d_name, 10);
        if (!pid || *pid <= 0 || *pid == self || !isEngineExecutable(*pid)) continue;
        UniqueFd pidfd(::pidfd_open(*pid, 0));
        if (!pidfd) continue;
        // Checked once the process is pinned by its pidfd: the number may have been reused since
        // the listing, and a signal through the pidfd can only reach the process checked here.
        if (!ownedByCurrentUser(*pid) || !isEngineExecutable(*pid) || !holdsAnySocket(*pid, inodes)) continue;
        // Another application's running engine is its own: ending it would take the phone from
        // under that application. Ours is stopped by its session, and an orphan is stale.
        if (const auto owner = owningApplication(*pid); owner && *owner != self) {
            writeStderrLine("EnginePortReclaimer: port " + std::to_string(port) + " belongs to the engine (pid " +
                            std::to_string(*pid) + ") of the running application pid " + std::to_string(*owner) +
                            "; leaving it");
            othersEngine = true;
            continue;
        }
        if (::pidfd_send_signal(pidfd.get(), SIGTERM, nullptr, 0) == 0) ended.push_back(std::move(pidfd));
    }
    auto stubborn = waitForEnd(std::move(ended), grace);
    if (!stubborn.empty()) {
        signalAll(stubborn, SIGKILL);
        waitForEnd(std::move(stubborn), grace);
    }
    return othersEngine;
}

}  // namespace tessaray
