#pragma once

// HEVC NAL unit types (H.265 table 7-1) and the tests the receive loop makes on them.

#include <cstdint>
#include <span>

namespace tessaray_engine::device_services::hevc {

inline constexpr int vpsType = 32;
inline constexpr int spsType = 33;
inline constexpr int ppsType = 34;

// The type in the first byte of a NAL unit header: bits 1 to 6.
inline int nalType(std::span<const std::uint8_t> nal) { return nal.empty() ? -1 : (nal[0] >> 1) & 0x3F; }

inline bool isParameterSet(int type) { return type == vpsType || type == spsType || type == ppsType; }

// An intra random access point (BLA, IDR or CRA): decodable without earlier pictures.
inline bool isKeyPicture(int type) { return type >= 16 && type <= 21; }

// A coded slice segment: the trailing, leading and sub-layer types 0 to 9 and the key types.
inline bool isSlice(int type) { return (type >= 0 && type <= 9) || isKeyPicture(type); }

}  // namespace tessaray_engine::device_services::hevc
