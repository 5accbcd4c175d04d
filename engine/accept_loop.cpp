/*
 * Admits connections up to a bound and hands each one on with a slot that stands for its place.
 * ConnectionBound and its slots share one counter through a shared_ptr, so a slot can still give
 * its place back after the bound is gone. take() raises the counter, and the slot that ends up
 * holding the pointer lowers it once. acceptConnections asks for a slot only after an accept
 * succeeds, then passes socket and slot to serve, whose work can keep the slot alive through
 * holdingSlot.
 */
#include "accept_loop.h"

#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "engine_log.h"
#include "text_format.h"

namespace tessaray_engine {

ConnectionBound::ConnectionBound(std::size_t limit) : limit_(limit), open_(std::make_shared<std::size_t>(0)) {}

ConnectionBound::Slot::Slot(Slot&& other) noexcept : open_(std::move(other.open_)) {}

ConnectionBound::Slot& ConnectionBound::Slot::operator=(Slot&& other) noexcept {
  // Without this test, self-assignment would lower the count while the connection stays open.
  if (this != &other) {
    if (open_) --*open_;
    open_ = std::move(other.open_);
  }
  return *this;
}

ConnectionBound::Slot::~Slot() {
  if (open_) --*open_;
}

std::optional<ConnectionBound::Slot> ConnectionBound::take() {
  if (*open_ >= limit_) return std::nullopt;
  ++*open_;
  return Slot(open_);
}

asio::awaitable<void> holdingSlot(ConnectionBound::Slot slot, asio::awaitable<void> task) {
  // The slot lives in this coroutine's frame, so its place is freed whether the task returns or
  // throws.
  const ConnectionBound::Slot held = std::move(slot);
  co_await std::move(task);
}

template <typename Protocol>
asio::awaitable<void> acceptConnections(asio::basic_socket_acceptor<Protocol>& acceptor, ConnectionBound& bound,
                                        std::string name,
                                        std::function<void(typename Protocol::socket, ConnectionBound::Slot)> serve) {
  bool failing = false;
  bool refusing = false;
  for (;;) {
    std::error_code error;
    typename Protocol::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
    // The second test also ends the loop when the acceptor was closed but the accept reported
    // something else.
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) {
      if (!failing) {
        engine_log::warning(name + " accept failed: " + error.message() + " — trying again every " +
                            integerText(acceptRetryPause.count()) + " ms");
      }
      failing = true;
      asio::steady_timer pause(acceptor.get_executor(), acceptRetryPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      if (error == asio::error::operation_aborted) co_return;
      continue;
    }
    failing = false;
    std::optional<ConnectionBound::Slot> slot = bound.take();
    if (!slot) {
      if (!refusing) {
        engine_log::warning(name + " refuses connections: " + integerText(static_cast<long long>(bound.limit())) +
                            " are open");
      }
      refusing = true;
      // Passing error keeps a failed close from throwing out of the loop.
      socket.close(error);
      continue;
    }
    refusing = false;
    serve(std::move(socket), std::move(*slot));
  }
}

// The template's body is in a .cpp, so each protocol used elsewhere must be instantiated here.
template asio::awaitable<void> acceptConnections<asio::ip::tcp>(
    asio::basic_socket_acceptor<asio::ip::tcp>&, ConnectionBound&, std::string,
    std::function<void(asio::ip::tcp::socket, ConnectionBound::Slot)>);
template asio::awaitable<void> acceptConnections<asio::local::stream_protocol>(
    asio::basic_socket_acceptor<asio::local::stream_protocol>&, ConnectionBound&, std::string,
    std::function<void(asio::local::stream_protocol::socket, ConnectionBound::Slot)>);

}  // namespace tessaray_engine
