#include "stream_server.h"

#include <limits>
#include <string>

#include "engine_log.h"

namespace tessaray_engine {

using asio::awaitable;
using nlohmann::json;

namespace {

void putWord(std::array<std::uint8_t, 12>& packet, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) packet[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::uint32_t ssrcOf(const json& config, std::string_view key) {
  const long long value = StreamServer::configInteger(config, key);
  return value >= 0 && value <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(value) : 0;
}

}  // namespace

std::array<std::uint8_t, 12> pictureLossPacket(std::uint32_t senderSsrc, std::uint32_t mediaSsrc) {
  std::array<std::uint8_t, 12> packet{};
  packet[0] = 0x81;  // version 2, no padding, feedback message type 1
  packet[1] = 206;   // payload-specific feedback
  packet[2] = 0;
  packet[3] = 2;  // length in 32-bit words minus one
  putWord(packet, 4, senderSsrc);
  putWord(packet, 8, mediaSsrc);
  return packet;
}

long long StreamServer::configInteger(const json& config, std::string_view key) {
  if (!config.is_object()) return 0;
  const auto found = config.find(key);
  if (found == config.end()) return 0;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()) ? 0 : static_cast<long long>(value);
  }
  return found->is_number_integer() ? found->get<long long>() : 0;
}

awaitable<json> StreamServer::start(device_services::Tunnel& tunnel) {
  display_ = co_await tunnel.connectDisplay();
  transport_ = co_await display_->openMediaReceiver(device_services::mediaReceiveBufferBytes,
                                                    device_services::mediaSendBufferBytes);
  device_services::StreamRequest request;
  request.receiverAddress = transport_->address();
  request.receiverPort = transport_->port();
  request.senderAddress = display_->senderAddress();
  request.displayId = 1;
  request.sessionIdentifier = device_services::makeSessionIdentifier();
  request.rtcpFeedback = true;
  request.longTermReferences = false;
  const json answer = co_await display_->startStream(request);

  json config = json::object();
  if (answer.is_object()) {
    const auto connection = answer.find("connection");
    if (connection != answer.end() && connection->is_object()) {
      const auto found = connection->find("streamConfig");
      if (found != connection->end() && found->is_object()) config = *found;
    }
  }
  localSsrc_ = ssrcOf(config, "RemoteSSRC");
  remoteSsrc_ = ssrcOf(config, "LocalSSRC");
  const long long sourcePort = configInteger(config, "SourcePort");
  rtcpDestination_.reset();
  if (sourcePort > 0 && sourcePort <= std::numeric_limits<std::uint16_t>::max()) {
    std::error_code error;
    const asio::ip::address sender = asio::ip::make_address(request.senderAddress, error);
    if (!error) rtcpDestination_.emplace(sender, static_cast<std::uint16_t>(sourcePort));
  }
  co_return config;
}

awaitable<void> StreamServer::requestPictureLoss() {
  if (!rtcpDestination_ || !transport_ || !transport_->isOpen()) co_return;
  const std::array<std::uint8_t, 12> packet = pictureLossPacket(localSsrc_, remoteSsrc_);
  try {
    co_await transport_->send(asio::buffer(packet), *rtcpDestination_);
  } catch (const std::exception& error) {
    engine_log::debug(std::string("picture-loss request failed: ") + error.what());
  }
}

awaitable<void> StreamServer::close() {
  if (transport_) transport_->close();
  if (display_) {
    try {
      co_await display_->close();
    } catch (const std::exception& error) {
      engine_log::debug(std::string("display service close failed: ") + error.what());
    }
  }
}

}  // namespace tessaray_engine
