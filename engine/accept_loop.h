#pragma once

// The accept loop of the engine's listeners (control API, input socket, video socket).
//
// Each listener bounds its open connections: past the bound a new connection is accepted and
// closed at once, so that its client learns at once instead of waiting in the backlog, and so
// that local processes cannot take every descriptor the engine has. A failed accept (out of
// descriptors, mostly) is tried again after a pause instead of ending the loop or spinning. Each
// stretch of failures or refusals is logged once, as a warning, when it begins.

#include <asio/awaitable.hpp>
#include <asio/basic_socket_acceptor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaray_engine {

inline constexpr std::chrono::milliseconds acceptRetryPause{100};

// Counts the connections of one listener. Single-threaded: the event loop's.
class ConnectionBound {
 public:
  explicit ConnectionBound(std::size_t limit);

  // Held by one connection for its whole life; giving it up frees a place.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class ConnectionBound;
    explicit Slot(std::shared_ptr<std::size_t> open) : open_(std::move(open)) {}
    std::shared_ptr<std::size_t> open_;
  };

  // A place, or none when limit connections are open.
  std::optional<Slot> take();
  std::size_t open() const { return *open_; }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::shared_ptr<std::size_t> open_;
};

// Runs task holding slot until it ends, for the task group or co_spawn that serves a connection.
asio::awaitable<void> holdingSlot(ConnectionBound::Slot slot, asio::awaitable<void> task);

// Accepts until the acceptor is closed or the loop is cancelled, handing each admitted
// connection to serve (which starts its task and returns). name goes into the log lines.
template <typename Protocol>
asio::awaitable<void> acceptConnections(asio::basic_socket_acceptor<Protocol>& acceptor, ConnectionBound& bound,
                                        std::string name,
                                        std::function<void(typename Protocol::socket, ConnectionBound::Slot)> serve);

}  // namespace tessaray_engine
