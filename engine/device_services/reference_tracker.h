#pragma once

// Whether the decoder still holds the pictures a slice refers to. The stream is sent without
// long-term references, so the rule is simple: after a key unit every later unit finds its
// references, until a unit is dropped or the sequence parameters change; from then on units
// that are not key units lack references until the next key unit is decoded.

#include <cstdint>
#include <span>
#include <vector>

namespace tessaray_engine::device_services {

class ReferenceTracker {
 public:
  // A new sequence parameter set (other bytes than the last one) starts a new sequence.
  void feedSps(std::span<const std::uint8_t> sps);
  // True when the unit whose first slice this is can be decoded.
  bool checkSlice(std::span<const std::uint8_t> slice) const;
  // The unit went to the decoder.
  void commit(bool keyUnit);
  // A unit was not decoded: later units may refer to it.
  void noteDropped();
  // A new decoder holds nothing yet.
  void reset();

 private:
  std::vector<std::uint8_t> sps_;
  bool missing_ = true;
};

}  // namespace tessaray_engine::device_services
