#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// The live stream's frames come as the capture gives them, at no fixed rate, and a raw H.264
// stream can only state a fixed one: x264 always writes the rate it was opened with into the
// sequence parameter set, and a player that saves the stream (ffmpeg -c copy) plays it at that
// rate, too fast or too slow. So the stream states none.
namespace H264StreamTiming {

// The sequence parameter set NAL unit (its header byte first, emulation prevention bytes in
// place) with its VUI timing information taken out: the same unit when it has none, none when it
// is no sequence parameter set this can read.
std::optional<std::string> withoutTimingInfo(std::string_view sequenceParameterSet);

}  // namespace H264StreamTiming
}  // namespace tessaray
