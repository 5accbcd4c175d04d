/*
 * Receives the phone's HEVC video over RTP, rebuilds access units and feeds them to a decoder,
 * whose pictures go on as BGRA bytes. A datagram passes from receiveLoop through handleDatagram,
 * addNal and completeUnit; the marker bit closes a unit. Loss, decode errors and missing
 * references lead to a pending refresh, which a key unit ends by replacing the decoder. start must
 * have filled in the transport and addresses before the loops have anything to do, and
 * keepStreaming repeats closeStream and start whenever the stream is lost. The decoder's thread
 * shares only the emit step, the broadcast and the atomics with the event loop.
 */
#include "stream_server.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "byte_order.h"
#include "deadline.h"
#include "engine_log.h"
#include "failure_trace.h"
#include "hevc_decoder.h"
#include "hevc_nal.h"
#include "rtp_packet.h"
#include "text_format.h"

namespace tessaray_engine {

using asio::awaitable;
using nlohmann::json;
namespace ds = device_services;

namespace {

// Answers 0 for a value that does not fit 32 bits. Elsewhere 0 means unknown: handleDatagram then
// adopts the first packet's SSRC, and rtcpLoop sends no report without a local one.
std::uint32_t ssrcOf(const json& config, std::string_view key) {
  const long long value = StreamServer::configInteger(config, key);
  return value >= 0 && value <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(value) : 0;
}

// The Annex B start code, put before each NAL unit in the decoder's input.
constexpr std::uint8_t startCode[] = {0, 0, 0, 1};

awaitable<void> sleepFor(std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Twelve bytes are three 32-bit words, so the length field holds 2.
std::array<std::uint8_t, 12> pictureLossPacket(std::uint32_t senderSsrc, std::uint32_t mediaSsrc) {
  std::array<std::uint8_t, 12> packet{};
  packet[0] = 0x81;  // version 2, no padding, feedback message type 1
  packet[1] = 206;   // payload-specific feedback
  packet[2] = 0;
  packet[3] = 2;  // length in 32-bit words minus one
  putBigEndianWord(packet, 4, senderSsrc);
  putBigEndianWord(packet, 8, mediaSsrc);
  return packet;
}

// Thirty-two bytes are eight words, so the length field holds 7. Bytes left unset stay 0 from the
// initialiser.
std::array<std::uint8_t, 32> receiverReportPacket(const ReceptionReport& report) {
  std::array<std::uint8_t, 32> packet{};
  packet[0] = 0x81;  // version 2, one report block
  packet[1] = 201;   // receiver report
  packet[3] = 7;     // length in 32-bit words minus one
  putBigEndianWord(packet, 4, report.senderSsrc);
  putBigEndianWord(packet, 8, report.sourceSsrc);
  // The field has 24 signed bits. Clamping comes first, so that the mask below only strips sign
  // extension: -1 becomes 0xFFFFFF and leaves the fraction in the top byte alone.
  const std::int32_t lost = std::clamp(report.cumulativeLost, -0x800000, 0x7FFFFF);
  putBigEndianWord(packet, 12, (std::uint32_t{report.fractionLost} << 24) | (static_cast<std::uint32_t>(lost) & 0xFFFFFFu));
  putBigEndianWord(packet, 16, report.extendedHighestSequence);
  putBigEndianWord(packet, 20, report.jitter);
  // No sender report is ever received from the phone: last SR and its delay stay 0.
  return packet;
}

// An empty factory or clock selects the HEVC decoder or the steady clock. self_ holds a pointer to
// this object, and posted work keeps only a weak reference to it. emit_ captures this directly, so
// a decoder using it must be closed before the server goes.
StreamServer::StreamServer(asio::any_io_executor executor, ds::VideoDecoderFactory decoderFactory, Clock clock)
    : executor_(executor),
      decoderFactory_(decoderFactory ? std::move(decoderFactory) : ds::HevcDecoder::factory()),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      self_(std::make_shared<StreamServer*>(this)),
      readyEvent_(executor) {
  emit_ = [this](ds::PixelBuffer& buffer) { emitDefault(buffer); };
}

// The decoder goes first, because its thread writes into members through emit_. Dropping self_
// then makes handlers still queued on the executor find no server.
StreamServer::~StreamServer() {
  closeDecoder();
  self_.reset();
}

// An unsigned value above the long long maximum also gives 0 instead of turning negative.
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

// The media receiver is opened before the stream is requested, because the request carries its
// address and port. Exceptions pass to the caller and may leave display_ or transport_ set;
// restart clears them with closeStream before its next try.
awaitable<json> StreamServer::start(ds::Tunnel& tunnel) {
  display_ = co_await tunnel.connectDisplay();
  transport_ = co_await display_->openMediaReceiver(ds::mediaReceiveBufferBytes, ds::mediaSendBufferBytes);
  engine_log::info("media receiver buffer " + std::to_string(transport_->receiveBufferGranted()) + " bytes");
  ds::StreamRequest request;
  request.receiverAddress = transport_->address();
  request.receiverPort = transport_->port();
  request.senderAddress = display_->senderAddress();
  request.displayId = 1;
  request.sessionIdentifier = ds::makeSessionIdentifier();
  request.rtcpFeedback = true;
  request.longTermReferences = false;
  const json answer = co_await display_->startStream(request);

  // Each level is checked, so an answer of another shape leaves an empty object, and the lookups
  // below then give 0.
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
  // The address is kept even when the port is missing or out of range: fromPhone can then still
  // filter by address, while no RTCP is sent.
  phoneAddress_.reset();
  std::error_code error;
  const asio::ip::address sender = asio::ip::make_address(request.senderAddress, error);
  if (!error) {
    phoneAddress_ = sender;
    if (sourcePort > 0 && sourcePort <= std::numeric_limits<std::uint16_t>::max()) {
      rtcpDestination_.emplace(sender, static_cast<std::uint16_t>(sourcePort));
    }
  }
  // Silence is counted from here. forgetStream leaves lastDatagram_ alone, so without this a
  // restarted stream would be judged by the previous one's last datagram.
  lastDatagram_ = clock_();
  // The phone's first key frame may be lost, or gone before we listened: ask for one at once
  // instead of waiting for its next periodic one (which some phones never send).
  lastPictureLoss_ = clock_();
  sendPictureLoss();
  co_return config;
}

// Without a destination there is no phone address either, and fromPhone then refuses every sender;
// handleDatagram can still be called directly.
void StreamServer::configureForTesting(std::uint32_t localSsrc, std::uint32_t remoteSsrc,
                                       std::optional<asio::ip::udp::endpoint> rtcpDestination,
                                       std::unique_ptr<ds::MediaTransport> transport) {
  localSsrc_ = localSsrc;
  remoteSsrc_ = remoteSsrc;
  rtcpDestination_ = std::move(rtcpDestination);
  phoneAddress_ = rtcpDestination_ ? std::optional<asio::ip::address>(rtcpDestination_->address()) : std::nullopt;
  transport_ = std::move(transport);
  lastDatagram_ = clock_();
}

// ---------------------------------------------------------------------------------------------
// Keeping the stream

awaitable<void> StreamServer::keepStreaming(ds::Tunnel& tunnel, ReceiveLoop receive) {
  using namespace asio::experimental::awaitable_operators;
  // settled turns an exception into a result. Without it asio's || would not count a throwing
  // receive loop as finished and would go on waiting for untilLost.
  for (;;) {
    auto race = co_await (settled(receive()) || untilLost());
    // A shut-down cancels both sides: that is no loss to report or recover from.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
    std::string why;
    if (race.index() == 1) {
      why = std::get<1>(std::move(race));
    } else {
      // A receive loop that returns normally counts as a loss too, for example when there is no
      // transport.
      const std::exception_ptr failure = std::get<0>(race).failure();
      why = failure ? "the receive loop failed: " + failureMessage(failure) : "the receive loop ended";
    }
    engine_log::warning("live video lost (" + why + "), restarting the stream");
    co_await restart(tunnel);
  }
}

// Without a display service, as after configureForTesting, only silence can end the wait.
awaitable<std::string> StreamServer::untilLost() {
  using namespace asio::experimental::awaitable_operators;
  const std::string quiet = "no datagram for " + integerText(silenceLimit.count()) + " ms";
  if (!display_) {
    co_await untilSilent();
    co_return quiet;
  }
  auto race = co_await (settled(display_->untilEnded()) || untilSilent());
  co_return race.index() == 0 ? std::string("the display service connection ended") : quiet;
}

// Silence is polled every 250 ms, so a loss is noticed roughly 5000 to 5250 ms after the last
// datagram.
awaitable<void> StreamServer::untilSilent() {
  for (;;) {
    co_await sleepFor(pictureLossInterval);
    if (clock_() - lastDatagram_ >= silenceLimit) co_return;
  }
}

// With every start failing, the waits are 500, 1000, 2000, 4000 and then 8000 ms each time.
// closeStream runs in every round, so it also clears what a half-finished start left behind.
awaitable<void> StreamServer::restart(ds::Tunnel& tunnel) {
  std::chrono::milliseconds delay = restartFirstDelay;
  for (;;) {
    co_await closeStream();
    co_await sleepFor(delay);
    Settled<json> started = co_await settled(start(tunnel));
    // A cancelled start also settles as a failure; without this check the loop would take a
    // shut-down for one more failed try.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
    if (!started.failure()) {
      const json config = started.take();
      engine_log::info("live video up again: " + integerText(configInteger(config, "CustomWidth")) + "x" +
                       integerText(configInteger(config, "CustomHeight")));
      co_return;
    }
    engine_log::debug("restarting the stream failed: " + failureMessage(started.failure()));
    delay = std::min(delay * 2, restartLongestDelay);
  }
}

// ---------------------------------------------------------------------------------------------
// Receive loop

awaitable<void> StreamServer::receiveLoop() {
  if (!transport_) co_return;
  // The largest UDP payload: nothing the socket hands over is cut.
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    const ds::MediaTransport::Received received = co_await transport_->receive(asio::buffer(buffer));
    // Skipped before lastDatagram_ is touched, so other senders cannot keep a lost stream looking
    // alive.
    if (!fromPhone(received.sender)) continue;
    handleDatagram(std::span<const std::uint8_t>(buffer.data(), received.size));
  }
}

// Anyone on the machine can reach the receiver's port: only the phone's datagrams count.
bool StreamServer::fromPhone(const asio::ip::udp::endpoint& sender) const {
  // With no known phone address nothing is accepted. With an RTCP destination the port must match
  // as well as the address.
  if (!phoneAddress_) return false;
  if (rtcpDestination_) return sender == *rtcpDestination_;
  return sender.address() == *phoneAddress_;
}

void StreamServer::handleDatagram(std::span<const std::uint8_t> datagram) {
  // Noted before any parsing, so that RTCP, which is not read further, still shows that the phone
  // is there.
  lastDatagram_ = clock_();
  ++datagramsReceived_;
  if (datagram.size() < ds::rtpFixedHeaderBytes) return;
  if (hooks_ != nullptr) hooks_->packetArrived(ds::rtpTimestamp(datagram));
  // The mask takes off the RTP marker bit, which shares this byte with the payload type.
  if (ds::isRtcpPayloadType(datagram[1] & 0x7F)) return;
  const std::optional<ds::RtpPacket> packet = ds::parseRtpPacket(datagram);
  if (!packet) return;
  // Without an SSRC in the answer the first packet names the stream; another one is not ours.
  if (remoteSsrc_ == 0) remoteSsrc_ = packet->ssrc;
  if (packet->ssrc != remoteSsrc_) return;

  extendedHighestSequence_ = ds::extendHighestSequence(extendedHighestSequence_, packet->sequence);
  notePacketForReport(packet->sequence, packet->timestamp);
  // The cast makes 0 follow 65535. A jump from 10 to 12 drops the half-built fragment and marks
  // the current unit, since neither can be completed across the hole. If the lost packet carried
  // the marker, the next unit joins the marked one and both are dropped. Late and repeated packets
  // count as breaks too.
  if (lastSequence_ && packet->sequence != static_cast<std::uint16_t>(*lastSequence_ + 1)) {
    fragment_.clear();
    unit_.corrupt = true;
  }
  // Moves only forwards: packet 9 after 12 differs by 65533, so 12 stays and 13 is still the
  // expected successor.
  if (!lastSequence_ || static_cast<std::uint16_t>(packet->sequence - *lastSequence_) < 32768) {
    lastSequence_ = packet->sequence;
  }

  // fragment_ carries a NAL unit split over several packets from one call to the next.
  ds::depacketiseHevc(packet->payload, fragment_, [this](std::span<const std::uint8_t> nal) { addNal(nal); });

  if (packet->marker) {
    if (hooks_ != nullptr) hooks_->frameCompleted();
    completeUnit();
  }
}

// Collects one NAL unit into the current access unit. Parameter sets are copied out before the
// corrupt check, so they are kept even when their unit is dropped, and a later key unit can build
// a decoder from them.
void StreamServer::addNal(std::span<const std::uint8_t> nal) {
  if (nal.empty()) return;
  const int type = ds::hevc::nalType(nal);
  if (type == ds::hevc::vpsType) vps_.emplace(nal.begin(), nal.end());
  if (type == ds::hevc::spsType) {
    sps_.emplace(nal.begin(), nal.end());
    tracker_.feedSps(nal);
  }
  if (type == ds::hevc::ppsType) pps_.emplace(nal.begin(), nal.end());
  if (ds::hevc::isKeyPicture(type)) unit_.key = true;
  if (type == ds::hevc::vpsType || type == ds::hevc::spsType || type == ds::hevc::ppsType) unit_.parameterSets = true;
  ++unit_.nalUnits;
  if (unit_.corrupt) return;  // dropped whole at its end: its bytes are not kept
  // The start code counts towards the limit, so annexB never grows past maximumUnitBytes.
  if (unit_.annexB.size() + sizeof startCode + nal.size() > maximumUnitBytes) {
    engine_log::debug("video unit dropped: larger than " + integerText(static_cast<long long>(maximumUnitBytes)) +
                      " bytes");
    unit_.corrupt = true;
    // The swap gives the memory back; clear() would keep the capacity.
    std::vector<std::uint8_t>().swap(unit_.annexB);
    return;
  }
  unit_.annexB.insert(unit_.annexB.end(), std::begin(startCode), std::end(startCode));
  // Taken after the start code was added, so the offset points at the slice's own header. With a
  // 20-byte NAL unit before it, the slice begins at 4 + 20 + 4 = 28.
  if (ds::hevc::isSlice(type) && unit_.firstSliceSize == 0) {
    unit_.firstSliceOffset = unit_.annexB.size();
    unit_.firstSliceSize = nal.size();
  }
  unit_.annexB.insert(unit_.annexB.end(), nal.begin(), nal.end());
}

// Decides what becomes of the finished unit: dropped, used to renew the decoder, or decoded. unit_
// is reset first, so that every early return leaves it ready for the next packet. Units dropped
// for loss or rest are reported to the tracker, because later pictures may refer to them.
void StreamServer::completeUnit() {
  AccessUnit unit = std::move(unit_);
  unit_ = AccessUnit{};
  // Starts the next buffer at the last one's capacity, which saves regrowing it for units of
  // similar size.
  unit_.annexB.reserve(unit.annexB.capacity());
  if (unit.nalUnits == 0) return;
  if (unit.corrupt) {
    // A unit with a hole is dropped whole; what refers to it can no longer be decoded.
    engine_log::debug("video unit dropped: packets lost");
    tracker_.noteDropped();
    return;
  }
  if (resting_) {
    tracker_.noteDropped();
    return;
  }
  // A key unit ends a pending refresh whether or not a decoder is left to drop (a hard refresh
  // may have dropped it): a refresh left pending would drop this unit and wait for another.
  if (refreshPending_ && unit.key) {
    closeDecoder();
    refreshPending_ = false;
    tracker_.reset();
  }
  // The three parameter sets may come from earlier units; a decoder starts only at a key unit,
  // which needs no earlier picture.
  if (!decoder_ && unit.key && vps_ && sps_ && pps_) buildDecoder();
  if (decoder_ && !refreshPending_) {
    const std::span<const std::uint8_t> slice(unit.annexB.data() + unit.firstSliceOffset, unit.firstSliceSize);
    // A key unit is not checked, as it refers to nothing before it. For others a failed check
    // leaves a refresh pending, so the unit is not decoded.
    if (!unit.key && !tracker_.checkSlice(slice)) {
      handleDecodeError();
      if (refreshPending_) {
        tracker_.noteDropped();
        return;
      }
    }
    // The buffer is moved away here, so slice must not be used after this call.
    decoder_->decode(std::move(unit.annexB));
    ++framesDecoded_;
    tracker_.commit(unit.key);
  }
}

// Leaves decoder_ empty when the factory throws. awaitingKeyUnit then holds, and
// decoderRefreshLoop asks for another key picture to try again with.
void StreamServer::buildDecoder() {
  if (decodingStopped_) return;
  std::weak_ptr<StreamServer*> self = self_;
  asio::any_io_executor executor = executor_;
  // An error reaches the event loop after the fact: one from a decoder that a key unit has since
  // replaced says nothing of the new one, and must not start a refresh of it (which would drop
  // the pictures after that key unit and wait for yet another).
  const std::uint64_t generation = ++decoderGeneration_;
  // Does nothing but post, since the decoder may report from its own thread while the refresh
  // state belongs to the event loop. The weak reference lets the handler outlive the server.
  ds::DecodeErrorHandler onError = [self, executor, generation] {
    asio::post(executor, [self, generation] {
      const auto server = self.lock();
      if (server && (*server)->decoder_ && (*server)->decoderGeneration_ == generation) (*server)->handleDecodeError();
    });
  };
  try {
    decoder_ = decoderFactory_(ds::ParameterSets{*vps_, *sps_, *pps_}, emit_, std::move(onError));
  } catch (const std::exception& error) {
    engine_log::debug(std::string("decoder build failed: ") + error.what());
    decoder_.reset();
  }
}

// The decoder is dropped even if its close throws, so decoder_ is empty afterwards in either case.
void StreamServer::closeDecoder() {
  if (!decoder_) return;
  try {
    decoder_->close();
  } catch (const std::exception& error) {
    engine_log::debug(std::string("decoder close failed: ") + error.what());
  }
  decoder_.reset();
}

// ---------------------------------------------------------------------------------------------
// Refresh and reports

bool StreamServer::sendPictureLoss() {
  if (!rtcpDestination_ || !transport_ || !transport_->isOpen()) return false;
  const std::array<std::uint8_t, 12> packet = pictureLossPacket(localSsrc_, remoteSsrc_);
  if (!transport_->trySend(asio::buffer(packet), *rtcpDestination_)) {
    engine_log::debug("picture-loss request failed");
    return false;
  }
  return true;
}

// A coroutine only in form: it sends at once and never waits.
awaitable<void> StreamServer::requestPictureLoss() {
  sendPictureLoss();
  co_return;
}

void StreamServer::handleDecodeError() {
  engine_log::debug("video decode error: refresh pending");
  const auto now = clock_();
  // Errors at 0, 100 and 260 ms send requests at 0 and 260 ms. The refresh is marked pending in
  // each case, so decoderRefreshLoop asks again if no key unit comes.
  if (!lastPictureLoss_ || now - *lastPictureLoss_ >= pictureLossInterval) {
    lastPictureLoss_ = now;
    sendPictureLoss();
  }
  refreshPending_ = true;
}

// Waiting for a key unit while the phone streams: no decoder yet, or a hard refresh dropped it.
bool StreamServer::awaitingKeyUnit() const {
  // Only RTP media packets are counted, so a phone that has sent nothing but RTCP is not asked.
  return !decoder_ && !decodingStopped_ && !resting_ && mediaPacketsReceived_ > 0;
}

void StreamServer::setResting(bool resting) {
  // Repeating the current state does nothing, so it causes no extra key picture request.
  if (resting == resting_) return;
  resting_ = resting;
  if (resting) {
    engine_log::info("video decoding paused: the application shows its screen capture");
    // A refresh would ask the phone for key pictures that nothing decodes.
    refreshPending_ = false;
    closeDecoder();
    return;
  }
  engine_log::info("video decoding resumed: key picture requested");
  // Noting the time keeps decoderRefreshLoop from sending a second request within the interval.
  lastPictureLoss_ = clock_();
  sendPictureLoss();
}

// Repeats the picture-loss request while a key unit is needed, as either a request or its answer
// may be lost.
awaitable<void> StreamServer::decoderRefreshLoop() {
  for (;;) {
    co_await sleepFor(pictureLossInterval);
    if (resting_ || (!refreshPending_ && !awaitingKeyUnit())) continue;
    // A key unit arriving now (its parameter sets come first) answers the request sent for it;
    // another one would make the phone encode a second key picture after it.
    if ((unit_.key || unit_.parameterSets) && !unit_.corrupt) continue;
    const auto now = clock_();
    // handleDecodeError shares this time. If it sent a request at 100 ms, a check at 250 ms is too
    // early and the one at 500 ms sends.
    if (lastPictureLoss_ && now - *lastPictureLoss_ < pictureLossInterval) continue;
    lastPictureLoss_ = now;
    sendPictureLoss();
  }
}

// Updates the packet count and the jitter estimate of RFC 3550. Arrival time is put into 90 kHz
// ticks to match the RTP timestamps: two packets with the same timestamp arriving 10 ms apart
// differ by 900, which moves a jitter of 0 to 56.25.
void StreamServer::notePacketForReport(std::uint16_t sequence, std::uint32_t timestamp) {
  if (!baseSequence_) baseSequence_ = sequence;
  ++mediaPacketsReceived_;
  const double arrival = std::chrono::duration<double>(clock_().time_since_epoch()).count() * 90000.0;
  const double transit = arrival - static_cast<double>(timestamp);
  if (previousTransit_) {
    // Transit differences wrap with the 32-bit timestamp.
    double difference = std::fabs(transit - *previousTransit_);
    // Folds the difference to the shorter way round the 32-bit circle: 4294967000 becomes 296.
    difference = std::fmod(difference, 4294967296.0);
    if (difference > 2147483648.0) difference = 4294967296.0 - difference;
    jitter_ += (difference - jitter_) / 16.0;
  }
  previousTransit_ = transit;
}

// Sends nothing until a first media packet has set the base sequence and both a destination and a
// local SSRC are known.
awaitable<void> StreamServer::rtcpLoop() {
  for (;;) {
    co_await sleepFor(receiverReportInterval);
    if (!rtcpDestination_ || !transport_ || !transport_->isOpen() || !baseSequence_ || localSsrc_ == 0) continue;
    const std::uint32_t highest = extendedHighestSequence_;
    // Both ends count: a base of 100 and a highest of 199 make 100 expected packets.
    const std::uint64_t expected = static_cast<std::uint32_t>(highest - *baseSequence_) + std::uint64_t{1};
    const std::uint64_t received = mediaPacketsReceived_;
    // Signed, because repeated packets can make more arrive than were expected; the loss is then
    // negative and the fraction is reported as 0.
    const std::int64_t expectedInterval = static_cast<std::int64_t>(expected - expectedAtLastReport_);
    const std::int64_t receivedInterval = static_cast<std::int64_t>(received - receivedAtLastReport_);
    expectedAtLastReport_ = expected;
    receivedAtLastReport_ = received;
    const std::int64_t lostInterval = expectedInterval - receivedInterval;
    ReceptionReport report;
    report.senderSsrc = localSsrc_;
    report.sourceSsrc = remoteSsrc_;
    // The fraction is in 256ths: 10 lost of 100 expected gives 2560 / 100 = 25.
    report.fractionLost =
        expectedInterval > 0 && lostInterval > 0 ? static_cast<std::uint8_t>((lostInterval << 8) / expectedInterval) : 0;
    report.cumulativeLost = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(received), -0x800000,
                                 0x7FFFFF));
    report.extendedHighestSequence = highest;
    report.jitter = static_cast<std::uint32_t>(jitter_);
    const std::array<std::uint8_t, 32> packet = receiverReportPacket(report);
    transport_->trySend(asio::buffer(packet), *rtcpDestination_);
  }
}

