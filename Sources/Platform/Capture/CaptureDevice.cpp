/*
 * Converts capture media types to and from their text names and looks a type up in a device's
 * list. Matching is exact and case-sensitive, and text that names neither type gives none.
 */
#include "Platform/Capture/CaptureDevice.h"

#include <algorithm>

namespace tessaray {

std::string_view rawValue(CaptureMediaType type) {
    switch (type) {
    case CaptureMediaType::video: return "video";
    case CaptureMediaType::muxed: return "muxed";
    }
    return "";
}

std::optional<CaptureMediaType> captureMediaTypeFromRaw(std::string_view raw) {
    if (raw == "video") return CaptureMediaType::video;
    if (raw == "muxed") return CaptureMediaType::muxed;
    return std::nullopt;
}

bool CaptureDevice::hasMediaType(CaptureMediaType type) const {
    return std::find(mediaTypes.begin(), mediaTypes.end(), type) != mediaTypes.end();
}

}  // namespace tessaray
