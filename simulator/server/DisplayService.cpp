#include "DisplayService.h"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <random>

#include "ServiceConnection.h"
#include "ServiceError.h"
#include "Simulator.h"

namespace phonesim {
namespace {

asio::ip::address loopbackAddress(const ServiceRequest& request, std::string_view key) {
  std::error_code error;
  auto address = asio::ip::make_address(request.text(key, 64), error);
  if (error || !address.is_loopback()) {
    throw ServiceError("bad_request", "\"" + std::string(key) + "\" must be a loopback address");
  }
  return address;
}

std::uint32_t randomSsrc() {
  static std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> distribution(1, 0xffffffffu);
  return distribution(generator);
}

// Counts the receiver's RTCP packets until the socket is closed.
asio::awaitable<void> receiveRtcp(std::shared_ptr<asio::ip::udp::socket> socket,
                                  Simulator* simulator) {
  std::array<std::uint8_t, 2048> packet{};
  asio::ip::udp::endpoint from;
  try {
    for (;;) {
      co_await socket->async_receive_from(asio::buffer(packet), from, asio::use_awaitable);
      ++simulator->counters().rtcpPackets;
    }
  } catch (const std::exception&) {
    // Closed with the stream.
  }
}

}  // namespace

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
    if (stream_) throw ServiceError("stream_already_started", "a stream runs on this connection");

    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<asio::ip::udp::socket>(executor);
    std::error_code error;
    socket->open(sender.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), error);
    if (!error) socket->bind(asio::ip::udp::endpoint(sender, 0), error);
    if (error) throw ServiceError("stream_failed", "cannot open the stream socket: " + error.message());
    stream_ = socket;
    asio::co_spawn(socket->get_executor(), receiveRtcp(socket, &simulator_), asio::detached);

    const auto width = simulator_.phone().config().width;
    const auto height = simulator_.phone().config().height;
    const std::uint32_t localSsrc = randomSsrc();
    const std::uint32_t remoteSsrc = randomSsrc();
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

void DisplayService::stopStream() {
  if (!stream_) return;
  std::error_code ignored;
  stream_->close(ignored);
  stream_.reset();
  simulator_.log("display.stop");
}

void DisplayService::closed() { stopStream(); }

}  // namespace phonesim
