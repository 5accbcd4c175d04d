/*
 * Validates a captured frame, wraps its pixels as an image plane, and derives a scaled JPEG and a
 * change-detecting fingerprint from it. Both public entry points take the lock and then share the
 * private helpers, which do no locking themselves. Imaging errors are translated on the way out
 * into the agent's own error type.
 */
#include "TessarayApp/Agent/AgentFrameEncoder.h"

#include <algorithm>
#include <cmath>

#include "Platform/Imaging/GrayThumbnail.h"
#include "Platform/Imaging/ImagingError.h"
#include "TessarayApp/Agent/AgentFrameEncodingError.h"

namespace tessaray {
namespace {

// Nine columns give eight neighbour pairs per row, so eight rows fill the 64 bits of the
// difference hash exactly.
constexpr int thumbnailWidth = 9;
constexpr int thumbnailHeight = 8;
constexpr std::uint64_t fnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t fnvPrime = 0x100000001b3ull;

}  // namespace

AgentFrameEncoder& AgentFrameEncoder::shared() {
    static AgentFrameEncoder instance;
    return instance;
}

AgentFrameEncoder::AgentFrameEncoder() = default;

// The tighter bound decides: 1170 × 2532 into 800 × 800 gives the factor 800 / 2532, about 0.316,
// and so 370 × 800.
AgentFrameEncoder::PixelSize AgentFrameEncoder::scaledSize(PixelSize source, int maximumWidth, int maximumHeight) {
    double factor = 1;
    if (maximumWidth > 0) factor = std::min(factor, static_cast<double>(maximumWidth) / source.width);
    if (maximumHeight > 0) factor = std::min(factor, static_cast<double>(maximumHeight) / source.height);
    // A very thin picture would otherwise round to nothing: 3000 × 1 at a factor of 0.1 keeps a
    // height of 1.
    const auto side = [&](int length) { return std::max(1, static_cast<int>(std::round(length * factor))); };
    return {side(source.width), side(source.height)};
}

// The plane points into the frame's own memory, so the frame must outlive it.
ImagePlane AgentFrameEncoder::makeSourceImage(const PixelBuffer& frame) {
    if (frame.width() < 1 || frame.height() < 1) {
        throw AgentFrameEncodingError::invalidPixelBufferSize(frame.width(), frame.height());
    }
    // Alpha of a screen frame carries nothing; the picture is read as opaque.
    const ImagePlane plane{reinterpret_cast<const std::uint8_t*>(frame.data()), frame.width(), frame.height(),
                           frame.bytesPerRow(), ImagePlane::Layout::bgrx};
    if (frame.pixelFormat() != PixelBuffer::formatBGRA || !plane.isValid()) {
        throw AgentFrameEncodingError::invalidImageExtent();
    }
    return plane;
}

AgentFrameEncoder::EncodedFrame AgentFrameEncoder::encode(const PixelBuffer& frame, const Configuration& configuration) {
    // The mutex is not recursive: code holding it must call makeFingerprint(), as fingerprint()
    // would lock again and hang.
    std::lock_guard guard(renderLock_);
    const ImagePlane source = makeSourceImage(frame);
    EncodedFrame result;
    result.sourceSize = {source.width, source.height};
    result.encodedSize = scaledSize(result.sourceSize, configuration.maximumWidth, configuration.maximumHeight);
    try {
        result.jpegData = jpeg_.encode(source, result.encodedSize.width, result.encodedSize.height,
                                       JpegEncoder::quality(configuration.quality));
    } catch (const ImagingError&) {
        throw AgentFrameEncodingError::jpegEncodingFailed();
    }
    if (result.jpegData.empty()) throw AgentFrameEncodingError::jpegEncodingFailed();
    // Taken from the source, not the scaled picture, so it does not depend on the configuration
    // and matches what fingerprint() gives for the same frame.
    result.fingerprint = makeFingerprint(source, result.sourceSize);
    return result;
}

AgentFrameEncoder::Fingerprint AgentFrameEncoder::fingerprint(const PixelBuffer& frame) {
    std::lock_guard guard(renderLock_);
    const ImagePlane source = makeSourceImage(frame);
    return makeFingerprint(source, {source.width, source.height});
}

AgentFrameEncoder::Fingerprint AgentFrameEncoder::makeFingerprint(const ImagePlane& source, PixelSize sourceSize) {
    // A 9 × 8 frame is converted to grey without resampling: area averaging at the same size is
    // the identity.
    ScaledImage thumbnail;
    try {
        thumbnail = grayThumbnail(source, thumbnailWidth, thumbnailHeight);
    } catch (const ImagingError&) {
        throw AgentFrameEncodingError::invalidImageExtent();
    }
    std::uint8_t samples[thumbnailWidth * thumbnailHeight];
    for (int r = 0; r < thumbnailHeight; ++r) {
        for (int c = 0; c < thumbnailWidth; ++c) samples[thumbnailWidth * r + c] = thumbnail.row(r)[c];
    }

    Fingerprint result;
    result.sourceSize = sourceSize;
    for (int r = 0; r < thumbnailHeight; ++r) {
        for (int c = 0; c < thumbnailWidth - 1; ++c) {
            // Equal neighbours leave the bit at 0. Row 0, column 0 sets bit 63; row 2, column 3
            // sets bit 63 − 19 = 44; row 7, column 7 sets bit 0.
            if (samples[thumbnailWidth * r + c] > samples[thumbnailWidth * r + c + 1]) {
                result.perceptualHash |= std::uint64_t{1} << (63 - (8 * r + c));
            }
        }
    }
    std::uint64_t hash = fnvOffsetBasis;
    unsigned sum = 0;
    for (const std::uint8_t sample : samples) {
        // Dropping three bits hides small changes within a step of eight: 96 and 103 both give 12,
        // while 104 gives 13.
        hash ^= static_cast<std::uint64_t>(sample >> 3);
        hash *= fnvPrime;
        sum += sample;
    }
    result.quantizedSampleHash = hash;
    // Adding half of the 72 samples rounds the mean: a sum of 107 gives 1, 108 gives 2. The
    // largest sum, 72 × 255, gives 255 and still fits the byte.
    result.averageLuma = static_cast<std::uint8_t>((sum + 36) / 72);
    return result;
}

}  // namespace tessaray
