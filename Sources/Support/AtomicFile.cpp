#include "AtomicFile.h"

#include "UniqueFd.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/random.h>
#include <system_error>
#include <unistd.h>

namespace tessaray {

namespace {

// Names tried before giving up on a folder whose temporaries are all taken.
constexpr int maxTemporaryAttempts = 100;

constexpr std::string_view temporaryPrefix = ".atomic-";
constexpr std::size_t temporaryRandomLength = 8;
constexpr char temporaryLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool isTemporaryName(std::string_view name) {
    if (name.size() != temporaryPrefix.size() + temporaryRandomLength || !name.starts_with(temporaryPrefix)) return false;
    return name.substr(temporaryPrefix.size()).find_first_not_of(temporaryLetters) == std::string_view::npos;
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// A short name of its own: one made from the file's name would pass the 255-byte limit of a name
// for the longest names that a file itself can have.
std::string temporaryName() {
    std::array<unsigned char, temporaryRandomLength> random{};
    std::size_t filled = 0;
    while (filled < random.size()) {
        const ssize_t got = ::getrandom(random.data() + filled, random.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("getrandom", {}, errno);
        }
        filled += static_cast<std::size_t>(got);
    }
    std::string name(temporaryPrefix);
    for (const unsigned char byte : random) name += temporaryLetters[byte % (sizeof temporaryLetters - 1)];
    return name;
}

void writeContents(int file, std::string_view contents, const std::filesystem::path& shownAs) {
    const char* next = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        const ssize_t written = ::write(file, next, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("write", shownAs, errno);
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // Every step goes through this one descriptor: a folder that is moved or replaced meanwhile
    // still gets the file, or loses its temporary, never the folder now at that path.
    const UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) fail("open folder", folder, errno);
    const std::string name = path.filename().string();

    std::string temporary;
    UniqueFd file;
    for (int attempt = 0; attempt < maxTemporaryAttempts && !file; ++attempt) {
        temporary = temporaryName();
        // Created exclusively with mode 0600: nothing already there is reused.
        file = UniqueFd(::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 0600));
        if (!file && errno != EEXIST) fail("create temporary file", folder / temporary, errno);
    }
    if (!file) fail("create temporary file", folder / std::string(temporaryPrefix), EEXIST);
    try {
        writeContents(file.get(), contents, folder / temporary);
        if (::fsync(file.get()) != 0) fail("fsync", folder / temporary, errno);
        const int closed = ::close(file.release());
        if (closed != 0 && errno != EINTR) fail("close", folder / temporary, errno);
        if (::renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) != 0) fail("rename", path, errno);
    } catch (...) {
        ::unlinkat(directory.get(), temporary.c_str(), 0);
        throw;
    }
    // The rename is durable once the folder's entry is on disk; failing here changes nothing for
    // readers, so it is not reported.
    ::fsync(directory.get());
}

void removeAtomicTemporaries(const std::filesystem::path& folder) {
    const UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // Only regular files of our own naming; a link or folder of that name is not ours to remove.
        struct stat facts {};
        if (!isTemporaryName(name) || ::fstatat(directory.get(), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(facts.st_mode))
            continue;
        ::unlinkat(directory.get(), name.c_str(), 0);
    }
}

}  // namespace tessaray
