/*
 * Takes a display stream apart for the tests: datagrams read on loopback are parsed as RTP, joined
 * into HEVC access units and decoded to BGRA pictures. VideoSession starts the stream and ties the
 * steps together: nextKeyUnit calls nextAccessUnit, which feeds datagrams from nextDatagram
 * through readRtp into one assembler. Its read calls all draw on the same socket, so a datagram
 * that one of them takes or skips is gone for the others. The decoder stands apart and keeps its
 * state between units, so it needs them in order, starting with a key unit.
 */
#include "VideoTestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "PhoneModel.h"

namespace simtest {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Reads big-endian; the caller must have checked that four bytes follow the offset.
std::uint32_t word(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) << 24 | static_cast<std::uint32_t>(bytes[offset + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 8 | bytes[offset + 3];
}

}  // namespace

UdpReceiver::UdpReceiver() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("no UDP socket");
  // Asks for 8 MiB so that bursts can wait while a test is busy elsewhere; the kernel may grant
  // less.
  const int size = 8 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // Port 0 lets the kernel pick a free port, which getsockname then writes back into the address.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  // The destructor does not run when a constructor throws, so the socket is closed here first.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot bind the UDP receiver");
  }
  port_ = ntohs(address.sin_port);
}

UdpReceiver::~UdpReceiver() { ::close(fd_); }

