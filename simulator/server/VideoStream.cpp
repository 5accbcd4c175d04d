#include "VideoStream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <random>
#include <stdexcept>

#include "Diagnostic.h"
#include "HevcEncoder.h"
#include "MonotonicClock.h"
#include "StreamFaults.h"
#include "VideoCounters.h"

namespace phonesim {
namespace {

std::uint32_t randomWord() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return static_cast<std::uint32_t>(generator());
}

// 90 kHz ticks of a CLOCK_MONOTONIC_RAW stamp.
std::int64_t ticks(std::uint64_t stampNs) { return static_cast<std::int64_t>(stampNs / 100'000 * 9 + stampNs % 100'000 * 9 / 100'000); }

// A datagram that claims more header than it holds, made from a real packet's fixed header.
std::vector<std::uint8_t> shortDatagram(StreamFaults::ShortKind kind, const std::vector<std::uint8_t>& packet) {
  std::vector<std::uint8_t> out(packet.begin(), packet.begin() + 12);
  out[0] = 0x80;
  out[1] &= 0x7F;
  switch (kind) {
    case StreamFaults::ShortKind::csrc:
      out[0] |= 15;  // fifteen contributing sources, none present
      break;
    case StreamFaults::ShortKind::extension:
      out[0] |= 0x10;  // an extension of 255 words, none present
      out.insert(out.end(), {0xBE, 0xDE, 0x00, 0xFF});
      break;
    default:
      out.resize(8);  // not even the fixed header
      break;
  }
  return out;
}

}  // namespace

VideoStream::VideoStream(ScreenFeed& feed, StreamFaults& faults, VideoCounters& counters,
                         int socketFd, Settings settings)
    : faults_(faults),
      counters_(counters),
      socket_(socketFd),
      settings_(std::move(settings)),
      timestampOffset_(randomWord()),
      packetiser_(settings_.ssrc, static_cast<std::uint16_t>(randomWord())) {
  ++counters_.streams;
  thread_ = std::thread([this] { run(); });
  subscription_ = feed.subscribe([this](const ScreenFeed::FramePtr& frame) { offer(frame); });
}

VideoStream::~VideoStream() {
  subscription_.reset();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  ::close(socket_);
  --counters_.streams;
}

void VideoStream::offer(const ScreenFeed::FramePtr& frame) {
  {
    std::lock_guard lock(mutex_);
    // A still screen's refresh shows what the receiver has: nothing to encode.
    const bool unchanged = sentNumber_ == frame->stamp.frameNumber && sentWidth_ == frame->width() &&
                           sentHeight_ == frame->height();
    if (unchanged && !keyRequested_) return;
    if (inHand_) ++counters_.framesSkipped;
    inHand_ = frame;
  }
  wake_.notify_one();
}

void VideoStream::run() {
  std::optional<HevcEncoder> encoder;
  auto nextReport = std::chrono::steady_clock::now() + senderReportInterval;
  for (;;) {
    ScreenFeed::FramePtr frame;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, nextReport, [&] { return stopping_ || inHand_; });
      if (stopping_) return;
      frame = std::move(inHand_);
    }
    if (std::chrono::steady_clock::now() >= nextReport) {
      sendSenderReport();
      nextReport = std::chrono::steady_clock::now() + senderReportInterval;
    }
    if (!frame) continue;
    if (faults_.stalled()) {
      ++counters_.framesStalled;
      continue;
    }
    const bool keyAsked = keyRequested_.exchange(false);
    if (settings_.beforeEncode) settings_.beforeEncode(*frame);
    try {
      const int width = HevcEncoder::evenSide(frame->width());
      const int height = HevcEncoder::evenSide(frame->height());
      if (!encoder || encoder->width() != width || encoder->height() != height) {
        // A new size starts over with a key frame and new parameter sets.
        encoder.reset();
        encoder.emplace(width, height, settings_.fps);
      }
      const std::int64_t pts = ticks(frame->stamp.stampNs);
      const std::uint64_t encodeStart = monotonicNowNs();
      const EncodedPicture picture = encoder->encode(*frame, pts, keyAsked);
      const std::uint64_t encodeEnd = monotonicNowNs();
      // A request that came while a key picture was being encoded was sent before the receiver
      // had it: this picture answers it. (A large one takes many frame times, and the receiver
      // asks again meanwhile; another key picture after it would only hold the stream back.)
      if (picture.key) keyRequested_ = false;
      if (picture.nalUnits.empty()) continue;
      ++counters_.framesEncoded;
      if (picture.key) ++counters_.keyFrames;
      sendPicture(picture, static_cast<std::uint32_t>(pts) + timestampOffset_);
      {
        std::lock_guard lock(mutex_);
        sentNumber_ = frame->stamp.frameNumber;
        sentWidth_ = frame->width();
        sentHeight_ = frame->height();
      }
      ++counters_.picturesTimed;
      if (encodeStart > frame->stamp.stampNs) counters_.drawnToEncodeNs += encodeStart - frame->stamp.stampNs;
      counters_.encodeNs += encodeEnd - encodeStart;
      const std::uint64_t sentNs = monotonicNowNs();
      counters_.sendNs += sentNs - encodeEnd;
      counters_.noteSent(frame->stamp.frameNumber, frame->stamp.stampNs, sentNs);
    } catch (const std::exception& error) {
      // The stream ends; the display service's connection stays and may start another.
      ++counters_.encoderFailures;
      writeDiagnostic(std::string("display stream stopped: ") + error.what());
      return;
    }
  }
}

