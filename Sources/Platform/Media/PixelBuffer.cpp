/*
 * Makes picture buffers whose pixels sit in shared storage together with their geometry, time and
 * release function. New, copied and wrapped memory passes the same geometry check before storage
 * is built around it, and a repeated frame gets storage of its own that points at the same pixels.
 */
#include "Platform/Media/PixelBuffer.h"

#include <cstring>
#include <limits>

namespace tessaray {

std::size_t PixelBuffer::Geometry::planeBytes() const {
    // An invalid geometry counts as empty; for a valid one the product below cannot overflow.
    if (!valid()) return 0;
    return bytesPerRow * static_cast<std::size_t>(height);
}

bool PixelBuffer::Geometry::valid() const {
    if (width < 1 || height < 1) return false;
    const std::size_t pixelBytes = pixelFormat == formatBGRA ? bytesPerPixelBGRA : 1;
    // Dividing the limit instead of multiplying keeps the check itself from overflowing. The sides
    // are known to be positive by now, so the casts and the last division hold.
    if (static_cast<std::size_t>(width) > std::numeric_limits<std::size_t>::max() / pixelBytes) return false;
    if (bytesPerRow < static_cast<std::size_t>(width) * pixelBytes) return false;
    return bytesPerRow <= std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(height);
}

const PixelBuffer::Geometry& PixelBuffer::geometry() const {
    // Lets an empty buffer return a reference too, one that outlives it.
    static const Geometry none{};
    return storage_ ? storage_->geometry : none;
}

std::optional<PixelBuffer> PixelBuffer::make(int width, int height, std::uint64_t presentationTimeNs) {
    // A negative width would become a huge size in the cast; as 0 it is left for valid() to
    // refuse.
    const Geometry geometry{width, height, static_cast<std::size_t>(width < 0 ? 0 : width) * bytesPerPixelBGRA, formatBGRA};
    if (!geometry.valid()) return std::nullopt;
    auto* memory = new std::byte[geometry.planeBytes()]();
    return PixelBuffer(std::make_shared<Storage>(memory, geometry, presentationTimeNs, [memory] { delete[] memory; }));
}

std::optional<PixelBuffer> PixelBuffer::copyOf(const void* bytes, const Geometry& geometry,
                                               std::uint64_t presentationTimeNs) {
    if (!geometry.valid()) return std::nullopt;
    // Left uninitialised because the copy fills it all. `bytes` must be readable for bytesPerRow ×
    // height, the last row's padding included.
    auto* memory = new std::byte[geometry.planeBytes()];
    std::memcpy(memory, bytes, geometry.planeBytes());
    return PixelBuffer(std::make_shared<Storage>(memory, geometry, presentationTimeNs, [memory] { delete[] memory; }));
}

std::optional<PixelBuffer> PixelBuffer::wrap(std::byte* base, const Geometry& geometry, std::uint64_t presentationTimeNs,
                                             std::function<void()> release) {
    if (!geometry.valid() || base == nullptr) {
        // The memory is given back on refusal too, so the caller must not release it again.
        if (release) release();
        return std::nullopt;
    }
    return PixelBuffer(std::make_shared<Storage>(base, geometry, presentationTimeNs, std::move(release)));
}

bool PixelBuffer::sharesPixels(const PixelBuffer& other) const {
    // Compares address and layout, not contents or times; two empty buffers share nothing.
    return storage_ && other.storage_ && storage_->base == other.storage_->base &&
           storage_->geometry == other.storage_->geometry;
}

PixelBuffer PixelBuffer::repeated(std::uint64_t presentationTimeNs) const {
    if (!storage_) return {};
    // The empty release function frees nothing: its capture keeps the original storage, and so the
    // pixels, alive as long as the repeat.
    return PixelBuffer(std::make_shared<Storage>(storage_->base, storage_->geometry, presentationTimeNs,
                                                 [original = storage_] {}));
}

}  // namespace tessaray
