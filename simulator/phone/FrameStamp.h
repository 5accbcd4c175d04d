#pragma once

#include <cstdint>

namespace phonesim {

// What a rendered frame carries in its bottom-left corner as black and white blocks.
struct FrameStamp {
  std::uint64_t frameNumber = 0;
  std::uint64_t stampNs = 0;
  friend bool operator==(const FrameStamp&, const FrameStamp&) = default;
};

}  // namespace phonesim
