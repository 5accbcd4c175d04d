#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaray {

// Text helpers of the provider code.
namespace ProviderText {

// `bytes` as UTF-8 with every ill-formed sequence (a stray byte, or a character cut off at the
// end) replaced by one U+FFFD per maximal invalid subpart.
std::string decodingUTF8(std::string_view bytes);

// Trimmed of white space and newlines (Unicode White_Space) at both ends.
std::string trimmed(std::string_view text);

bool containsLineBreak(std::string_view text);

}  // namespace ProviderText
}  // namespace tessaray
