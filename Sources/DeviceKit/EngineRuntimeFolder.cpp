/*
 * Works out where the engine's files live and makes that folder private. The pure path() overload
 * holds the rule, and the one without arguments feeds it the process's own values. makePrivate()
 * creates first and inspects afterwards, so a new folder and an old one pass the same checks.
 */
#include "EngineRuntimeFolder.h"

#include "Support/Environment.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaray {

std::string EngineRuntimeFolder::path(const std::optional<std::string>& xdgRuntimeDir, uid_t user) {
    if (xdgRuntimeDir && xdgRuntimeDir->starts_with('/')) {
        // "/run/user/7//" gives "/run/user/7/tessaray", and a lone "/" gives "/tessaray" rather
        // than "//tessaray".
        std::string folder = *xdgRuntimeDir;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        return (folder == "/" ? std::string() : folder) + "/tessaray";
    }
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned long long>(user)).ptr;
    return "/tmp/tessaray-" + std::string(digits, end);
}

std::string EngineRuntimeFolder::path() { return path(Environment::get("XDG_RUNTIME_DIR"), ::geteuid()); }

std::string EngineRuntimeFolder::file(std::string_view name) { return path() + "/" + std::string(name); }

std::optional<std::string> EngineRuntimeFolder::makePrivate(const std::string& folder, uid_t user) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot make the private folder " + folder + ": " + std::strerror(errno);
    struct stat info {};
    // lstat looks at a link itself, not its target, so a link to a folder fails the S_ISDIR test
    // below.
    if (::lstat(folder.c_str(), &info) != 0) return "cannot inspect the private folder " + folder + ": " + std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return folder + " is not a private folder";
    if (info.st_uid != user) return folder + " belongs to another user";
    if ((info.st_mode & 077) != 0) return folder + " is open to other users";
    return std::nullopt;
}

}  // namespace tessaray
