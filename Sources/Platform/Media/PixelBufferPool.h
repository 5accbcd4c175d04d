#pragma once

#include "Platform/Media/PixelBuffer.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tessaray {

// Buffers of one geometry whose memory is reused: a buffer released by its last holder goes back
// to the pool instead of the heap. At most `capacity` buffers exist at once, so a consumer that
// holds frames too long shows up as make() answering none rather than as growing memory. The pool
// may go before its buffers; the memory is freed once the last of them goes.
class PixelBufferPool {
public:
    // None for an invalid geometry or a capacity of 0.
    static std::shared_ptr<PixelBufferPool> make(const PixelBuffer::Geometry& geometry, std::size_t capacity);

    // A buffer from the pool (its pixels are whatever the previous user left), or none when
    // `capacity` buffers are out.
    std::optional<PixelBuffer> take(std::uint64_t presentationTimeNs);

    const PixelBuffer::Geometry& geometry() const { return geometry_; }
    std::size_t capacity() const { return capacity_; }
    // Buffers handed out and not yet released.
    std::size_t outstanding() const;
    // Memory blocks allocated so far (at most `capacity`).
    std::size_t allocated() const;

private:
    struct Shared {
        std::mutex lock;
        std::vector<std::unique_ptr<std::byte[]>> free;
        std::size_t outstanding = 0;
        std::size_t allocated = 0;
    };
    PixelBufferPool(const PixelBuffer::Geometry& geometry, std::size_t capacity);

    const PixelBuffer::Geometry geometry_;
    const std::size_t capacity_;
    // Held by every buffer out, so its memory has a home to go back to.
    std::shared_ptr<Shared> shared_;
};

}  // namespace tessaray
