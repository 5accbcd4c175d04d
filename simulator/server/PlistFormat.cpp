/*
 * Maps each reply format to its text and back; parsing compares against rawValue, so both
 * directions share one spelling and other text gives nullopt.
 */
#include "PlistFormat.h"

namespace phonesim {

std::string_view rawValue(PlistFormat format) {
  switch (format) {
    case PlistFormat::automatic: return "auto";
    case PlistFormat::xml: return "xml";
    case PlistFormat::binary: return "binary";
  }
  return "auto";
}

std::optional<PlistFormat> plistFormatFromRaw(std::string_view text) {
  for (PlistFormat format : {PlistFormat::automatic, PlistFormat::xml, PlistFormat::binary})
    if (rawValue(format) == text) return format;
  return std::nullopt;
}

}  // namespace phonesim
