#pragma once

#include "Platform/Media/H264Compressor.h"

#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// The H.264 stream packet of the live stream: one byte, 1 for a key frame and 0 otherwise, then
// the frame as an Annex-B byte stream (00 00 00 01 before each unit), the parameter sets first on
// a key frame.
namespace H264StreamPacket {

// A sample is a key frame unless it is marked not-sync. Its data is walked as 4-byte big-endian
// lengths, each followed by its unit; the walk stops at a length of 0 or one that runs past the
// data. None for a sample without data, and when the walk found no unit: a packet is never empty.
std::optional<std::string> make(const H264CompressedSample& sample);

bool isKeyFrame(std::string_view packet);

}  // namespace H264StreamPacket
}  // namespace tessaray
