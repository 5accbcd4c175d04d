/*
 * Keeps one O_PATH descriptor open for the object's lifetime and asks the kernel for its present
 * name through /proc on every call, so no path is stored that could go stale.
 */
#include "TessarayApp/CaptureStudio/FileWhereabouts.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaray {

// With O_PATH, O_NOFOLLOW opens a symbolic link itself, not the file it points to.
FileWhereabouts::FileWhereabouts(const std::filesystem::path& file)
    : descriptor_(::open(file.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW)) {}

FileWhereabouts::~FileWhereabouts() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<std::filesystem::path> FileWhereabouts::current() const {
    if (descriptor_ < 0) return std::nullopt;
    struct stat facts {};
    // A file no folder names any more has no links left.
    if (::fstat(descriptor_, &facts) != 0 || facts.st_nlink == 0) return std::nullopt;
    std::error_code failed;
    const auto name = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor_), failed);
    if (failed || !name.is_absolute()) return std::nullopt;
    return name;
}

}  // namespace tessaray
