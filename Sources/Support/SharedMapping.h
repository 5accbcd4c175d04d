#pragma once

#include <cstddef>
#include <memory>
#include <optional>

namespace tessaray {

// A shared memory mapping of a file descriptor that stays mapped while any copy of it exists:
// whoever samples the memory holds a copy, so the owner can let go of its own at any time
// without pulling pages from under a reader. Copies are cheap and thread-safe to pass around.
class SharedMapping {
public:
    enum class Access { readOnly, readWrite };

    // Maps `length` bytes of `fd` from `offset`, shared. None (errno set) when the length is 0,
    // the range does not fit inside the file (touching it would raise SIGBUS), or mmap fails.
    // The descriptor stays the caller's; the mapping does not need it to remain open.
    static std::optional<SharedMapping> map(int fd, std::size_t length, Access access, std::size_t offset = 0);

    SharedMapping() = default;

    std::byte* data() const { return region_ ? region_->base : nullptr; }
    std::size_t size() const { return region_ ? region_->length : 0; }
    bool writable() const { return region_ && region_->access == Access::readWrite; }
    explicit operator bool() const { return region_ != nullptr; }
    // Copies of this mapping alive now, this one included (0 for none).
    long useCount() const { return region_.use_count(); }

private:
    struct Region {
        Region(std::byte* b, std::size_t l, Access a) : base(b), length(l), access(a) {}
        Region(const Region&) = delete;
        Region& operator=(const Region&) = delete;
        ~Region();
        std::byte* const base;
        const std::size_t length;
        const Access access;
    };
    explicit SharedMapping(std::shared_ptr<const Region> region) : region_(std::move(region)) {}

    std::shared_ptr<const Region> region_;
};

}  // namespace tessaray
