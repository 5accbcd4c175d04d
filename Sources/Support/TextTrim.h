#pragma once

#include <string>
#include <string_view>

namespace tessaray {

// `text` without the white space and line breaks (Unicode White_Space) at either end.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// `text` without the ASCII spaces, tabs, carriage returns and line feeds at either end (the
// white space around protocol fields such as HTTP header values).
std::string_view trimASCIIWhitespace(std::string_view text);

// `text` with the ASCII capitals A to Z lower-cased; every other byte unchanged.
std::string asciiLowercased(std::string_view text);

}  // namespace tessaray
