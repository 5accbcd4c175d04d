#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "Platform/Imaging/ImagePlane.h"
#include "Platform/Imaging/JpegEncoder.h"
#include "Platform/Media/PixelBuffer.h"

namespace tessaray {

// Turns a captured phone frame into what the agent needs of a picture: a JPEG scaled down into
// given bounds for the chat model, and a small fingerprint of the whole frame that tells whether
// the screen changed. One encoder serves the process; every encoding and fingerprint holds its
// lock from start to end, so frames are handled one at a time.
class AgentFrameEncoder {
public:
    struct PixelSize {
        int width = 0;
        int height = 0;
        friend bool operator==(const PixelSize&, const PixelSize&) = default;
    };

    // Of a 9 × 8 grey thumbnail of the frame (exact area averages as full-range BT.601 luma,
    // top row first). Only ever compared with fingerprints made by this code.
    struct Fingerprint {
        PixelSize sourceSize;
        std::uint64_t perceptualHash = 0;       // difference hash: bit 63 − (8r + c) is sample (r, c) > (r, c + 1)
        std::uint64_t quantizedSampleHash = 0;  // FNV-1a of the 72 samples reduced to 5 bits
        std::uint8_t averageLuma = 0;           // mean of the samples, rounded half up
        friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
    };

    struct EncodedFrame {
        std::vector<std::uint8_t> jpegData;
        PixelSize sourceSize;
        PixelSize encodedSize;
        Fingerprint fingerprint;  // of the full source frame
    };

    struct Configuration {
        int maximumWidth = 0;   // 0 or less: that axis is unbounded
        int maximumHeight = 0;
        double quality = 1;     // JPEG quality, clamped into 0...1 (not a number counts as 0)
    };

    static AgentFrameEncoder& shared();

    AgentFrameEncoder();
    AgentFrameEncoder(const AgentFrameEncoder&) = delete;
    AgentFrameEncoder& operator=(const AgentFrameEncoder&) = delete;

    // Throw `AgentFrameEncodingError`.
    EncodedFrame encode(const PixelBuffer& frame, const Configuration& configuration);
    Fingerprint fingerprint(const PixelBuffer& frame);

    // The size a frame is encoded at: scaled by one factor into the bounds, never enlarged, each
    // side rounded half away from zero and at least 1.
    static PixelSize scaledSize(PixelSize source, int maximumWidth, int maximumHeight);

private:
    static ImagePlane makeSourceImage(const PixelBuffer& frame);
    // Called with `renderLock_` held.
    Fingerprint makeFingerprint(const ImagePlane& source, PixelSize sourceSize);

    std::mutex renderLock_;
    JpegEncoder jpeg_;
};

}  // namespace tessaray

template <>
struct std::hash<tessaray::AgentFrameEncoder::PixelSize> {
    std::size_t operator()(const tessaray::AgentFrameEncoder::PixelSize& size) const noexcept {
        return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(static_cast<std::uint32_t>(size.width)) << 32) |
                                          static_cast<std::uint32_t>(size.height));
    }
};
