/*
 * Runs one service conversation over a socket: a coroutine reads a length-prefixed JSON message,
 * requires a matching hello, then awaits the handler for each request before it reads the next.
 * Replies and pushed events go through one output queue, so they leave in the order they were
 * queued. Two flags drive the end: ending_ refuses new output while queued bytes drain, and
 * closed_ marks the socket as gone. Both paths finish in closeNow, which does its work once.
 */
#include "ServiceConnection.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "AppService.h"
#include "DisplayService.h"
#include "HidService.h"
#include "InstrumentsService.h"
#include "ServiceError.h"
#include "ServiceFrame.h"
#include "ServiceReply.h"
#include "Simulator.h"
#include "TunnelService.h"

namespace phonesim {
namespace {


// A new service needs a case here: readLoop and closeNow use handler_ without a null test. Two
// services share HidService.
std::unique_ptr<ServiceHandler> makeHandler(DeviceService service, Simulator& simulator,
                                            ServiceConnection& connection) {
  switch (service) {
    case DeviceService::tunnel: return std::make_unique<TunnelService>(simulator);
    case DeviceService::display: return std::make_unique<DisplayService>(simulator);
    case DeviceService::universalHid:
    case DeviceService::indigo: return std::make_unique<HidService>(simulator, connection);
    case DeviceService::appService: return std::make_unique<AppService>(simulator, connection);
    case DeviceService::instruments:
      return std::make_unique<InstrumentsService>(simulator, connection);
  }
  return nullptr;
}


}  // namespace

// The handler is built before delay_ and output_, so its constructor may keep the connection
// reference but must not push or pause through it.
ServiceConnection::ServiceConnection(Socket socket, DeviceService service, Simulator& simulator)
    : socket_(std::move(socket)),
      service_(service),
      simulator_(simulator),
      handler_(makeHandler(service, simulator, *this)),
      delay_(socket_.get_executor()),
      output_(socket_, simulator.outputBudget(), [this](std::error_code error) { written(error); }) {}

ServiceConnection::~ServiceConnection() = default;

void ServiceConnection::start() {
  simulator_.log("service.open", {{"service", rawValue(service_)}});
  // The coroutine holds the connection: nothing else owns it strongly.
  asio::co_spawn(socket_.get_executor(), readLoop(shared_from_this()), asio::detached);
}

// self lives in the coroutine frame, which keeps the members valid across each co_await although
// the simulator's lists hold only weak pointers.
asio::awaitable<void> ServiceConnection::readLoop([[maybe_unused]] std::shared_ptr<ServiceConnection> self) {
  bool greeted = false;
  try {
    while (!closed_ && !ending_) {
      std::array<std::uint8_t, ServiceFrame::prefixSize> prefix{};
      co_await asio::async_read(socket_, asio::buffer(prefix), asio::use_awaitable);
      const std::uint32_t length = ServiceFrame::decodeLength(prefix);
      // Tested before the body is allocated, since four bytes can announce almost 4 GiB. After a
      // refused length the start of the next frame is unknown, so the loop ends without a reply.
      if (!ServiceFrame::lengthAllowed(length)) {
        simulator_.log("service.badFrame", {{"service", rawValue(service_)}, {"length", length}});
        break;
      }
      std::string body(length, '\0');
      co_await asio::async_read(socket_, asio::buffer(body), asio::use_awaitable);

      // With exceptions off, bad JSON comes back as a discarded value. The frame boundary is still
      // intact, so the connection can go on.
      Json message = Json::parse(body, nullptr, false);
      if (message.is_discarded() || !message.is_object()) {
        send(errorReply(nullptr, "bad_request", "a message must be one JSON object"));
        continue;
      }
      // A missing id becomes null, which validRequestId refuses, so requests without an id get
      // bad_request.
      Json id = message.contains("id") ? message["id"] : Json();
      if (!validRequestId(id)) {
        send(errorReply(nullptr, "bad_request", "\"id\" must be a whole number from 0 to 2^53"));
        continue;
      }
      if (!message.contains("op") || !message["op"].is_string()) {
        send(errorReply(id, "bad_request", "\"op\" must be a string"));
        continue;
      }
      const std::string op = message["op"].get<std::string>();

      // Until the hello succeeds, a wrong op, protocol or service ends the connection after its
      // error reply, while the malformed messages above leave it open for another try.
      if (!greeted) {
        if (op != "hello") {
          send(errorReply(id, "hello_required", "the first request must be hello"));
          endAfterFlush();
          break;
        }
        const Json protocol = message.value("protocol", Json());
        // The type test comes first so that get is not called on a string. The value 1.0 is a
        // float and is refused just like 2.
        if (!protocol.is_number_integer() || protocol.get<std::int64_t>() != protocolVersion) {
          Json reply = errorReply(id, "unsupported_protocol", "protocol 1 required");
          reply["protocol"] = protocolVersion;
          send(reply);
          endAfterFlush();
          break;
        }
        const Json service = message.value("service", Json());
        if (!service.is_string() || service.get<std::string>() != rawValue(service_)) {
          send(errorReply(id, "wrong_service",
                          "this port carries " + std::string(rawValue(service_))));
          endAfterFlush();
          break;
        }
        greeted = true;
        send(okReply(id, {{"protocol", protocolVersion},
                          {"service", rawValue(service_)},
                          {"server", "PhoneSimulator"}}));
        continue;
      }
      if (op == "hello") {
        send(errorReply(id, "bad_request", "hello was already done on this connection"));
        continue;
      }

      ServiceHandler::Outcome outcome;
      bool failed = false;
      ServiceError failure("", "");
      try {
        // The request only refers to message, which outlives the awaited handler call within this
        // iteration.
        const ServiceRequest request(message);
        outcome = co_await handler_->handle(request);
      } catch (const ServiceError& error) {
        // Carried out of the catch so that success and failure pass the same closed_ test.
        // Exceptions of other types reach the outer catch and close the connection.
        failed = true;
        failure = error;
      }
      if (closed_) break;
      if (failed) {
        send(errorReply(id, failure.code(), failure.message()));
        continue;
      }
      if (outcome.result) send(okReply(id, std::move(*outcome.result)));
      if (outcome.closeAfter) {
        endAfterFlush();
        break;
      }
    }
  } catch (const std::exception&) {
    // End of file, a reset, or drop(): the connection is over either way.
    closeNow();
  }
  // When ending_ is set, queued output may still be on its way; written() or endAfterFlush() then
  // does the closing.
  if (!ending_) closeNow();
}

// Messages are dropped silently once the connection is ending or closed, so a last reply must be
// queued before endAfterFlush().
void ServiceConnection::send(const Json& message) {
  if (closed_ || ending_) return;
  if (!output_.push(ServiceFrame::encode(message), shared_from_this())) {
    ++simulator_.counters().overflows;
    simulator_.log("service.overflow",
                   {{"service", rawValue(service_)}, {"unreadBytes", output_.unreadBytes()}});
    closeNow();
  }
}

void ServiceConnection::pushEvent(std::string_view name, Json data) {
  send(Json{{"event", name}, {"data", std::move(data)}});
}

void ServiceConnection::written(std::error_code error) {
  if (error || ending_) closeNow();
}

// An idle queue has no write left whose completion could call written(), so the connection is
// closed right here in that case.
void ServiceConnection::endAfterFlush() {
  if (closed_ || ending_) return;
  ending_ = true;
  if (output_.idle()) closeNow();
}

void ServiceConnection::drop() { closeNow(); }

// closeNow cancels the timer, which makes the wait throw. The test after it covers a timer that
// had already expired when the cancel came, and a delay of zero. There is one timer, so a second
// pause must not overlap the first.
asio::awaitable<void> ServiceConnection::pause(std::chrono::milliseconds delay) {
  if (delay.count() > 0) {
    delay_.expires_after(delay);
    co_await delay_.async_wait(asio::use_awaitable);
  }
  if (closed_) throw std::system_error(asio::error::operation_aborted);
}

// closed_ is set before anything else so that calls coming back from the handler or the simulator
// return at once. Closing the socket fails the pending read, which ends readLoop through its
// catch.
void ServiceConnection::closeNow() {
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
  delay_.cancel();
  output_.clear();
  handler_->closed();
  simulator_.connectionClosed(*this);
}

}  // namespace phonesim
