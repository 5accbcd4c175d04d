/*
 * Turns a comma-separated spec into a list of entries and works out which detach and attach events
 * lead from one such list to another. Entries are compared by position, so both order and
 * duplicates count.
 */
#include "DeviceList.h"

namespace phonesim {
namespace {

// Keeps empty parts and returns at least one, so words[0] in parse exists even for an empty item:
// "usb," splits into "usb" and "", and the second makes parse refuse the whole spec.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

std::optional<DeviceList> DeviceList::parse(std::string_view spec) {
  DeviceList list;
  if (spec.empty()) return list;
  for (std::string_view item : split(spec, ',')) {
    auto words = split(item, ':');
    Entry entry;
    if (words[0] == "usb") {
      entry.network = false;
    } else if (words[0] == "network") {
      entry.network = true;
    } else {
      return std::nullopt;
    }
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i] == "int") {
        entry.integerConnectionType = true;
      } else if (words[i] == "noserial") {
        entry.hasSerialNumber = false;
      } else {
        return std::nullopt;
      }
    }
    if (list.entries_.size() == maxEntries) return std::nullopt;
    list.entries_.push_back(entry);
  }
  return list;
}

// From "usb,network" to "network", position 1 differs and position 2 is gone: detach 1, detach 2,
// then attach 1 as a network entry.
std::vector<DeviceList::Change> DeviceList::changes(const DeviceList& before, const DeviceList& after) {
  const auto& old = before.entries_;
  const auto& now = after.entries_;
  std::vector<Change> out;
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (i >= now.size() || now[i] != old[i]) out.push_back(Change{i + 1, std::nullopt});
  }
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (i >= old.size() || now[i] != old[i]) out.push_back(Change{i + 1, now[i]});
  }
  return out;
}

}  // namespace phonesim
