#pragma once

// The engine's end of the phone's display stream: the display service, the local media
// receiver, what the start answer said about the stream (its SSRCs and where RTCP goes), the
// RTP receive loop that puts access units together and feeds the decoder, the decoder's
// refresh after errors, the receiver reports, and what the decoder hands on (frame size, count
// of frames emitted, readiness, the frame broadcast).
//
// A stream that is lost (its display service connection ended, its receive loop failed, or no
// datagram came for silenceLimit) is closed and started again, with a back-off, by
// keepStreaming(); while none runs the frame size reads 0.
//
// Only datagrams from the phone's sending address (and port, when the answer gave one) and,
// once it is known, the stream's SSRC are read.
//
// Threads: everything but the decoder runs on the event loop; the decoder calls the emit step
// (default or installed) on its own thread, and its errors are posted back to the event loop.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async_event.h"
#include "device_services.h"
#include "hevc_depacketiser.h"
#include "pixel_buffer.h"
#include "reference_tracker.h"
#include "video_decoder.h"

namespace tessaray_engine {

// An RTCP picture-loss indication (RFC 4585, payload-specific feedback, format 1): asks the
// sender of media for a new key frame.
std::array<std::uint8_t, 12> pictureLossPacket(std::uint32_t senderSsrc, std::uint32_t mediaSsrc);

// What the stream server's receiver report (RFC 3550, one report block) says about the source.
struct ReceptionReport {
  std::uint32_t senderSsrc = 0;
  std::uint32_t sourceSsrc = 0;
  std::uint8_t fractionLost = 0;
  std::int32_t cumulativeLost = 0;  // kept to 24 bits, signed
  std::uint32_t extendedHighestSequence = 0;
  std::uint32_t jitter = 0;  // in RTP timestamp units
};
std::array<std::uint8_t, 32> receiverReportPacket(const ReceptionReport& report);

// Watches the receive loop: installed by the RTCP feedback patch.
class ReceiveHooks {
 public:
  virtual ~ReceiveHooks() = default;
  // Every datagram of at least 12 bytes, RTCP included, before anything else is read.
  virtual void packetArrived(std::uint32_t rtpTimestamp) = 0;
  // A datagram with the marker bit: the frame is complete (whether or not it is decoded).
  virtual void frameCompleted() = 0;
};

class StreamServer {
 public:
  // The frame broadcast: a decoded picture as tightly packed BGRA bytes, on the decoder's thread.
  using FrameBroadcast = std::function<void(const std::vector<std::uint8_t>& bgra, int width, int height)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  using ReceiveLoop = std::function<asio::awaitable<void>()>;

  static constexpr std::chrono::milliseconds pictureLossInterval{250};
  static constexpr std::chrono::milliseconds receiverReportInterval{1000};
  // A phone whose screen is still sends no pictures, but its RTCP sender reports keep coming:
  // this much quiet is a stream that has gone.
  static constexpr std::chrono::milliseconds silenceLimit{5000};
  static constexpr std::chrono::milliseconds restartFirstDelay{500};
  static constexpr std::chrono::milliseconds restartLongestDelay{8000};
  // An access unit is bounded like a fragmented NAL unit: past this it is dropped.
  static constexpr std::size_t maximumUnitBytes = device_services::FragmentBuffer::maximumBytes;

  explicit StreamServer(asio::any_io_executor executor,
                        device_services::VideoDecoderFactory decoderFactory = {}, Clock clock = {});
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Connects the display service, opens the media receiver and starts the stream towards it
  // with a fresh session identifier. Keeps the answer's "connection" → "streamConfig": its
  // "RemoteSSRC" becomes the local SSRC, its "LocalSSRC" the remote one, and with a
  // "SourcePort" other than 0 RTCP goes to the sender address at that port. Answers that
  // configuration (an empty object when the answer has none).
  asio::awaitable<nlohmann::json> start(device_services::Tunnel& tunnel);

