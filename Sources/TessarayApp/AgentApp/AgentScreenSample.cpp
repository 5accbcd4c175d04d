/*
 * Reduces a frame to a fingerprint and a small grey thumbnail, and decides from these whether two
 * screens match. Comparison works on the samples alone and needs neither frame. A match has to
 * pass the size, hash, luma and thumbnail tests together.
 */
#include "TessarayApp/AgentApp/AgentScreenSample.h"

#include "Platform/Imaging/GrayThumbnail.h"
#include "Platform/Imaging/ImagingError.h"
#include "TessarayApp/Agent/AgentFrameEncodingError.h"

#include <bit>
#include <cstdlib>

namespace tessaray {

AgentScreenSample AgentScreenSample::of(const PixelBuffer& frame) {
    return of(frame, AgentFrameEncoder::shared().fingerprint(frame));
}

AgentScreenSample AgentScreenSample::of(const PixelBuffer& frame, AgentFrameEncoder::Fingerprint fingerprint) {
    // The fingerprint was made of this frame, so its plane is valid.
    const ImagePlane plane{reinterpret_cast<const std::uint8_t*>(frame.data()), frame.width(), frame.height(),
                           frame.bytesPerRow(), ImagePlane::Layout::bgrx};
    AgentScreenSample sample;
    sample.fingerprint = fingerprint;
    try {
        const ScaledImage thumbnail = grayThumbnail(plane, detailWidth, detailHeight);
        sample.detail.reserve(detailWidth * detailHeight);
        for (int r = 0; r < detailHeight; ++r) {
            const std::uint8_t* row = thumbnail.row(r);
            sample.detail.insert(sample.detail.end(), row, row + detailWidth);
        }
    } catch (const ImagingError&) {
        // Translated so that callers have one error type to handle, the one the header names.
        throw AgentFrameEncodingError::invalidImageExtent();
    }
    return sample;
}

namespace AgentScreenComparison {

int changedDetailSamples(const AgentScreenSample& a, const AgentScreenSample& b) {
    // Thumbnails of unequal size count as wholly changed: 2048 samples against none give 2048,
    // beyond both tolerances, where the loop below would read out of range.
    if (a.detail.size() != b.detail.size()) return static_cast<int>(std::max(a.detail.size(), b.detail.size()));
    int changed = 0;
    // The bytes are promoted to int before the subtraction, so 10 against 40 differs by 30 and
    // counts; a difference of exactly 24 does not.
    for (std::size_t i = 0; i < a.detail.size(); ++i) changed += std::abs(a.detail[i] - b.detail[i]) > detailNoise;
    return changed;
}

bool same(const AgentScreenSample& a, const AgentScreenSample& b, const Tolerance& tolerance) {
    const auto& x = a.fingerprint;
    const auto& y = b.fingerprint;
    return x.sourceSize == y.sourceSize && std::popcount(x.perceptualHash ^ y.perceptualHash) <= tolerance.perceptualHashBits &&
           std::abs(x.averageLuma - y.averageLuma) <= tolerance.averageLuma &&
           changedDetailSamples(a, b) <= tolerance.changedDetailSamples;
}

}  // namespace AgentScreenComparison

}  // namespace tessaray
