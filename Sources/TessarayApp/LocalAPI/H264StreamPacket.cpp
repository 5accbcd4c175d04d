#include "H264StreamPacket.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace tessaray::H264StreamPacket {
namespace {

constexpr std::string_view startCode("\0\0\0\1", 4);

}  // namespace

std::optional<std::string> make(const H264CompressedSample& sample) {
    // A sample without data is no frame, whatever parameter sets it carries.
    if (sample.data.empty()) return std::nullopt;
    const bool keyFrame = !sample.notSync;
    std::size_t size = 0;
    if (keyFrame)
        for (const auto& set : sample.parameterSets) size += startCode.size() + set.size();
    // The units that the walk takes, as (offset, length).
    std::vector<std::pair<std::size_t, std::size_t>> units;
    const std::string& data = sample.data;
    std::size_t offset = 0;
    while (data.size() - offset >= 4) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[offset + i])); };
        const std::size_t length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
        if (length == 0 || length > data.size() - offset - 4) break;
        units.emplace_back(offset + 4, length);
        size += startCode.size() + length;
        offset += 4 + length;
    }
    // Parameter sets alone are no frame: kept as the latest key frame, they would show nothing.
    if (units.empty()) return std::nullopt;
    std::string packet;
    packet.reserve(1 + size);
    packet.push_back(keyFrame ? 1 : 0);
    if (keyFrame)
        for (const auto& set : sample.parameterSets) {
            packet += startCode;
            packet += set;
        }
    for (const auto& [from, length] : units) {
        packet += startCode;
        packet.append(data, from, length);
    }
    return packet;
}

bool isKeyFrame(std::string_view packet) { return !packet.empty() && packet[0] == 1; }

}  // namespace tessaray::H264StreamPacket
