/*
 * Formats numbers with std::to_chars, which ignores the locale, in small stack buffers.
 */
#include "Support/NumberText.h"

#include <charconv>
#include <cmath>

namespace tessaray {

std::string wholeFigure(double value) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // 2^63 is out but -2^63 is in; that longest figure takes 20 characters, so the buffer
    // suffices.
    if (!std::isfinite(value) || value >= limit || value < -limit) value = 0;
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0);
    return std::string(buffer, result.ptr);
}

std::string decimalText(std::int64_t value) {
    char digits[24];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace tessaray
