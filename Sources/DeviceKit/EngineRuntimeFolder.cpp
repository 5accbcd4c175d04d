#include "EngineRuntimeFolder.h"

#include "Support/Environment.h"

#include <charconv>
#include <unistd.h>

namespace tessaray {

std::string EngineRuntimeFolder::path(const std::optional<std::string>& xdgRuntimeDir, uid_t user) {
    if (xdgRuntimeDir && xdgRuntimeDir->starts_with('/')) {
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

}  // namespace tessaray