// The flag is set before closing and forgetStream does not clear it, so no later key unit or
// restart builds a decoder.
void StreamServer::stopDecoding() {
  decodingStopped_ = true;
  closeDecoder();
}

// The decoder is closed first, so that its thread can no longer store a frame size or readiness
// after forgetStream has cleared them.
awaitable<void> StreamServer::closeStream() {
  closeDecoder();
  if (transport_) transport_->close();
  if (display_) {
    try {
      co_await display_->close();
    } catch (const std::exception& error) {
      engine_log::debug(std::string("display service close failed: ") + error.what());
    }
  }
  forgetStream();
}

// The decoder is closed (its thread joined): nothing writes the frame size any more.
void StreamServer::forgetStream() {
  // Parameter sets, sequence state and report counters must not carry over into a new stream. The
  // resting state, hooks, emitter, broadcast and running totals stay, as does decoderGeneration_,
  // by which late errors from an old decoder are still told apart.
  display_.reset();
  transport_.reset();
  localSsrc_ = 0;
  remoteSsrc_ = 0;
  rtcpDestination_.reset();
  phoneAddress_.reset();
  fragment_.clear();
  unit_ = AccessUnit{};
  lastSequence_.reset();
  extendedHighestSequence_ = 0;
  vps_.reset();
  sps_.reset();
  pps_.reset();
  tracker_ = ds::ReferenceTracker{};
  refreshPending_ = false;
  lastPictureLoss_.reset();
  baseSequence_.reset();
  mediaPacketsReceived_ = 0;
  expectedAtLastReport_ = 0;
  receivedAtLastReport_ = 0;
  previousTransit_.reset();
  jitter_ = 0.0;
  frameWidth_.store(0);
  frameHeight_.store(0);
  ready_.store(false);
}

