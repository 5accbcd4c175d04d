/*
 * Formats numbers through std::to_chars, which ignores the locale, so the decimal separator is a
 * point on every machine.
 */
#include "TessarayApp/Agent/AgentNumberText.h"

#include <charconv>

namespace tessaray::AgentNumberText {

std::string fixed(double value, int precision) {
    char buffer[512];  // room for any finite double in fixed notation with the few decimals used
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, precision);
    if (result.ec != std::errc()) return {};
    return std::string(buffer, result.ptr);
}

std::string signedFixed(double value, int precision) {
    std::string text = fixed(value, precision);
    // The empty test keeps front() off an empty string; 0.25 with two decimals gives +0.25, while
    // -0.0 stays -0.00.
    if (text.empty() || text.front() != '-') text.insert(text.begin(), '+');
    return text;
}

std::string integer(std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters; to_chars adds no terminator,
    // hence the pointer range below.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

}  // namespace tessaray::AgentNumberText
