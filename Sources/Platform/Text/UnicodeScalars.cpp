/*
 * Decodes and encodes single code points with ICU's UTF-8 macros and looks up their properties in
 * ICU's character data. The functions share no state. They differ on bad input: decoding one
 * scalar gives nothing, while decoding a whole text puts in U+FFFD and goes on.
 */
#include "UnicodeScalars.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>

namespace tessaray {

std::optional<char32_t> UnicodeScalars::first(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // A scalar is at most four bytes; looking further is never needed.
    const auto length = static_cast<std::int32_t>(text.size() < 4 ? text.size() : 4);
    std::int32_t index = 0;
    UChar32 scalar;
    U8_NEXT(bytes, index, length, scalar);
    if (scalar < 0) return std::nullopt;
    return static_cast<char32_t>(scalar);
}

std::string UnicodeScalars::utf8(char32_t scalar) {
    // U8_APPEND_UNSAFE does not check its input, so surrogates and too large values must be
    // replaced first.
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = U'\uFFFD';
    std::uint8_t bytes[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(scalar));
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

std::u32string UnicodeScalars::all(std::string_view text) {
    std::u32string scalars;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size() < INT32_MAX ? text.size() : INT32_MAX);
    for (std::int32_t index = 0; index < length;) {
        const std::int32_t start = index;
        UChar32 scalar;
        U8_NEXT(bytes, index, length, scalar);
        if (scalar < 0) {
            scalars.push_back(U'\uFFFD');
            // U8_NEXT may have passed several bytes, so reading resumes one byte after the start:
            // E2 82 41 gives U+FFFD twice, then "A".
            index = start + 1;
        } else {
            scalars.push_back(static_cast<char32_t>(scalar));
        }
    }
    return scalars;
}

bool UnicodeScalars::isControlOrFormat(char32_t scalar) {
    // Tested before the cast, which could turn a large value negative.
    if (scalar > 0x10FFFF) return false;
    const auto category = u_charType(static_cast<UChar32>(scalar));
    return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

std::string UnicodeScalars::name(char32_t scalar) {
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return {};
    // The longest name in Unicode is 88 characters.
    char buffer[128];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = u_charName(static_cast<UChar32>(scalar), U_UNICODE_CHAR_NAME, buffer, sizeof buffer, &status);
    // ICU returns the full length even when the name does not fit, and a name that exactly fills
    // the buffer raises only a warning, hence the length test. Zero means no name, as for control
    // characters.
    if (U_FAILURE(status) || length <= 0 || length >= static_cast<std::int32_t>(sizeof buffer)) return {};
    return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace tessaray
