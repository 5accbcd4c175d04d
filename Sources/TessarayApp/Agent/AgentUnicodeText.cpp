/*
 * Lower-cases, filters and checks UTF-8 text, using ICU for the first two and a plain byte scan
 * for the last.
 */
#include "TessarayApp/Agent/AgentUnicodeText.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tessaray::AgentUnicodeText {

std::string lowercased(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result the same on every machine; under Turkish rules "I" would
    // become a dotless "ı".
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

// Copies the original bytes of the scalars it keeps: "App Store 2" becomes "AppStore2". Keeping
// marks preserves combining accents.
std::string alphanumericScalars(std::string_view text) {
    std::string out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t offset = 0;
    while (offset < length) {
        const int32_t start = offset;
        UChar32 scalar = 0;
        // Moves `offset` past the sequence, well-formed or not, so the loop always advances.
        U8_NEXT(bytes, offset, length, scalar);
        if (scalar < 0) continue;  // an ill-formed sequence is neither letter nor digit
        if ((U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0)
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    }
    return out;
}

bool containsControlCharacter(std::string_view text, std::string_view allowed) {
    // In UTF-8 a byte below 0x20 is always the scalar itself, never part of a longer sequence.
    for (const char byte : text) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
        // control characters.
        if (static_cast<unsigned char>(byte) < 0x20 && allowed.find(byte) == std::string_view::npos) return true;
    }
    return false;
}

}  // namespace tessaray::AgentUnicodeText
