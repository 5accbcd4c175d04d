#pragma once

// The engine's end of the phone's display stream: the display service, the local media
// receiver, and what the start answer said about the stream (its SSRCs and where RTCP goes).
// The frame size and the count of frames handed on stay 0 until the engine decodes video.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "device_services.h"

namespace tessaray_engine {

// An RTCP picture-loss indication (RFC 4585, payload-specific feedback, format 1): asks the
// sender of media for a new key frame.
std::array<std::uint8_t, 12> pictureLossPacket(std::uint32_t senderSsrc, std::uint32_t mediaSsrc);

class StreamServer {
 public:
  StreamServer() = default;
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Connects the display service, opens the media receiver and starts the stream towards it
  // with a fresh session identifier. Keeps the answer's "connection" → "streamConfig": its
  // "RemoteSSRC" becomes the local SSRC, its "LocalSSRC" the remote one, and with a
  // "SourcePort" other than 0 RTCP goes to the sender address at that port. Answers that
  // configuration (an empty object when the answer has none).
  asio::awaitable<nlohmann::json> start(device_services::Tunnel& tunnel);

  // Asks the phone for a new key frame; nothing without an RTCP destination. Failures are
  // ignored: the next request may get through.
  asio::awaitable<void> requestPictureLoss();

  // Closes the media receiver and the display service; failures are ignored.
  asio::awaitable<void> close();

  int frameWidth() const { return 0; }
  int frameHeight() const { return 0; }
  std::uint64_t framesEmitted() const { return 0; }

  std::uint32_t localSsrc() const { return localSsrc_; }
  std::uint32_t remoteSsrc() const { return remoteSsrc_; }
  const std::optional<asio::ip::udp::endpoint>& rtcpDestination() const { return rtcpDestination_; }

  // An integer member of the configuration, 0 when it is absent or not an integer.
  static long long configInteger(const nlohmann::json& config, std::string_view key);

 private:
  std::unique_ptr<device_services::DisplayService> display_;
  std::unique_ptr<device_services::MediaTransport> transport_;
  std::uint32_t localSsrc_ = 0;
  std::uint32_t remoteSsrc_ = 0;
  std::optional<asio::ip::udp::endpoint> rtcpDestination_;
};

}  // namespace tessaray_engine
