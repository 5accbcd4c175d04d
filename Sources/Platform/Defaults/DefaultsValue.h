#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tessaray {

// One stored user default. The kind is kept exactly as it was stored: an integer 1, a floating
// 1.0, a boolean true and a string "1" are four different values.
using DefaultsData = std::vector<std::uint8_t>;
using DefaultsValue = std::variant<std::int64_t, double, bool, std::string, DefaultsData>;

}  // namespace tessaray
