/*
 * Hands out pixel memory of one geometry and takes it back for reuse. take() pops a free block or
 * allocates one, then wraps it with a release that puts the block back on the free list. Pool and
 * releases share the lock, list and counts, so a buffer can outlive its pool.
 */
#include "Platform/Media/PixelBufferPool.h"

namespace tessaray {

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(const PixelBuffer::Geometry& geometry, std::size_t capacity) {
    if (!geometry.valid() || capacity == 0) return nullptr;
    return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(geometry, capacity));
}

PixelBufferPool::PixelBufferPool(const PixelBuffer::Geometry& geometry, std::size_t capacity)
    : geometry_(geometry), capacity_(capacity), shared_(std::make_shared<Shared>()) {}

std::optional<PixelBuffer> PixelBufferPool::take(std::uint64_t presentationTimeNs) {
    std::unique_ptr<std::byte[]> memory;
    {
        std::lock_guard guard(shared_->lock);
        // With a capacity of 2, a third take() gets none until one buffer's last copy goes.
        if (shared_->outstanding == capacity_) return std::nullopt;
        if (!shared_->free.empty()) {
            memory = std::move(shared_->free.back());
            shared_->free.pop_back();
        } else {
            ++shared_->allocated;
        }
        ++shared_->outstanding;
    }
    if (!memory) memory.reset(new std::byte[geometry_.planeBytes()]);
    // Read before the move below leaves `memory` null. The block then sits in a shared_ptr because
    // std::function needs a copyable callable.
    std::byte* base = memory.get();
    // The release owns the block until it hands it back, so no path can leak it.
    auto release = [shared = shared_, block = std::make_shared<std::unique_ptr<std::byte[]>>(std::move(memory))] {
        std::lock_guard guard(shared->lock);
        shared->free.push_back(std::move(*block));
        --shared->outstanding;
    };
    return PixelBuffer::wrap(base, geometry_, presentationTimeNs, std::move(release));
}

std::size_t PixelBufferPool::outstanding() const {
    std::lock_guard guard(shared_->lock);
    return shared_->outstanding;
}

std::size_t PixelBufferPool::allocated() const {
    std::lock_guard guard(shared_->lock);
    return shared_->allocated;
}

}  // namespace tessaray
