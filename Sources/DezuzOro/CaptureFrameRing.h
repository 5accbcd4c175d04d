#pragma once

#include "Platform/Media/PixelBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace tessaray {

// The renderer's texture over one slot's pixels. The renderer makes it on its own (GL) thread the
// first time it draws the slot and stores it here; every copy of the slot shares it, and it goes
// with the last copy, so a texture never outlives the pixels it views.
class CaptureSlotTexture {
public:
    std::shared_ptr<void> get() const;
    void set(std::shared_ptr<void> texture);

private:
    mutable std::mutex lock_;
    std::shared_ptr<void> texture_;
};

// The renderer's side of the ring: whether it can view a buffer as a BGRA8 texture of plane 0,
// and the flush that lets it recycle the wrappers of released slots.
class CaptureTextureCache {
public:
    virtual ~CaptureTextureCache() = default;
    virtual bool canWrap(const PixelBuffer& pixels) const = 0;
    virtual void flush() = 0;
};

// The last few capture frames, kept alive in a fixed ring of slots so that the renderer can
// sample a frame's memory without copying it: a frame is released only when its slot is
// overwritten and no copy of the slot is held.
class CaptureFrameRing {
public:
    struct Slot {
        std::shared_ptr<CaptureSlotTexture> texture;
        PixelBuffer pixels;
    };

    // max(slots, 4) slots. Without a cache nothing can be wrapped and every push answers none.
    CaptureFrameRing(std::shared_ptr<CaptureTextureCache> cache, int slots,
                     std::function<void(std::string_view)> log = {});

    // Stores the frame in the next slot, releasing what that slot held, and returns a copy of the
    // new slot; none, storing nothing, for a buffer under 1 × 1 or one the cache cannot wrap.
    std::optional<Slot> push(const PixelBuffer& pixels);
    // A copy of the slot filled last; none before the first push.
    std::optional<Slot> current() const;
    int slots() const { return slots_; }
    std::uint64_t framesStored() const;

    // The cache is flushed after every this many stored frames.
    static constexpr std::uint64_t flushInterval = 64;
    static constexpr int minimumSlots = 4;

private:
    const int slots_;
    const std::shared_ptr<CaptureTextureCache> cache_;
    mutable std::mutex lock_;
    std::vector<std::optional<Slot>> ring_;
    int write_ = 0;
    int latest_ = -1;
    std::uint64_t framesStored_ = 0;
};

}  // namespace tessaray
