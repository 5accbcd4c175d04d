#pragma once

// What the mirror view's tests share: an engine ring of their own in anonymous shared memory,
// solid-colour frames for it and for the capture, and a phone that ignores input.

#include "ControlKit/PhoneInput.h"
#include "DezuzOro/RingBinding.h"
#include "Platform/Media/PixelBuffer.h"
#include "Support/SharedMapping.h"
#include "Support/UniqueFd.h"
#include "TessarayApp/Mirror/FrameView.h"

#include <sys/mman.h>
#include <unistd.h>

#include <QColor>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace tessaray::testing {

class SilentPhone final : public PhoneInput {
public:
    void touch(const std::string&, int, int) override {}
    void releaseTouch(int, int, std::uint32_t, std::uint64_t) override {}
    void key(bool, std::uint16_t, const std::string&, std::uint8_t) override {}
    void keyboardReset() override {}
};

// Fills BGRA rows: the upper `split` rows in `top`, the others in `bottom`.
inline void fillBGRA(std::byte* pixels, int width, int height, std::size_t bytesPerRow, QColor top, QColor bottom,
                     int split) {
    for (int y = 0; y < height; ++y) {
        const QColor colour = y < split ? top : bottom;
        auto* row = pixels + static_cast<std::size_t>(y) * bytesPerRow;
        for (int x = 0; x < width; ++x) {
            row[4 * x + 0] = static_cast<std::byte>(colour.blue());
            row[4 * x + 1] = static_cast<std::byte>(colour.green());
            row[4 * x + 2] = static_cast<std::byte>(colour.red());
            row[4 * x + 3] = std::byte{0xFF};
        }
    }
}

// An engine ring as the video reader maps it: a header, then `slotCount` slots of rows padded to
// `bytesPerRow`.
class EngineRing {
public:
    EngineRing(int width, int height, int slotCount = 3, std::size_t headerBytes = 64)
        : width_(width), height_(height), slots_(slotCount), headerBytes_(headerBytes),
          bytesPerRow_((static_cast<std::size_t>(width) * 4 + 63) / 64 * 64),
          slotBytes_(bytesPerRow_ * static_cast<std::size_t>(height)),
          fd_(::memfd_create("tessaray-test-ring", MFD_CLOEXEC)) {
        const std::size_t bytes = headerBytes_ + static_cast<std::size_t>(slots_) * slotBytes_;
        if (!fd_ || ::ftruncate(fd_.get(), static_cast<off_t>(bytes)) != 0) throw std::runtime_error("memfd");
        auto mapping = SharedMapping::map(fd_.get(), bytes, SharedMapping::Access::readWrite);
        if (!mapping) throw std::runtime_error("mmap");
        mapping_ = *mapping;
    }

    RingBinding binding() const {
        return {mapping_, mapping_.data(), mapping_.size(), slots_, headerBytes_, slotBytes_, bytesPerRow_, width_, height_};
    }

    // Fills the slot (the upper `split` rows in `top`) and announces it.
    FrameView::PendingFrame frame(int slot, std::uint32_t seq, std::uint64_t producedNs, QColor top,
                                  QColor bottom = QColor(), int split = -1) {
        fillBGRA(mapping_.data() + headerBytes_ + static_cast<std::size_t>(slot) * slotBytes_, width_, height_,
                 bytesPerRow_, top, bottom.isValid() ? bottom : top, split < 0 ? height_ : split);
        return {slot, seq, producedNs, mapping_};
    }

private:
    const int width_;
    const int height_;
    const int slots_;
    const std::size_t headerBytes_;
    const std::size_t bytesPerRow_;
    const std::size_t slotBytes_;
    UniqueFd fd_;
    SharedMapping mapping_;
};

// A capture frame in one colour.
inline PixelBuffer captureFrame(int width, int height, QColor colour) {
    auto buffer = PixelBuffer::make(width, height);
    if (!buffer) throw std::runtime_error("pixel buffer");
    fillBGRA(buffer->mutableData(), width, height, buffer->bytesPerRow(), colour, colour, height);
    return *buffer;
}

}  // namespace tessaray::testing
