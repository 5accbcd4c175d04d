#pragma once

#include <cstdint>
#include <string>

namespace tessaray {

// printf's "%.0f" in the C locale (59.6 gives "60", 0.5 gives "0"). A figure that is not finite
// or lies outside the signed 64-bit range (a broken rate or window) shows as 0 rather than as
// "nan" or hundreds of digits.
std::string wholeFigure(double value);

// `value` in decimal digits, with a "-" when negative.
std::string decimalText(std::int64_t value);

}  // namespace tessaray
