#pragma once

// What a property list from outside may be before libplist reads it. libplist 2.2 recurses once
// per level while it parses and again while it frees (binary lists about 100 000 levels deep
// overflow the stack while parsed, XML ones about 300 000 deep when freed), and builds a binary
// list's object anew for every reference to it. So bytes that nest deeper than plistMaxDepth or
// would build more than plistMaxObjects objects are refused first.

#include <cstddef>
#include <string_view>

namespace tessaray_engine::device_services {

inline constexpr int plistMaxDepth = 32;
inline constexpr std::size_t plistMaxObjects = std::size_t{1} << 20;

// True when the bytes (binary when they start "bplist00", else XML, as libplist decides) stay
// within both bounds. A binary list that is not laid out as one is refused too.
bool plistWithinBounds(std::string_view bytes);

}  // namespace tessaray_engine::device_services