awaitable<void> StreamServer::close() {
  stopDecoding();
  co_await closeStream();
}

// ---------------------------------------------------------------------------------------------
// Frames handed on

void StreamServer::setFrameEmitter(ds::PixelBufferEmitter emit) { emit_ = std::move(emit); }

// The exchange itself takes no lock, while emitDefault calls the broadcast on the decoder's
// thread.
StreamServer::FrameBroadcast StreamServer::replaceFrameBroadcast(FrameBroadcast broadcast) {
  return std::exchange(broadcast_, std::move(broadcast));
}

// Copies the picture row by row on the decoder's thread, because the source rows may carry
// padding: at width 100 a row is 400 bytes, whatever bytesPerRow is. Once the lock succeeds, every
// way out unlocks the buffer.
void StreamServer::emitDefault(ds::PixelBuffer& buffer) {
  if (buffer.lockBaseAddress(true) != 0) return;
  const int width = buffer.width();
  const int height = buffer.height();
  const std::uint8_t* base = buffer.baseAddress();
  if (base == nullptr || width <= 0 || height <= 0) {
    buffer.unlockBaseAddress();
    return;
  }
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  frameBytes_.resize(row * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    std::memcpy(frameBytes_.data() + row * static_cast<std::size_t>(y), base + buffer.bytesPerRow() * static_cast<std::size_t>(y),
                std::min(row, buffer.bytesPerRow()));
  }
  buffer.unlockBaseAddress();
  // The size is stored before readiness is set, so whoever sees ready() also finds the frame's
  // size.
  frameWidth_.store(width);
  frameHeight_.store(height);
  framesEmitted_.fetch_add(1);
  setReady();
  // The broadcast gets a reference to a buffer that the next frame overwrites; it must copy what
  // it wants to keep.
  if (broadcast_) broadcast_(frameBytes_, width, height);
}

void StreamServer::noteFrame(int width, int height) {
  framesEmitted_.fetch_add(1);
  if (ready_.load()) return;
  frameWidth_.store(width);
  frameHeight_.store(height);
  setReady();
}

void StreamServer::setReady() {
  // Only the call that turns the flag from false to true posts the event. The post keeps
  // readyEvent_ on the event loop, though frames come from the decoder's thread.
  if (ready_.exchange(true)) return;
  std::weak_ptr<StreamServer*> self = self_;
  asio::post(executor_, [self] {
    if (const auto server = self.lock()) (*server)->readyEvent_.notify();
  });
}

// The flag is checked again after each wake-up, since closing the stream may have cleared it in
// between.
awaitable<void> StreamServer::untilReady() {
  while (!ready_.load()) co_await readyEvent_.wait();
}

}  // namespace tessaray_engine
