#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaray {

// What a capture device delivers. A phone's screen is offered as a muxed device (picture and
// sound together); cameras are video devices.
enum class CaptureMediaType { video, muxed };
std::string_view rawValue(CaptureMediaType type);
std::optional<CaptureMediaType> captureMediaTypeFromRaw(std::string_view raw);

// One external capture device as discovery lists it.
struct CaptureDevice {
    std::string uniqueID;
    std::string localizedName;
    std::vector<CaptureMediaType> mediaTypes;

    bool hasMediaType(CaptureMediaType type) const;
    friend bool operator==(const CaptureDevice&, const CaptureDevice&) = default;
};

}  // namespace tessaray
