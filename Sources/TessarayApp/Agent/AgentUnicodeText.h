#pragma once

#include <string>
#include <string_view>

namespace tessaray {

// The Unicode rules of the agent's texts beyond trimming and character counting.
namespace AgentUnicodeText {

// The Unicode default lower-case mapping of the whole text (not locale-tailored).
std::string lowercased(std::string_view text);
// Only the letters, marks and digits (general categories L, M and N) of the text.
std::string alphanumericScalars(std::string_view text);
// A scalar below U+0020 other than those `allowed` (given as bytes, e.g. "\t\n").
bool containsControlCharacter(std::string_view text, std::string_view allowed);

}  // namespace AgentUnicodeText
}  // namespace tessaray
