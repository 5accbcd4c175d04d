#include "CoreDeviceBridge.h"

#include "Support/UniqueFd.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaray {

namespace {

// The whole file, or none when it is not ours alone to write or exceeds the bound.
std::optional<std::string> readTrustedFile(const std::string& path) {
    // Non-blocking, so that a FIFO planted at the path cannot hold the open; it is refused below.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::nullopt;
    std::string contents(CoreDeviceBridge::maxFileBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < contents.size()) {
        const ssize_t got = ::read(fd.get(), contents.data() + filled, contents.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > CoreDeviceBridge::maxFileBytes) return std::nullopt;
    contents.resize(filled);
    return contents;
}

// A socket path that is ours to use: nothing there yet (the engine listens a moment after it
// writes the file), or a socket of the current user.
bool trustedSocketPath(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
    return S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid();
}

std::string textOr(const nlohmann::json& object, const char* key, std::string fallback) {
    const auto found = object.find(key);
    if (found != object.end() && found->is_string()) return found->get<std::string>();
    return fallback;
}

}  // namespace

std::optional<RsdSession> CoreDeviceBridge::loadSession(const std::string& path) {
    const auto contents = readTrustedFile(path);
    if (!contents) return std::nullopt;
    // An empty or half-written file (the engine does not write it atomically) is no session yet.
    const auto object = nlohmann::json::parse(*contents, nullptr, false);
    if (!object.is_object()) return std::nullopt;
    const auto host = object.find("host");
    if (host == object.end() || !host->is_string()) return std::nullopt;
    RsdSession session{host->get<std::string>(), textOr(object, "hid_socket", RsdSession::defaultHidSocketPath()),
                       textOr(object, "video_socket", RsdSession::defaultVideoSocketPath())};
    if (!trustedSocketPath(session.hidSocketPath) || !trustedSocketPath(session.videoSocketPath)) return std::nullopt;
    return session;
}

Task<std::optional<RsdSession>> CoreDeviceBridge::waitForSession(std::string path, Nanoseconds timeout) {
    if (timeout <= Nanoseconds(0)) co_return std::nullopt;
    Executor& executor = co_await currentExecutor();
    const Clock& clock = executor.clock();
    const std::uint64_t deadline = clock.now() + static_cast<std::uint64_t>(timeout.count());
    while (clock.now() < deadline) {
        if (auto session = loadSession(path)) co_return session;
        try {
            co_await sleepFor(retryInterval);
        } catch (const CancellationError&) {
            // Every later pause would end at once as well; trying on would only spin until the
            // deadline.
            co_return loadSession(path);
        }
    }
    co_return std::nullopt;
}

}  // namespace tessaray
