#pragma once

#include <string>
#include <string_view>

namespace tessaray {

// Standard Base64 with padding.
std::string base64Encoded(std::string_view bytes);

}  // namespace tessaray
