#pragma once

#include "Platform/Media/PixelBuffer.h"
#include "TessarayApp/Agent/AgentFrameEncoder.h"

#include <cstdint>
#include <vector>

namespace tessaray {

// What the executor compares of two screens: the observation's fingerprint and a finer grey
// thumbnail. The 9 × 8 fingerprint alone misses a list that moved by one row (1 bit and 0 luma
// apart on a full-size Settings list), which would send a planned tap onto the neighbouring row.
struct AgentScreenSample {
    static constexpr int detailWidth = 32;
    static constexpr int detailHeight = 64;

    AgentFrameEncoder::Fingerprint fingerprint;
    // detailWidth × detailHeight luma samples, top row first.
    std::vector<std::uint8_t> detail;

    // Both of `frame`, through the shared encoder. Throws AgentFrameEncodingError.
    static AgentScreenSample of(const PixelBuffer& frame);
    // The thumbnail of `frame`, beside a fingerprint made already. Throws AgentFrameEncodingError.
    static AgentScreenSample of(const PixelBuffer& frame, AgentFrameEncoder::Fingerprint fingerprint);

    friend bool operator==(const AgentScreenSample&, const AgentScreenSample&) = default;
};

// Whether two screens count as the same, with two sets of tolerances.
namespace AgentScreenComparison {

struct Tolerance {
    int perceptualHashBits;
    int averageLuma;
    // Thumbnail samples that may differ by more than `detailNoise` grey levels.
    int changedDetailSamples;
};

// Set from the simulator's full-size screens: the frame stamp alone changes 3 thumbnail samples, a
// volume indicator 14, 41 typed characters 39 and a one-row scroll of the Settings list 101.
constexpr int detailNoise = 24;
// Before acting, against the screen the model saw: an indicator over the screen moves nothing the
// model may tap; typed text or a scroll does.
constexpr Tolerance staleScreen{5, 6, 24};
// While settling, between consecutive samples: only the frame stamp's flicker is stillness.
constexpr Tolerance settle{3, 3, 8};

// Thumbnail samples of `a` and `b` more than `detailNoise` apart; all of them for thumbnails of
// different sizes.
int changedDetailSamples(const AgentScreenSample& a, const AgentScreenSample& b);
bool same(const AgentScreenSample& a, const AgentScreenSample& b, const Tolerance& tolerance);

}  // namespace AgentScreenComparison

}  // namespace tessaray
