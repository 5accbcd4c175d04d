#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Json.h"

namespace phonesim {

// The external capture devices the simulator offers the desktop: the phone's screen as a muxed
// device, and cameras (video only) to stand beside it.
struct CaptureDeviceEntry {
  std::string uniqueID;
  std::string localizedName;
  bool muxed = false;  // muxed devices carry video and muxed media; cameras video only

  Json toJson() const;
  friend bool operator==(const CaptureDeviceEntry&, const CaptureDeviceEntry&) = default;
};

class CaptureDeviceList {
 public:
  static constexpr std::string_view defaultSpec = "muxed";
  static constexpr std::size_t maxEntries = 8;

  // SPEC: kinds `muxed` or `video` separated by commas, in discovery order; empty for none.
  // The n-th muxed entry is the phone's screen (the phone's udid and name, " 2" and so on
  // appended after the first), the n-th video entry "Simulator Camera" ("Simulator Camera 2",
  // ...), so an entry keeps its identity when the kinds around it change.
  static std::optional<CaptureDeviceList> parse(std::string_view spec, const std::string& udid,
                                                const std::string& name);

  const std::vector<CaptureDeviceEntry>& entries() const { return entries_; }
  const CaptureDeviceEntry* find(const std::string& uniqueID) const;

 private:
  std::vector<CaptureDeviceEntry> entries_;
};

}  // namespace phonesim
