/*
 * Checks a range against the file's size, maps it, and gives the mapping to a shared Region that
 * unmaps it when the last copy goes.
 */
#include "SharedMapping.h"

#include <cerrno>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>

namespace tessaray {

SharedMapping::Region::~Region() { ::munmap(base, length); }

std::optional<SharedMapping> SharedMapping::map(int fd, std::size_t length, Access access, std::size_t offset) {
    // Subtracts, since offset + length could wrap and pass the size check below.
    if (length == 0 || offset > std::numeric_limits<std::size_t>::max() - length) {
        errno = EINVAL;
        return std::nullopt;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) return std::nullopt;
    if (info.st_size < 0 || offset + length > static_cast<std::size_t>(info.st_size)) {
        errno = EINVAL;
        return std::nullopt;
    }
    const int protection = access == Access::readWrite ? PROT_READ | PROT_WRITE : PROT_READ;
    // An offset off a page boundary fails here with EINVAL.
    void* base = ::mmap(nullptr, length, protection, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (base == MAP_FAILED) return std::nullopt;
    return SharedMapping(std::make_shared<const Region>(static_cast<std::byte*>(base), length, access));
}

}  // namespace tessaray
