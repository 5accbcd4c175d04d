#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "DeviceService.h"
#include "Json.h"
#include "OutputQueue.h"
#include "ServiceHandler.h"

namespace phonesim {

class Simulator;

// One connection that carries a device service after usbmuxd's Connect: reads frames, checks the
// hello, hands requests to the service's handler one at a time, and writes replies and pushed
// events in order. io_context thread only.
class ServiceConnection : public std::enable_shared_from_this<ServiceConnection> {
 public:
  using Socket = asio::local::stream_protocol::socket;
  static constexpr int protocolVersion = 1;

  ServiceConnection(Socket socket, DeviceService service, Simulator& simulator);
  ~ServiceConnection();

  void start();
  DeviceService service() const { return service_; }
  bool isOpen() const { return !closed_ && !ending_; }

  void pushEvent(std::string_view name, Json data);
  // Ends the connection once everything queued is written (the client reads it, then EOF).
  void endAfterFlush();
  // Closes at once: what a lost transport looks like to the client.
  void drop();

  // Waits within a request; throws when the connection is dropped meanwhile.
  asio::awaitable<void> pause(std::chrono::milliseconds delay);

 private:
  asio::awaitable<void> readLoop(std::shared_ptr<ServiceConnection> self);
  // Output beyond the connection's or the simulator's bound of unread output ends the
  // connection.
  void send(const Json& message);
  void written(std::error_code error);
  void closeNow();

  Socket socket_;
  DeviceService service_;
  Simulator& simulator_;
  std::unique_ptr<ServiceHandler> handler_;
  asio::steady_timer delay_;
  OutputQueue output_;
  bool ending_ = false;
  bool closed_ = false;
};

}  // namespace phonesim
