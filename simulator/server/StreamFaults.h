#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "Json.h"
#include "RtpPacketiser.h"

namespace phonesim {

// The display stream's faults, set through the control socket (I/O thread) and consumed by the
// streams' encoder threads; every member locks.
class StreamFaults {
 public:
  enum class ShortKind { none, header, csrc, extension };
  // What happens to one RTP packet.
  struct PacketFate {
    bool drop = false;
    bool reorder = false;  // sent after the packet that follows it
    ShortKind shortBefore = ShortKind::none;  // a datagram cut short goes out before it
  };

  // Whether the control "fault" request names one of these faults.
  static bool handles(const Json& request);
  // Throws ControlError for a bad argument; nothing changes then.
  void apply(const Json& request);
  void clear();
  Json describe() const;

  PacketFate nextPacket();
  RtpHeaderExtras headerExtras() const;
  bool stalled(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
  std::optional<std::pair<int, int>> screenSize() const;
  // Consumes one ignored picture-loss request when the fault holds.
  bool takeIgnoredPictureLoss();

 private:
  mutable std::mutex mutex_;
  std::uint64_t dropAfter_ = 0;  // packets to let through before dropping
  std::uint64_t drops_ = 0;
  std::uint64_t reorders_ = 0;
  std::uint64_t shorts_ = 0;
  ShortKind shortKind_ = ShortKind::header;
  RtpHeaderExtras extras_;
  std::optional<std::chrono::steady_clock::time_point> stallUntil_;
  std::optional<std::pair<int, int>> size_;
  std::optional<std::optional<std::uint64_t>> ignorePictureLoss_;  // remaining, or until cleared
};

}  // namespace phonesim
