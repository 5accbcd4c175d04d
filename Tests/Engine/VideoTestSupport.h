/*
 * Builds HEVC input byte by byte and records what reaches the far end, so a test can compare the
 * two exactly. Units from nal become payloads for rtp, and annexB joins units into one start-code
 * stream. The factory's decoders share a single DecoderLog, which the test keeps to read the units
 * and to raise decode errors through the stored handlers. UdpCatcher stands apart from these and
 * uses a real loopback socket.
 */
#pragma once

// Hand-made RTP packets of HEVC, a decoder that records what it is fed, and a UDP socket that
// catches what the engine sends to the phone.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "video_decoder.h"

namespace tessaray_engine::testing {

using Bytes = std::vector<std::uint8_t>;

// A NAL unit of the type with a two-byte header (layer 0, temporal id 1) and the body.
inline Bytes nal(int type, Bytes body = {0xAB, 0xCD}) {
  // The type sits in bits 1 to 6 of the first byte, so type 32 gives 0x40. It must stay within 0
  // to 63.
  Bytes unit{static_cast<std::uint8_t>(type << 1), 1};
  unit.insert(unit.end(), body.begin(), body.end());
  return unit;
}

inline Bytes rtp(std::uint16_t sequence, std::uint32_t timestamp, bool marker, const Bytes& payload,
                 std::uint8_t payloadType = 96) {
  // A fixed 12-byte header in network byte order: version 2, with no padding, extension or
  // contributing sources. The marker shares its byte with the payload type, so 96 with the marker
  // gives 0xE0. The last four bytes are a constant SSRC, which makes the packets look like one
  // stream.
  Bytes packet{0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | payloadType),
               static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence),
               static_cast<std::uint8_t>(timestamp >> 24), static_cast<std::uint8_t>(timestamp >> 16),
               static_cast<std::uint8_t>(timestamp >> 8), static_cast<std::uint8_t>(timestamp),
               0x11, 0x22, 0x33, 0x44};
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

inline Bytes annexB(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& unit : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

struct DecoderLog {
  // A decoder destroyed without close() leaves closed behind built.
  int built = 0;
  int closed = 0;
  std::vector<Bytes> units;
  std::vector<device_services::DecodeErrorHandler> errorHandlers;  // each decoder's, as built
};

class RecordingDecoder final : public device_services::VideoDecoder {
 public:
  explicit RecordingDecoder(std::shared_ptr<DecoderLog> log) : log_(std::move(log)) { ++log_->built; }
  void decode(Bytes unit) override { log_->units.push_back(std::move(unit)); }
  void close() override {
    // Repeated calls count once per decoder.
    if (!closed_) ++log_->closed;
    closed_ = true;
  }

 private:
  std::shared_ptr<DecoderLog> log_;
  bool closed_ = false;
};

inline device_services::VideoDecoderFactory recordingFactory(std::shared_ptr<DecoderLog> log) {
  return [log](const device_services::ParameterSets&, device_services::PixelBufferEmitter,
               device_services::DecodeErrorHandler onError) {
    // Stored in build order, so a test can fail a chosen decoder by calling its handler. The
    // emitter is dropped, so no picture ever comes out.
    log->errorHandlers.push_back(std::move(onError));
    return std::unique_ptr<device_services::VideoDecoder>(std::make_unique<RecordingDecoder>(log));
  };
}

// A UDP socket on 127.0.0.1 standing in for the phone's RTP and RTCP port.
class UdpCatcher {
 public:
  UdpCatcher() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("udp bind failed");
    }
    // Port 0 was bound, so the port the kernel chose has to be read back.
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~UdpCatcher() { ::close(fd_); }
  UdpCatcher(const UdpCatcher&) = delete;
  UdpCatcher& operator=(const UdpCatcher&) = delete;

  asio::ip::udp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

  // Gives nullopt on a timeout or a socket error; an empty datagram comes back as an empty Bytes
  // instead.
  std::optional<Bytes> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(500)) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // recv cuts off whatever exceeds 2048 bytes.
    Bytes datagram(2048);
    const ssize_t got = ::recv(fd_, datagram.data(), datagram.size(), 0);
    if (got < 0) return std::nullopt;
    datagram.resize(static_cast<std::size_t>(got));
    return datagram;
  }

  // Sends from the bound socket, so the receiver sees endpoint() as the source.
  void send(const Bytes& datagram, const asio::ip::udp::endpoint& destination) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, destination.data(), static_cast<socklen_t>(destination.size()));
  }

  // Collects until 50 ms pass without a datagram; the wait starts afresh after each one.
  std::vector<Bytes> drain() {
    std::vector<Bytes> all;
    while (std::optional<Bytes> datagram = next(std::chrono::milliseconds(50))) all.push_back(std::move(*datagram));
    return all;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

}  // namespace tessaray_engine::testing
