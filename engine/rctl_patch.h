#pragma once

// The engine's RTCP feedback to the phone's encoder: a 16-byte companion packet after every
// complete frame and a 32-byte "RCTL" packet every 50 ms while the stream flows, both
// application-defined RTCP packets (type 204) from the local SSRC to the stream's RTCP
// destination. Applying it watches the stream server's receive loop and runs the feedback
// loop beside it.

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "stream_server.h"

namespace tessaray_engine {

std::array<std::uint8_t, 16> companionPacket(std::uint32_t localSsrc, std::uint32_t lastRtpTimestamp);
std::array<std::uint8_t, 32> rctlPacket(std::uint32_t localSsrc, std::uint32_t lastRtpTimestamp,
                                        std::uint32_t lastFramePackets, std::uint32_t packetsReceived);

class RctlPatch final : public ReceiveHooks {
 public:
  static constexpr std::chrono::milliseconds feedbackTickInterval{25};

  // Installs itself as the stream server's receive hooks until destroyed.
  explicit RctlPatch(StreamServer& stream);
  ~RctlPatch() override;
  RctlPatch(const RctlPatch&) = delete;
  RctlPatch& operator=(const RctlPatch&) = delete;

  // The receive loop that replaces the stream server's: marks the transport active and runs
  // the feedback loop beside the receive loop until either ends.
  asio::awaitable<void> receiveLoop();
  asio::awaitable<void> feedbackLoop();
  // One 25 ms tick of the feedback loop (exposed for tests).
  void feedbackTick();

  void packetArrived(std::uint32_t rtpTimestamp) override;
  void frameCompleted() override;

  bool enabled = true;
  std::uint64_t framesReceived() const { return framesReceived_; }
  std::uint64_t packetsReceived() const { return packetsReceived_; }
  std::uint32_t lastFramePackets() const { return lastFramePackets_; }

 private:
  bool canSend() const;

  StreamServer& stream_;
  bool transportActive_ = false;
  std::uint32_t lastRtpTimestamp_ = 0;
  std::uint32_t currentFramePackets_ = 0;
  std::uint32_t lastFramePackets_ = 0;
  std::uint64_t framesReceived_ = 0;
  std::uint64_t packetsReceived_ = 0;
  std::uint64_t eligibleTicks_ = 0;
};

// Applies the patch to the stream server (logs "RCTL enabled (RTCP feedback to the phone's video stream)").
std::unique_ptr<RctlPatch> apply_rctl(StreamServer& stream);

}  // namespace tessaray_engine
