/*
 * Builds two kinds of RTCP packet and sends them while a stream is received. The hooks
 * packetArrived and frameCompleted keep the counters and the last timestamp, and frameCompleted
 * also sends the companion packet. receiveLoop runs the server's loop beside feedbackLoop, whose
 * timer calls feedbackTick to send the RCTL packet from the same counters. These have no lock, so
 * hooks and ticks must not run at the same time.
 */
#include "rctl_patch.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "byte_order.h"
#include "engine_log.h"

namespace tessaray_engine {

using asio::awaitable;

namespace {

}  // namespace

std::array<std::uint8_t, 16> companionPacket(std::uint32_t localSsrc, std::uint32_t lastRtpTimestamp) {
  std::array<std::uint8_t, 16> packet{};
  packet[0] = 0x80;
  packet[1] = 204;
  // RTCP counts length in 32-bit words less one: 16 / 4 - 1 = 3, and 7 for the 32-byte packet
  // below.
  packet[3] = 3;
  putBigEndianWord(packet, 4, localSsrc);
  putBigEndianWord(packet, 8, 5);
  putBigEndianWord(packet, 12, lastRtpTimestamp);
  return packet;
}

std::array<std::uint8_t, 32> rctlPacket(std::uint32_t localSsrc, std::uint32_t lastRtpTimestamp,
                                        std::uint32_t lastFramePackets, std::uint32_t packetsReceived) {
  std::array<std::uint8_t, 32> packet{};
  packet[0] = 0x80;
  packet[1] = 204;
  packet[3] = 7;
  putBigEndianWord(packet, 4, localSsrc);
  packet[8] = 'R';
  packet[9] = 'C';
  packet[10] = 'T';
  packet[11] = 'L';
  putBigEndianWord(packet, 12, 0x85000004u);
  // Bits 8 to 23 of the timestamp go in the upper half: 0x12345678 gives 0x34560000.
  putBigEndianWord(packet, 16, ((lastRtpTimestamp >> 8) & 0xFFFFu) << 16);
  putBigEndianWord(packet, 20, lastFramePackets);
  putBigEndianWord(packet, 24, ((lastRtpTimestamp / 24) % 65536) << 16);
  // The packet count wraps to 16 bits: after 65537 packets the upper half holds 1.
  putBigEndianWord(packet, 28, ((packetsReceived % 65536) << 16) | 60001u);
  return packet;
}

RctlPatch::RctlPatch(StreamServer& stream) : stream_(stream) { stream_.setReceiveHooks(this); }

// The server is held by reference and must outlive the patch; clearing the hooks keeps it from
// calling a destroyed object.
RctlPatch::~RctlPatch() { stream_.setReceiveHooks(nullptr); }

awaitable<void> RctlPatch::receiveLoop() {
  using namespace asio::experimental::awaitable_operators;
  // Read once at the start: without a transport at this point, ticks send nothing until
  // receiveLoop runs again.
  transportActive_ = stream_.mediaTransport() != nullptr;
  co_await (stream_.receiveLoop() || feedbackLoop());
}

awaitable<void> RctlPatch::feedbackLoop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(feedbackTickInterval);
    co_await timer.async_wait(asio::use_awaitable);
    feedbackTick();
  }
}

bool RctlPatch::canSend() const {
  return enabled && stream_.rtcpDestination() && stream_.localSsrc() != 0 && stream_.mediaTransport() != nullptr;
}

void RctlPatch::feedbackTick() {
  if (!transportActive_ || !canSend() || packetsReceived_ == 0) return;
  // Of the ticks that get this far, the first, third, fifth and so on send, which makes 50 ms out
  // of 25 ms ticks. Ticks turned away above do not advance the count.
  if (eligibleTicks_++ % 2 != 0) return;
  const std::array<std::uint8_t, 32> packet =
      rctlPacket(stream_.localSsrc(), lastRtpTimestamp_, lastFramePackets_, static_cast<std::uint32_t>(packetsReceived_));
  stream_.mediaTransport()->trySend(asio::buffer(packet), *stream_.rtcpDestination());
}

void RctlPatch::packetArrived(std::uint32_t rtpTimestamp) {
  ++packetsReceived_;
  lastRtpTimestamp_ = rtpTimestamp;
  ++currentFramePackets_;
}

void RctlPatch::frameCompleted() {
  ++framesReceived_;
  // Kept before the reset, because RCTL packets report the last complete frame, not the one still
  // arriving.
  lastFramePackets_ = currentFramePackets_;
  currentFramePackets_ = 0;
  if (!canSend()) return;
  const std::array<std::uint8_t, 16> packet = companionPacket(stream_.localSsrc(), lastRtpTimestamp_);
  stream_.mediaTransport()->trySend(asio::buffer(packet), *stream_.rtcpDestination());
}

std::unique_ptr<RctlPatch> apply_rctl(StreamServer& stream) {
  auto patch = std::make_unique<RctlPatch>(stream);
  engine_log::info("RCTL enabled (RTCP feedback to the phone's video stream)");
  return patch;
}

}  // namespace tessaray_engine
