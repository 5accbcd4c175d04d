#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

namespace UnicodeScalars {

// The first scalar of UTF-8 text; nothing for empty text or an invalid first sequence.
std::optional<char32_t> first(std::string_view text);
// The UTF-8 bytes of a scalar; U+FFFD's for a surrogate or a value beyond U+10FFFF.
std::string utf8(char32_t scalar);
// Every scalar of UTF-8 text; each byte of an ill-formed sequence reads as U+FFFD.
std::u32string all(std::string_view text);
// General category Cc (control) or Cf (format).
bool isControlOrFormat(char32_t scalar);
// The scalar's Unicode name ("LATIN SMALL LETTER A"); empty when it has none.
std::string name(char32_t scalar);

}  // namespace UnicodeScalars
}  // namespace tessaray
