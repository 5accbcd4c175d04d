/*
 * Keeps the newest capture frames in a fixed ring so that a renderer can draw from their memory
 * without a copy. push stores a buffer the cache can wrap, together with an empty texture holder,
 * and returns a copy of that slot; current returns the slot filled last. One lock guards the ring,
 * its indexes and its count, and each texture holder has its own.
 */
#include "CaptureFrameRing.h"

#include "Support/StderrLine.h"

#include <algorithm>
#include <utility>
#include <string>

namespace tessaray {

std::shared_ptr<void> CaptureSlotTexture::get() const {
    std::lock_guard guard(lock_);
    return texture_;
}

void CaptureSlotTexture::set(std::shared_ptr<void> texture) {
    // Declared outside the locked block so that the old texture, if this was its last owner, is
    // destroyed after the lock is released.
    std::shared_ptr<void> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(texture_, std::move(texture));
    }
}

CaptureFrameRing::CaptureFrameRing(std::shared_ptr<CaptureTextureCache> cache, int slots,
                                   std::function<void(std::string_view)> log)
    : slots_(std::max(slots, minimumSlots)), cache_(std::move(cache)), ring_(static_cast<std::size_t>(slots_)) {
    const std::string line = "DezuzOro: capture ring \u00D7" + std::to_string(slots_) + " slots (retain pixel buffers, zero-copy)";
    if (log) log(line);
    else writeStderrLine(line);
}

std::optional<CaptureFrameRing::Slot> CaptureFrameRing::push(const PixelBuffer& pixels) {
    if (!cache_) return std::nullopt;
    if (pixels.width() < 1 || pixels.height() < 1) return std::nullopt;
    if (!cache_->canWrap(pixels)) return std::nullopt;
    Slot slot{std::make_shared<CaptureSlotTexture>(), pixels};
    std::optional<Slot> released;
    std::uint64_t stored = 0;
    {
        std::lock_guard guard(lock_);
        // The released frame leaves the lock before it is destroyed: its memory's release may
        // call into the capture's transport.
        released = std::exchange(ring_[static_cast<std::size_t>(write_)], slot);
        latest_ = write_;
        // With 4 slots the index runs 0, 1, 2, 3, 0, so the fifth frame replaces the first.
        write_ = (write_ + 1) % slots_;
        stored = ++framesStored_;
    }
    // Let go before the flush, so that a flush due on this frame can already recycle what the slot
    // held.
    released.reset();
    if (stored % flushInterval == 0) cache_->flush();
    return slot;
}

std::optional<CaptureFrameRing::Slot> CaptureFrameRing::current() const {
    std::lock_guard guard(lock_);
    if (latest_ < 0) return std::nullopt;
    return ring_[static_cast<std::size_t>(latest_)];
}

std::uint64_t CaptureFrameRing::framesStored() const {
    std::lock_guard guard(lock_);
    return framesStored_;
}

}  // namespace tessaray
