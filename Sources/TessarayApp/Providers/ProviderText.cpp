/*
 * Repairs and tidies text that comes as raw bytes. The decoder walks the input once, copies
 * well-formed UTF-8 unchanged and puts a replacement character where a sequence breaks; the other
 * helpers trim the ends and look for CR or LF.
 */
#include "ProviderText.h"

#include "Support/TextTrim.h"

namespace tessaray::ProviderText {

std::string decodingUTF8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (Unicode's table of well-formed UTF-8).
        std::size_t length = 0;
        // The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and
        // values above U+10FFFF (F4).
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        // Counts how many bytes fit the announced length. For E2 82 41 the lead announces 3, 82
        // fits and 41 does not, so valid ends at 2: one replacement is written, i moves by 2 and
        // the 41 is read next as "A".
        std::size_t valid = 1;
        while (valid < length && i + valid < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + valid]);
            const unsigned char min = valid == 1 ? low : 0x80;
            const unsigned char max = valid == 1 ? high : 0xBF;
            if (next < min || next > max) break;
            ++valid;
        }
        if (valid == length)
            out.append(bytes.substr(i, length));
        else
            out += replacement;
        i += valid;
    }
    return out;
}

std::string trimmed(std::string_view text) { return std::string(trimWhitespaceAndNewlines(text)); }

bool containsLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace ProviderText
