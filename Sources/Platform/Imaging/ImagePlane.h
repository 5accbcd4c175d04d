#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaray {

// A borrowed view of one packed four-byte-per-pixel image: blue, green, red, then alpha (or an
// unused byte). Rows start `bytesPerRow` apart, top row first; the memory stays owned by the
// caller and must outlive every call that reads the view.
struct ImagePlane {
    enum class Layout {
        bgra,  // the fourth byte is alpha, scaled along with the colours
        bgrx,  // the fourth byte carries nothing and is ignored
    };

    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    Layout layout = Layout::bgra;

    // True when the view can be read: memory, a size of at least 1 × 1, and rows long enough
    // for `width` pixels.
    bool isValid() const;
};

}  // namespace tessaray
