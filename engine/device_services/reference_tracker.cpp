/*
 * Keeps one flag, set by changed sequence parameters, a dropped unit or a reset and cleared only
 * when a key unit is committed; while it is set, checkSlice() lets only key pictures through.
 */
#include "reference_tracker.h"

#include <algorithm>

#include "hevc_nal.h"

namespace tessaray_engine::device_services {

void ReferenceTracker::feedSps(std::span<const std::uint8_t> sps) {
  if (std::equal(sps.begin(), sps.end(), sps_.begin(), sps_.end())) return;
  if (!sps_.empty()) missing_ = true;
  sps_.assign(sps.begin(), sps.end());
}

bool ReferenceTracker::checkSlice(std::span<const std::uint8_t> slice) const {
  return hevc::isKeyPicture(hevc::nalType(slice)) || !missing_;
}

void ReferenceTracker::commit(bool keyUnit) {
  if (keyUnit) missing_ = false;
}

void ReferenceTracker::noteDropped() { missing_ = true; }

void ReferenceTracker::reset() { missing_ = true; }

}  // namespace tessaray_engine::device_services