  // Runs the started stream through receive (the receive loop in force) and, each time it is
  // lost, closes it and starts it again: after restartFirstDelay, doubling up to
  // restartLongestDelay while starts fail. Ends only when cancelled.
  asio::awaitable<void> keepStreaming(device_services::Tunnel& tunnel, ReceiveLoop receive);
  // Until the running stream is lost: its display service connection ended, or no datagram
  // from the phone came for silenceLimit. Answers which.
  asio::awaitable<std::string> untilLost();

  // The three background loops. Receive ends on a socket error or cancellation; the other two
  // run until cancelled.
  asio::awaitable<void> receiveLoop();
  asio::awaitable<void> decoderRefreshLoop();
  asio::awaitable<void> rtcpLoop();

  // One datagram of the receive loop (exposed so that tests feed the loop directly).
  void handleDatagram(std::span<const std::uint8_t> datagram);

  // Asks the phone for a new key frame; nothing without an RTCP destination. Failures are
  // ignored: the next request may get through.
  asio::awaitable<void> requestPictureLoss();
  // A picture that could not be decoded: one picture-loss request at most every 250 ms, and a
  // refresh pending until the next key unit replaces the decoder.
  void handleDecodeError();
  bool refreshPending() const { return refreshPending_; }

  // While the application shows a picture of its own (its screen capture), the stream rests:
  // every unit is dropped before the decoder and the decoder is closed, so nothing is decoded.
  // Waking asks the phone for a key picture at once, from which a new decoder starts.
  void setResting(bool resting);
  bool resting() const { return resting_; }
  // Access units handed to a decoder.
  std::uint64_t framesDecoded() const { return framesDecoded_; }

  // Stops, joins and drops the decoder (the next key unit builds a new one); safe without one.
  void closeDecoder();
  // Shut-down: closes the decoder and builds no other, so nothing writes frames any more.
  void stopDecoding();
  bool hasDecoder() const { return decoder_ != nullptr; }

  // Closes the decoder, the media receiver and the display service (failures are ignored) and
  // forgets what the stream taught, so that a new start begins afresh.
  asio::awaitable<void> closeStream();
  // Shut-down: stops decoding for good, then closes the stream.
  asio::awaitable<void> close();

  // The decoder's per-frame emit step; the default copies the picture into bytes, notes the
  // frame and calls the broadcast. Applies to decoders built from then on.
  void setFrameEmitter(device_services::PixelBufferEmitter emit);
  bool directEmitInstalled() const { return directEmitInstalled_; }
  void markDirectEmitInstalled() { directEmitInstalled_ = true; }
  // Replaces the broadcast; the previous one is returned so that a hook can chain to it.
  FrameBroadcast replaceFrameBroadcast(FrameBroadcast broadcast);
  void setReceiveHooks(ReceiveHooks* hooks) { hooks_ = hooks; }

  // A frame handed on (any thread): counts it; until readiness the size is stored and the
  // readiness event set on the event loop.
  void noteFrame(int width, int height);
  // Waits until the first frame was handed on.
  asio::awaitable<void> untilReady();
  bool ready() const { return ready_.load(); }

  int frameWidth() const { return frameWidth_.load(); }
  int frameHeight() const { return frameHeight_.load(); }
  std::uint64_t framesEmitted() const { return framesEmitted_.load(); }
  // Datagrams from the phone, pictures and reports alike: a still phone sends no pictures but
  // keeps reporting, so this moves while the phone is there.
  std::uint64_t datagramsReceived() const { return datagramsReceived_; }

  std::uint32_t localSsrc() const { return localSsrc_; }
  std::uint32_t remoteSsrc() const { return remoteSsrc_; }
  const std::optional<asio::ip::udp::endpoint>& rtcpDestination() const { return rtcpDestination_; }
  std::uint32_t extendedHighestSequence() const { return extendedHighestSequence_; }
  device_services::MediaTransport* mediaTransport() const { return transport_.get(); }
  asio::any_io_executor executor() const { return executor_; }

