#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "FrameStamp.h"
#include "Json.h"
#include "SimulatorTestSupport.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

// A UDP socket on 127.0.0.1 standing in for the engine's media receiver.
class UdpReceiver {
 public:
  UdpReceiver();
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;
  std::uint16_t port() const { return port_; }
  // One datagram and the port it came from; nullopt after the timeout.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout, std::uint16_t* fromPort = nullptr);
  void sendTo(std::uint16_t port, std::span<const std::uint8_t> datagram);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// An RTP packet's fixed header and payload, read with every length checked.
struct RtpView {
  bool marker = false;
  std::uint8_t payloadType = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::uint8_t csrcCount = 0;
  bool extension = false;
  std::size_t headerSize = 0;
  std::span<const std::uint8_t> payload;
};
std::optional<RtpView> readRtp(std::span<const std::uint8_t> datagram);
// An RTCP datagram on the RTP port (RFC 5761): its packet type reads as payload type 64 to 95.
bool isRtcp(std::span<const std::uint8_t> datagram);

// One access unit rebuilt from its packets (single NAL units and fragmentation units).
struct AccessUnit {
  std::uint32_t timestamp = 0;
  std::vector<Bytes> nalUnits;
  bool intact = true;  // no packet of it was missing or out of order
  bool key() const;    // holds an IDR
  bool hasParameterSets() const;  // VPS, SPS and PPS
  Bytes annexB() const;
};
int nalType(const Bytes& unit);

class AccessUnitAssembler {
 public:
  // The access unit that packet completes (the marker), if any.
  std::optional<AccessUnit> add(const RtpView& packet);

 private:
  AccessUnit current_;
  Bytes fragment_;
  std::optional<std::uint16_t> lastSequence_;
};

// libavcodec's HEVC decoder with libswscale to BGRA.
class HevcTestDecoder {
 public:
  struct Picture {
    int width = 0;
    int height = 0;
    Bytes bgra;  // width * 4 bytes per row
    std::optional<phonesim::FrameStamp> stamp() const;
  };
  HevcTestDecoder();
  ~HevcTestDecoder();
  HevcTestDecoder(const HevcTestDecoder&) = delete;
  HevcTestDecoder& operator=(const HevcTestDecoder&) = delete;
  // The pictures this access unit lets out; decode errors give none.
  std::vector<Picture> decode(const AccessUnit& unit);

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* converter_ = nullptr;
};

// A display stream from an in-process simulator to a receiver of the test's own.
class VideoSession {
 public:
  explicit VideoSession(std::vector<std::string> extraArguments = {});
  SimulatorFixture& simulator() { return simulator_; }
  UdpReceiver& receiver() { return receiver_; }
  const Json& config() const { return config_; }
  std::uint16_t sourcePort() const { return config_["SourcePort"].get<std::uint16_t>(); }
  std::uint32_t ssrc() const { return config_["LocalSSRC"].get<std::uint32_t>(); }
  std::uint32_t receiverSsrc() const { return config_["RemoteSSRC"].get<std::uint32_t>(); }
  // The next RTP datagram from the stream's source port; nullopt after the timeout.
  std::optional<Bytes> nextDatagram(std::chrono::milliseconds timeout = 3000ms);
  // The next RTCP datagram from there (the phone's reports); nullopt after the timeout.
  std::optional<Bytes> nextReport(std::chrono::milliseconds timeout = 3000ms);
  // The next complete access unit; nullopt after the timeout.
  std::optional<AccessUnit> nextAccessUnit(std::chrono::milliseconds timeout = 3000ms);
  // Access units until one is key (returned), within the timeout.
  std::optional<AccessUnit> nextKeyUnit(std::chrono::milliseconds timeout = 3000ms);
  void sendRtcp(std::span<const std::uint8_t> packet) { receiver_.sendTo(sourcePort(), packet); }
  Bytes pictureLoss(std::optional<std::uint32_t> mediaSsrc = std::nullopt) const;

 private:
  std::optional<Bytes> nextFromSource(std::chrono::milliseconds timeout, bool rtcp);

  SimulatorFixture simulator_;
  UdpReceiver receiver_;
  ServiceClient display_;
  Json config_;
  AccessUnitAssembler assembler_;
};

}  // namespace simtest
