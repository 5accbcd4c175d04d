#pragma once

#include <optional>
#include <string_view>

namespace phonesim {

// The form of usbmuxd replies: that of the request (automatic), or always one form.
enum class PlistFormat { automatic, xml, binary };

std::string_view rawValue(PlistFormat format);  // "auto", "xml", "binary"
std::optional<PlistFormat> plistFormatFromRaw(std::string_view text);

}  // namespace phonesim
