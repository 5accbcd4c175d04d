#include "AtomicFile.h"

#include "UniqueFd.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tessaray {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // A short name of its own: one made from the file's name would pass the 255-byte limit of a
    // name for the longest names that a file itself can have.
    const std::string pattern = (folder / ".atomic-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp creates the file with O_EXCL and mode 0600, so nothing already there is reused.
    UniqueFd file(::mkostemp(name.data(), O_CLOEXEC));
    if (!file) fail("create temporary file", pattern, errno);
    const std::filesystem::path temporary(name.data());
    try {
        const char* next = contents.data();
        std::size_t left = contents.size();
        while (left > 0) {
            const ssize_t written = ::write(file.get(), next, left);
            if (written < 0) {
                if (errno == EINTR) continue;
                fail("write", temporary, errno);
            }
            next += written;
            left -= static_cast<std::size_t>(written);
        }
        if (::fsync(file.get()) != 0) fail("fsync", temporary, errno);
        const int closed = ::close(file.release());
        if (closed != 0 && errno != EINTR) fail("close", temporary, errno);
        if (::rename(temporary.c_str(), path.c_str()) != 0) fail("rename", path, errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // The rename is durable once the folder's entry is on disk; failing here changes nothing for
    // readers, so it is not reported.
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory) ::fsync(directory.get());
}

}  // namespace tessaray