  // Tests set what start() would have taken from the stream's answer.
  void configureForTesting(std::uint32_t localSsrc, std::uint32_t remoteSsrc,
                           std::optional<asio::ip::udp::endpoint> rtcpDestination,
                           std::unique_ptr<device_services::MediaTransport> transport);

  // An integer member of the configuration, 0 when it is absent or not an integer.
  static long long configInteger(const nlohmann::json& config, std::string_view key);

 private:
  struct AccessUnit {
    std::vector<std::uint8_t> annexB;
    std::size_t firstSliceOffset = 0;
    std::size_t firstSliceSize = 0;
    std::size_t nalUnits = 0;
    bool key = false;
    bool parameterSets = false;  // a VPS, SPS or PPS: what comes before a key picture
    bool corrupt = false;
  };

  bool fromPhone(const asio::ip::udp::endpoint& sender) const;
  bool awaitingKeyUnit() const;
  asio::awaitable<void> untilSilent();
  asio::awaitable<void> restart(device_services::Tunnel& tunnel);
  void forgetStream();
  void addNal(std::span<const std::uint8_t> nal);
  void completeUnit();
  void buildDecoder();
  bool sendPictureLoss();
  void notePacketForReport(std::uint16_t sequence, std::uint32_t timestamp);
  void emitDefault(device_services::PixelBuffer& buffer);
  void setReady();

  asio::any_io_executor executor_;
  device_services::VideoDecoderFactory decoderFactory_;
  Clock clock_;
  std::shared_ptr<StreamServer*> self_;  // posted work finds the server through it while it lives

  std::unique_ptr<device_services::DisplayService> display_;
  std::unique_ptr<device_services::MediaTransport> transport_;
  std::uint32_t localSsrc_ = 0;
  std::uint32_t remoteSsrc_ = 0;  // from the answer, else from the stream's first packet
  std::optional<asio::ip::udp::endpoint> rtcpDestination_;
  std::optional<asio::ip::address> phoneAddress_;
  std::chrono::steady_clock::time_point lastDatagram_{};

  // Receive loop.
  ReceiveHooks* hooks_ = nullptr;
  device_services::FragmentBuffer fragment_;
  AccessUnit unit_;
  std::optional<std::uint16_t> lastSequence_;
  std::uint32_t extendedHighestSequence_ = 0;
  std::optional<std::vector<std::uint8_t>> vps_, sps_, pps_;
  device_services::ReferenceTracker tracker_;
  std::unique_ptr<device_services::VideoDecoder> decoder_;
  std::uint64_t decoderGeneration_ = 0;  // of the decoder built last
  bool refreshPending_ = false;
  bool decodingStopped_ = false;
  bool resting_ = false;
  std::uint64_t framesDecoded_ = 0;  // event loop only
  std::optional<std::chrono::steady_clock::time_point> lastPictureLoss_;

  // Receiver reports.
  std::optional<std::uint32_t> baseSequence_;
  std::uint64_t mediaPacketsReceived_ = 0;
  std::uint64_t expectedAtLastReport_ = 0;
  std::uint64_t receivedAtLastReport_ = 0;
  std::optional<double> previousTransit_;
  double jitter_ = 0.0;

  // Frames handed on.
  device_services::PixelBufferEmitter emit_;
  bool directEmitInstalled_ = false;
  FrameBroadcast broadcast_;
  std::vector<std::uint8_t> frameBytes_;  // decoder thread only
  std::atomic<int> frameWidth_{0};
  std::atomic<int> frameHeight_{0};
  std::atomic<std::uint64_t> framesEmitted_{0};
  std::uint64_t datagramsReceived_ = 0;  // event loop only
  std::atomic<bool> ready_{false};
  device_services::AsyncEvent readyEvent_;
};

}  // namespace tessaray_engine
