/*
 * Runs one video stream per connection over a loopback UDP socket. A start request is validated,
 * the socket is bound, a VideoStream gets a duplicate of its descriptor, and a detached coroutine
 * reads RTCP from the same socket. Feedback flows back through that coroutine: it updates the
 * simulator's counters and asks the VideoStream for a key frame. The socket is the shared state
 * that ties these together, and closing it is what ends the reader.
 */
#include "DisplayService.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <random>

#include "RtcpFeedback.h"
#include "ServiceConnection.h"
#include "ServiceError.h"
#include "Simulator.h"
#include "VideoCounters.h"

namespace phonesim {
namespace {

// make_address parses numeric addresses only, so a host name such as "localhost" is refused just
// like an address outside loopback.
asio::ip::address loopbackAddress(const ServiceRequest& request, std::string_view key) {
  std::error_code error;
  auto address = asio::ip::make_address(request.text(key, 64), error);
  if (error || !address.is_loopback()) {
    throw ServiceError("bad_request", "\"" + std::string(key) + "\" must be a loopback address");
  }
  return address;
}

constexpr int sendBufferBytes = 4 << 20;

// The range starts at 1, so 0 is never drawn. The generator is seeded once and shared by all calls
// without a lock, so callers must not run concurrently.
std::uint32_t randomSsrc() {
  static std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> distribution(1, 0xffffffffu);
  return distribution(generator);
}

// Reads the receiver's RTCP until the socket is closed.
asio::awaitable<void> receiveRtcp(std::shared_ptr<asio::ip::udp::socket> socket,
                                  std::weak_ptr<VideoStream> video, std::uint32_t ssrc,
                                  Simulator* simulator) {
  std::array<std::uint8_t, 2048> packet{};
  asio::ip::udp::endpoint from;
  VideoCounters& counters = simulator->videoCounters();
  try {
    for (;;) {
      const std::size_t size =
          co_await socket->async_receive_from(asio::buffer(packet), from, asio::use_awaitable);
      // Counts datagrams, while the VideoCounters fields count the items readRtcp finds in them:
      // one datagram holding two items adds 1 here and 2 there.
      ++simulator->counters().rtcpPackets;
      for (const RtcpPacket& item : readRtcp(std::span(packet.data(), size))) {
        switch (item.kind) {
          case RtcpKind::companion: ++counters.companionPackets; break;
          case RtcpKind::rateControl: ++counters.rctlPackets; break;
          case RtcpKind::other: ++counters.otherRtcp; break;
          case RtcpKind::pictureLoss: {
            if (item.mediaSsrc != ssrc) {
              ++counters.otherRtcp;  // about a stream this is not
              break;
            }
            ++counters.pictureLossRequests;
            // Taken only for requests about this stream, so one for another SSRC does not use up
            // an ignore. The request is already counted, so pictureLossRequests includes the
            // ignored ones.
            const bool ignored = simulator->streamFaults().takeIgnoredPictureLoss();
            if (ignored) {
              ++counters.pictureLossIgnored;
            } else if (auto stream = video.lock()) {
              stream->requestKeyFrame();
            }
            simulator->log("display.pictureLoss", {{"ignored", ignored}});
            break;
          }
        }
      }
    }
  } catch (const std::exception&) {
    // Closed with the stream.
  }
}

}  // namespace

// Closing matters because receiveRtcp shares ownership of the socket: releasing stream_ alone
// would leave it open and the coroutine waiting.
DisplayService::~DisplayService() {
  if (stream_) {
    std::error_code ignored;
    stream_->close(ignored);
  }
}

asio::awaitable<ServiceHandler::Outcome> DisplayService::handle(const ServiceRequest& request) {
  const std::string& op = request.op();
  if (op == "startStream") {
    const auto receiver = loopbackAddress(request, "receiverAddress");
    const auto receiverPort = request.integer("receiverPort", 1, 65535);
    const auto sender = loopbackAddress(request, "senderAddress");
    if (request.integer("displayId", 0, 0xffff) != 1) {
      throw ServiceError("bad_request", "\"displayId\" must be 1");
    }
    const std::string sessionId = request.text("sessionId", 128);
    const bool rtcpFeedback = request.flag("rtcpFeedback", true);
    const bool longTermReferences = request.flag("longTermReferences", false);
    // Checked after the arguments, so a malformed request gets bad_request even while a stream
    // runs. No socket has been opened yet, so throwing here leaves the running stream as it was.
    if (stream_) throw ServiceError("stream_already_started", "a stream runs on this connection");

    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<asio::ip::udp::socket>(executor);
    std::error_code error;
    socket->open(sender.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), error);
    // Port 0 lets the system choose a free port, read back below as SourcePort. Each step runs
    // only while error is clear, so the first failure is the one reported.
    if (!error) socket->bind(asio::ip::udp::endpoint(sender, 0), error);
    // A key frame of a large screen is a burst of a few hundred datagrams.
    if (!error) socket->set_option(asio::socket_base::send_buffer_size(sendBufferBytes), error);
    // The duplicate refers to the same bound socket, so it shares the port on which receiveRtcp
    // listens, yet it stays open when stream_ is closed.
    const int senderFd = error ? -1 : ::dup(socket->native_handle());
    if (!error && senderFd < 0) error = std::error_code(errno, std::system_category());
    if (error) throw ServiceError("stream_failed", "cannot open the stream socket: " + error.message());
    stream_ = socket;

    // The screen's size now: the configured one unless a size change is in force.
    const auto size = simulator_.streamFaults().screenSize();
    const int width = size ? size->first : simulator_.phone().config().width;
    const int height = size ? size->second : simulator_.phone().config().height;
    const std::uint32_t localSsrc = randomSsrc();
    const std::uint32_t remoteSsrc = randomSsrc();
    VideoStream::Settings settings;
    settings.receiver = asio::ip::udp::endpoint(receiver, static_cast<std::uint16_t>(receiverPort));
    settings.ssrc = localSsrc;
    settings.fps = simulator_.screenFeed().fps();
    video_ = std::make_shared<VideoStream>(simulator_.screenFeed(), simulator_.streamFaults(),
                                           simulator_.videoCounters(), senderFd, std::move(settings));
    // The coroutine holds a share of the socket but only a weak reference to the video, so it does
    // not prolong the VideoStream's life. Its Simulator pointer is raw, so the simulator must
    // outlive it.
    asio::co_spawn(socket->get_executor(), receiveRtcp(socket, video_, localSsrc, &simulator_),
                   asio::detached);
    simulator_.log("display.start", {{"receiver", receiver.to_string()},
                                     {"receiverPort", receiverPort},
                                     {"sourcePort", socket->local_endpoint().port()},
                                     {"sessionId", sessionId},
                                     {"rtcpFeedback", rtcpFeedback},
                                     {"longTermReferences", longTermReferences}});
    co_return Outcome{Json{{"connection",
                            {{"streamConfig",
                              {{"SourcePort", socket->local_endpoint().port()},
                               {"RemoteSSRC", remoteSsrc},
                               {"LocalSSRC", localSsrc},
                               {"CustomWidth", width},
                               {"CustomHeight", height}}}}}}};
  }
  if (op == "stopStream") {
    stopStream();
    co_return Outcome{Json::object()};
  }
  throw ServiceError::unknownOperation("the display service", op);
}

// Does nothing without a stream, so closed() after a stopStream request logs no second
// display.stop. The close makes the pending receive fail, which ends receiveRtcp and releases its
// share of the socket.
void DisplayService::stopStream() {
  if (!stream_) return;
  std::error_code ignored;
  stream_->close(ignored);
  stream_.reset();
  video_.reset();
  simulator_.log("display.stop");
}

void DisplayService::closed() { stopStream(); }

}  // namespace phonesim