void VideoStream::sendPicture(const EncodedPicture& picture, std::uint32_t timestamp) {
  std::vector<std::span<const std::uint8_t>> units(picture.nalUnits.begin(), picture.nalUnits.end());
  const RtpHeaderExtras extras = faults_.headerExtras();
  const auto packets = packetiser_.packetise(units, timestamp, extras);
  // A packet the socket refuses breaks its picture and every one that refers to it. The sender
  // knows at once, where the receiver would only find out and ask later: the next picture is a
  // key picture. The rest of this one still goes, so that its end (the marker) arrives.
  const auto send = [&](const std::vector<std::uint8_t>& packet) {
    if (!sendDatagram(packet)) {
      keyRequested_ = true;
      return;
    }
    ++counters_.rtpPackets;
    counters_.rtpBytes += packet.size();
    ++packetsSent_;
    payloadOctetsSent_ += static_cast<std::uint32_t>(packet.size() - extras.headerSize());
  };
  for (const auto& packet : packets) {
    const StreamFaults::PacketFate fate = faults_.nextPacket();
    if (fate.shortBefore != StreamFaults::ShortKind::none) {
      sendDatagram(shortDatagram(fate.shortBefore, packet));
      ++counters_.shortDatagrams;
    }
    if (fate.drop) {
      ++counters_.rtpDropped;
      continue;
    }
    if (fate.reorder && !held_) {
      held_ = packet;
      ++counters_.rtpReordered;
      continue;
    }
    send(packet);
    if (held_) {
      send(*held_);
      held_.reset();
    }
  }
}

// RFC 3550's sender report, without report blocks: the wall clock and the RTP clock now, and what
// was sent so far.
void VideoStream::sendSenderReport() {
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wall);
  const auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - seconds).count();
  // NTP counts from 1900, the Unix clock from 1970.
  constexpr std::uint64_t ntpEraOffset = 2'208'988'800ull;
  const auto ntpSeconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds.count()) + ntpEraOffset);
  const auto ntpFraction = static_cast<std::uint32_t>((static_cast<std::uint64_t>(fraction) << 32) / 1'000'000'000ull);
  const auto rtpTime = static_cast<std::uint32_t>(ticks(monotonicNowNs())) + timestampOffset_;
  std::array<std::uint8_t, 28> report{0x80, 200, 0, 6};
  const auto put = [&](std::size_t at, std::uint32_t word) {
    for (int i = 0; i < 4; ++i) report[at + i] = static_cast<std::uint8_t>(word >> (24 - 8 * i));
  };
  put(4, settings_.ssrc);
  put(8, ntpSeconds);
  put(12, ntpFraction);
  put(16, rtpTime);
  put(20, packetsSent_);
  put(24, payloadOctetsSent_);
  if (sendDatagram(report)) ++counters_.senderReports;
}

bool VideoStream::sendDatagram(std::span<const std::uint8_t> datagram) {
  // Never blocks: a datagram the socket cannot take now is lost, as on a congested link.
  const auto sent = ::sendto(socket_, datagram.data(), datagram.size(), MSG_DONTWAIT,
                             settings_.receiver.data(), static_cast<socklen_t>(settings_.receiver.size()));
  if (sent >= 0) return true;
  ++counters_.sendErrors;
  return false;
}

}  // namespace phonesim
