#include "InstanceSlot.h"

#include "EngineRuntimeFolder.h"
#include "RsdSession.h"
#include "Support/Environment.h"
#include "Support/StderrLine.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tessaray {

namespace {

// The file of one slot is unusable (a link, a file of another user or not a file, one this user
// may not open): that slot is passed over, and the next one can still be taken.
struct UnusableSlot : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Errors of opening that come from the file at the path rather than from the folder.
bool isAboutTheFile(int error) {
    return error == ELOOP || error == EACCES || error == EPERM || error == EISDIR || error == ENXIO ||
           error == ETXTBSY || error == EWOULDBLOCK;
}

// The lock of one slot, held, or -1 when another process holds it. Throws UnusableSlot when the
// slot's file cannot be used, and the reason when the folder cannot be.
int lockSlot(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int error = errno;
        const std::string reason = "cannot open " + path + ": " + std::strerror(error);
        if (isAboutTheFile(error)) throw UnusableSlot(reason);
        throw std::runtime_error(reason);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        throw UnusableSlot(path + " is not a file of this user");
    }
    // An open-file lock: two claims within one process meet each other too, as two processes do.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return fd;
    const int error = errno;
    ::close(fd);
    if (error == EACCES || error == EAGAIN) return -1;
    throw std::runtime_error("cannot lock " + path + ": " + std::strerror(error));
}

std::string suffixOf(int number) { return number == 1 ? std::string() : "-" + std::to_string(number); }

}  // namespace

InstanceSlot InstanceSlot::claim(const std::string& folder) {
    try {
        if (const auto problem = EngineRuntimeFolder::makePrivate(folder, ::geteuid())) throw std::runtime_error(*problem);
        for (int number = 1; number <= maxSlots; ++number) {
            try {
                const int fd = lockSlot(folder + "/tessaray_app" + suffixOf(number) + ".lock");
                if (fd >= 0) return InstanceSlot(number, fd, folder);
            } catch (const UnusableSlot& problem) {
                writeStderrLine("Tessaray: passing over instance slot " + std::to_string(number) + " (" + problem.what() +
                                ")");
            }
        }
        throw std::runtime_error("all " + std::to_string(maxSlots) + " instance slots in " + folder + " are taken");
    } catch (const std::runtime_error& error) {
        writeStderrLine(std::string("Tessaray: cannot tell this instance from others (") + error.what() +
                        "); using the first instance's files");
    }
    return InstanceSlot(1, -1, folder);
}

InstanceSlot::~InstanceSlot() {
    if (fd_ >= 0) ::close(fd_);
}

InstanceSlot::InstanceSlot(InstanceSlot&& other) noexcept
    : number_(other.number_), fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}

std::string InstanceSlot::suffix() const { return suffixOf(number_); }

std::string InstanceSlot::fileName(std::string_view name) const {
    const std::size_t dot = name.rfind('.');
    const std::size_t at = dot == std::string_view::npos ? name.size() : dot;
    return std::string(name.substr(0, at)) + suffix() + std::string(name.substr(at));
}

void InstanceSlot::applyToEnvironment() const {
    if (number_ == 1) return;
    const std::pair<std::string_view, std::string_view> files[] = {
        {EngineRuntimeFolder::hidSocketVariable, EngineRuntimeFolder::hidSocketName},
        {EngineRuntimeFolder::videoSocketVariable, EngineRuntimeFolder::videoSocketName},
        {EngineRuntimeFolder::videoShmVariable, EngineRuntimeFolder::videoShmName},
        {RsdSession::metaPathVariable, EngineRuntimeFolder::sessionFileName},
    };
    for (const auto& [variable, name] : files) {
        const std::string key(variable);
        if (const auto given = Environment::get(key); given && !given->empty()) continue;
        Environment::set(key, folder_ + "/" + fileName(name));
    }
}

}  // namespace tessaray
