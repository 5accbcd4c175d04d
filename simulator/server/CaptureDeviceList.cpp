/*
 * Turns a comma-separated list of kinds into the capture devices to offer and writes each one out
 * as JSON. parse reads the text in one pass and returns either the whole list or nothing, so a bad
 * item never leaves a partial list; find then looks an entry up by uniqueID.
 */
#include "CaptureDeviceList.h"

namespace phonesim {

Json CaptureDeviceEntry::toJson() const {
  Json mediaTypes = muxed ? Json::array({"video", "muxed"}) : Json::array({"video"});
  return Json{{"uniqueID", uniqueID}, {"localizedName", localizedName}, {"mediaTypes", mediaTypes}};
}

// With udid U and name N, "muxed,video,muxed" gives the IDs U, simulator-camera-1 and U-2, named
// N, Simulator Camera and N 2.
std::optional<CaptureDeviceList> CaptureDeviceList::parse(std::string_view spec,
                                                          const std::string& udid,
                                                          const std::string& name) {
  CaptureDeviceList list;
  int muxedCount = 0;
  int videoCount = 0;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const std::string_view kind = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    // Checked before the next item is looked at, so eight entries pass and a ninth item fails the
    // whole spec.
    if (list.entries_.size() == maxEntries) return std::nullopt;
    CaptureDeviceEntry entry;
    // Every entry after the first of its kind carries its ordinal.
    auto ordinal = [](int n, std::string_view separator) {
      std::string text;
      if (n > 1) text.append(separator).append(std::to_string(n));
      return text;
    };
    if (kind == "muxed") {
      ++muxedCount;
      entry.uniqueID = udid;
      entry.uniqueID.append(ordinal(muxedCount, "-"));
      entry.localizedName = name;
      entry.localizedName.append(ordinal(muxedCount, " "));
      entry.muxed = true;
    } else if (kind == "video") {
      ++videoCount;
      entry.uniqueID = "simulator-camera-";
      entry.uniqueID.append(std::to_string(videoCount));
      entry.localizedName = "Simulator Camera";
      entry.localizedName.append(ordinal(videoCount, " "));
    } else {
      return std::nullopt;
    }
    list.entries_.push_back(std::move(entry));
    // After "muxed," spec is empty, which would end the loop as if the list were complete.
    if (comma != std::string_view::npos && spec.empty()) return std::nullopt;  // trailing comma
  }
  return list;
}

const CaptureDeviceEntry* CaptureDeviceList::find(const std::string& uniqueID) const {
  for (const auto& entry : entries_)
    if (entry.uniqueID == uniqueID) return &entry;
  return nullptr;
}

}  // namespace phonesim
