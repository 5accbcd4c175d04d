#pragma once

// One connection that carries a simulated phone service: frames of a 4-byte big-endian length
// and a JSON object; requests answered by id, events pushed by the phone.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "async_event.h"

namespace tessaray_engine::device_services {

inline constexpr std::uint32_t serviceProtocolVersion = 1;
inline constexpr std::size_t serviceFrameLimit = 1048576;

class ServiceConnection : public std::enable_shared_from_this<ServiceConnection> {
 public:
  using Socket = asio::local::stream_protocol::socket;

  // Takes a connection that carries the service named serviceName and greets it; throws when
  // the far side is not that service in our protocol version.
  static asio::awaitable<std::shared_ptr<ServiceConnection>> open(Socket socket, std::string serviceName);

  ServiceConnection(Socket socket, std::string serviceName);
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

  // Sends one request and answers the "result" object of its reply; a failure reply throws
  // DeviceServicesError. Cancelling the wait abandons the request: it is not sent when it has
  // not been yet, and its late reply is ignored.
  asio::awaitable<nlohmann::json> request(std::string_view op, nlohmann::json arguments);

  // The next pushed event ({"event": NAME, "data": {...}}). Events that arrived before the
  // connection ended are all handed out before its failure is thrown.
  asio::awaitable<nlohmann::json> nextEvent();

  // Closes at once; whatever still waits fails with operation_aborted.
  void close();
  bool isClosed() const { return closed_; }

 private:
  struct Pending;

  void startReader();
  void startWriter();
  static asio::awaitable<void> readLoop(std::shared_ptr<ServiceConnection> self);
  static asio::awaitable<void> writeLoop(std::shared_ptr<ServiceConnection> self);
  void dispatch(nlohmann::json message);
  void readEnded(std::exception_ptr failure, bool fatal);
  void finish(Pending& pending, nlohmann::json reply, std::exception_ptr failure);

  Socket socket_;
  std::string serviceName_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;  // requests without their reply
  std::deque<std::shared_ptr<Pending>> writeQueue_;
  bool writing_ = false;
  bool closed_ = false;
  std::exception_ptr readFailure_;   // the read side ended: no more replies or events
  std::exception_ptr writeFailure_;  // nothing can be sent any more
  std::deque<nlohmann::json> events_;
  AsyncEvent eventsChanged_;
};

// Throws the bad-reply failure of `service`: it answered something that cannot be used.
[[noreturn]] void badReply(std::string_view service, std::string message);

}  // namespace tessaray_engine::device_services