std::optional<Bytes> UdpReceiver::receive(std::chrono::milliseconds timeout, std::uint16_t* fromPort) {
  pollfd poller{fd_, POLLIN, 0};
  if (::poll(&poller, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // Larger than the largest UDP payload, so no datagram is cut short.
  Bytes datagram(65536);
  sockaddr_in from{};
  socklen_t length = sizeof from;
  const auto got = ::recvfrom(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (got < 0) return std::nullopt;
  datagram.resize(static_cast<std::size_t>(got));
  if (fromPort) *fromPort = ntohs(from.sin_port);
  return datagram;
}

// Sent from the bound socket, so feedback comes from the same port that receives the stream.
void UdpReceiver::sendTo(std::uint16_t port, std::span<const std::uint8_t> datagram) {
  const sockaddr_in to = loopback(port);
  ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

std::optional<RtpView> readRtp(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 12 || (datagram[0] >> 6) != 2) return std::nullopt;
  RtpView view;
  view.csrcCount = datagram[0] & 0x0F;
  view.extension = (datagram[0] & 0x10) != 0;
  view.marker = (datagram[1] & 0x80) != 0;
  view.payloadType = datagram[1] & 0x7F;
  view.sequence = static_cast<std::uint16_t>(datagram[2] << 8 | datagram[3]);
  view.timestamp = word(datagram, 4);
  view.ssrc = word(datagram, 8);
  // The payload starts after the optional parts: 15 contributing sources give 12 + 60 = 72 bytes,
  // and an extension of 64 words gives 12 + 4 + 256 = 272.
  std::size_t header = 12 + 4u * view.csrcCount;
  if (view.extension) {
    if (datagram.size() < header + 4) return std::nullopt;
    header += 4 + 4u * static_cast<std::size_t>(datagram[header + 2] << 8 | datagram[header + 3]);
  }
  if (datagram.size() < header) return std::nullopt;
  view.headerSize = header;
  // The payload is a view into the datagram, which must outlive it.
  view.payload = datagram.subspan(header);
  return view;
}

// The type is the six bits below the top one: a first byte of 0x40 gives 32. An empty unit gives
// -1, which matches no type.
int nalType(const Bytes& unit) { return unit.empty() ? -1 : (unit[0] >> 1) & 0x3F; }

bool AccessUnit::key() const {
  for (const auto& unit : nalUnits)
    if (nalType(unit) == 19 || nalType(unit) == 20) return true;
  return false;
}

bool AccessUnit::hasParameterSets() const {
  bool vps = false, sps = false, pps = false;
  for (const auto& unit : nalUnits) {
    vps |= nalType(unit) == 32;
    sps |= nalType(unit) == 33;
    pps |= nalType(unit) == 34;
  }
  return vps && sps && pps;
}

Bytes AccessUnit::annexB() const {
  Bytes out;
  for (const auto& unit : nalUnits) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

std::optional<AccessUnit> AccessUnitAssembler::add(const RtpView& packet) {
  // The cast makes 0 the successor of 65535. The very first packet has no predecessor and is taken
  // as it is. After a gap the begun fragment is dropped, since its remaining parts would be joined
  // in the wrong place.
  if (lastSequence_ && static_cast<std::uint16_t>(*lastSequence_ + 1) != packet.sequence) {
    current_.intact = false;
    fragment_.clear();
  }
  lastSequence_ = packet.sequence;
  current_.timestamp = packet.timestamp;
  const auto payload = packet.payload;
  // Type 49 is a fragmentation unit: two bytes of payload header, then one with the start bit, the
  // end bit and the type of the NAL unit it carries.
  if (payload.size() >= 3 && ((payload[0] >> 1) & 0x3F) == 49) {
    const bool start = payload[2] & 0x80;
    const bool end = payload[2] & 0x40;
    if (start) {
      // Rebuilds the NAL header that fragmentation replaced: 0x62 with a fragment byte of 0x93
      // gives 0x26, which is type 19.
      fragment_ = {static_cast<std::uint8_t>((payload[0] & 0x81) | ((payload[2] & 0x3F) << 1)), payload[1]};
    } else if (fragment_.empty()) {
      // A middle or end part whose start was never seen: its bytes are left out and the unit is
      // marked.
      current_.intact = false;
    }
    if (!fragment_.empty()) fragment_.insert(fragment_.end(), payload.begin() + 3, payload.end());
    if (end && !fragment_.empty()) current_.nalUnits.push_back(std::move(fragment_));
    if (end) fragment_.clear();
  } else if (!payload.empty()) {
    current_.nalUnits.emplace_back(payload.begin(), payload.end());
  }
  if (!packet.marker) return std::nullopt;
  // The next unit starts intact, but lastSequence_ stays, so a packet lost between two pictures is
  // still noticed and counts against the later one.
  AccessUnit done = std::move(current_);
  current_ = AccessUnit{};
  fragment_.clear();
  return done;
}

std::optional<phonesim::FrameStamp> HevcTestDecoder::Picture::stamp() const {
  return phonesim::PhoneModel::readFrameStamp(bgra.data(), width, height, width * 4);
}

HevcTestDecoder::HevcTestDecoder() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (!codec) throw std::runtime_error("no HEVC decoder");
  context_ = avcodec_alloc_context3(codec);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (!context_ || !frame_ || !packet_ || avcodec_open2(context_, codec, nullptr) < 0) {
    throw std::runtime_error("cannot open the HEVC decoder");
  }
}

HevcTestDecoder::~HevcTestDecoder() {
  // Still null if no picture was ever decoded, which this call accepts.
  sws_freeContext(converter_);
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

std::vector<HevcTestDecoder::Picture> HevcTestDecoder::decode(const AccessUnit& unit) {
  std::vector<Picture> pictures;
  Bytes bytes = unit.annexB();
  // libavcodec may read past the end of its input, so zeroed padding follows the data and is left
  // out of the packet's size.
  bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  packet_->data = bytes.data();
  packet_->size = static_cast<int>(bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE);
  if (avcodec_send_packet(context_, packet_) < 0) return pictures;
  // One unit can let out no picture or several, so the decoder is drained until it has no more.
  while (avcodec_receive_frame(context_, frame_) == 0) {
    Picture picture;
    picture.width = frame_->width;
    picture.height = frame_->height;
    picture.bgra.resize(static_cast<std::size_t>(picture.width) * picture.height * 4);
    // Reuses the converter while size and format stay the same and replaces it when they change,
    // as after a new parameter set.
    converter_ = sws_getCachedContext(converter_, frame_->width, frame_->height,
                                      static_cast<AVPixelFormat>(frame_->format), frame_->width,
                                      frame_->height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
    std::uint8_t* planes[] = {picture.bgra.data()};
    const int strides[] = {picture.width * 4};
    sws_scale(converter_, frame_->data, frame_->linesize, 0, frame_->height, planes, strides);
    pictures.push_back(std::move(picture));
    av_frame_unref(frame_);
  }
  return pictures;
}

VideoSession::VideoSession(std::vector<std::string> extraArguments)
    : simulator_(std::move(extraArguments)), display_(simulator_.open(phonesim::DeviceService::display)) {
  // The members are built before this body runs, so the receiver's port is already bound when the
  // stream is told of it.
  const Json start = {{"receiverAddress", "127.0.0.1"}, {"receiverPort", receiver_.port()},
                      {"senderAddress", "127.0.0.1"},   {"displayId", 1},
                      {"sessionId", "video-test"}};
  Json reply = display_.request("startStream", start);
  if (reply["ok"] != true) throw std::runtime_error("startStream failed: " + reply.dump());
  config_ = reply["result"]["connection"]["streamConfig"];
}

bool isRtcp(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 2) return false;
  // The mask drops the bit that RTP uses as its marker: a sender report, 200, reads as 72, and
  // feedback of type 206 as 78.
  const int type = datagram[1] & 0x7F;
  return type >= 64 && type <= 95;
}

std::optional<Bytes> VideoSession::nextDatagram(std::chrono::milliseconds timeout) { return nextFromSource(timeout, false); }

std::optional<Bytes> VideoSession::nextReport(std::chrono::milliseconds timeout) { return nextFromSource(timeout, true); }

std::optional<Bytes> VideoSession::nextFromSource(std::chrono::milliseconds timeout, bool rtcp) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Skipped datagrams use up the same deadline. A negative timeout would make poll wait without
    // limit, so a spent one ends here.
    if (left.count() <= 0) return std::nullopt;
    std::uint16_t from = 0;
    auto datagram = receiver_.receive(left, &from);
    if (!datagram) return std::nullopt;
    if (from != sourcePort()) continue;
    // The other kind is discarded: RTP packets that arrive during nextReport never reach the
    // assembler, which then sees a gap.
    if (isRtcp(*datagram) == rtcp) return datagram;
  }
}

std::optional<AccessUnit> VideoSession::nextAccessUnit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto datagram = nextDatagram(left);
    if (!datagram) return std::nullopt;
    auto packet = readRtp(*datagram);
    if (!packet) continue;
    // On a timeout the packets gathered so far stay in the assembler, and the next call goes on
    // from them.
    if (auto unit = assembler_.add(*packet)) return unit;
  }
}

std::optional<AccessUnit> VideoSession::nextKeyUnit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto unit = nextAccessUnit(left);
    if (!unit) return std::nullopt;
    if (unit->key()) return unit;
  }
}

Bytes VideoSession::pictureLoss(std::optional<std::uint32_t> mediaSsrc) const {
  // Version 2 with feedback format 1, then type 206 and a length of 2, counted in 32-bit words
  // less one: 12 bytes with the two SSRCs.
  Bytes packet = {0x81, 206, 0, 2};
  for (std::uint32_t value : {receiverSsrc(), mediaSsrc.value_or(ssrc())}) {
    for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  return packet;
}

}  // namespace simtest
