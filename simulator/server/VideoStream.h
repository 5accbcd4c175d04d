#pragma once

#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "RtpPacketiser.h"
#include "ScreenFeed.h"

namespace phonesim {

struct EncodedPicture;
class StreamFaults;
struct VideoCounters;

// One display stream: the screen feed's frames encoded as HEVC and sent as RTP to the receiver,
// on a thread of its own. It holds one frame: a frame that arrives while the encoder is busy
// replaces the one waiting, so a slow encoder skips frames instead of falling behind. As a
// phone's encoder does, it sends a picture when the screen was drawn anew (or a key picture was
// asked for), nothing for a still screen's refreshes; an RTCP sender report twice a second tells
// the receiver that the phone is there all the same.
class VideoStream {
 public:
  static constexpr std::chrono::milliseconds senderReportInterval{500};

  struct Settings {
    asio::ip::udp::endpoint receiver;
    std::uint32_t ssrc = 0;
    int fps = 30;
    // Runs on the encoder thread before each frame is encoded (tests stall the encoder with it).
    std::function<void(const ScreenFrame&)> beforeEncode;
  };

  // socketFd: a descriptor of the stream's UDP socket that the stream owns and closes.
  VideoStream(ScreenFeed& feed, StreamFaults& faults, VideoCounters& counters, int socketFd,
              Settings settings);
  ~VideoStream();
  VideoStream(const VideoStream&) = delete;
  VideoStream& operator=(const VideoStream&) = delete;

  // The next picture is a key frame. Any thread.
  void requestKeyFrame() { keyRequested_ = true; }

 private:
  void offer(const ScreenFeed::FramePtr& frame);
  void run();
  void sendPicture(const EncodedPicture& picture, std::uint32_t timestamp);
  // False when the socket refused it.
  bool sendDatagram(std::span<const std::uint8_t> datagram);
  void sendSenderReport();

  StreamFaults& faults_;
  VideoCounters& counters_;
  const int socket_;
  const Settings settings_;
  const std::uint32_t timestampOffset_;
  RtpPacketiser packetiser_;                            // encoder thread only
  std::optional<std::vector<std::uint8_t>> held_;       // a packet the reorder fault holds back
  std::atomic<bool> keyRequested_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  ScreenFeed::FramePtr inHand_;
  // The frame number and size of the last picture sent; none before the first.
  std::optional<std::uint64_t> sentNumber_;
  int sentWidth_ = 0;
  int sentHeight_ = 0;
  // What this stream sent, for its sender reports (encoder thread only).
  std::uint32_t packetsSent_ = 0;
  std::uint32_t payloadOctetsSent_ = 0;
  bool stopping_ = false;
  std::thread thread_;
  ScreenFeed::Subscription subscription_;
};

}  // namespace phonesim
