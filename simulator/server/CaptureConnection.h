#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "CapturePool.h"
#include "Json.h"
#include "OutputQueue.h"
#include "ScreenFeed.h"

namespace phonesim {

class CaptureService;

// One client of the capture socket: device discovery and watching, and at most one open device
// whose frames go out through a pool of shared buffers (PROTOCOL.md, section 7). io_context
// thread only.
class CaptureConnection : public std::enable_shared_from_this<CaptureConnection> {
 public:
  using Socket = asio::local::stream_protocol::socket;
  static constexpr int protocolVersion = 1;

  CaptureConnection(Socket socket, CaptureService& service);
  ~CaptureConnection();

  void start();
  bool isOpen() const { return !closed_; }
  bool watching() const { return watching_; }
  // The device this connection opened, if any.
  const std::optional<std::string>& openDevice() const { return device_; }
  std::size_t buffersHeld() const { return pool_ ? pool_->held() : 0; }

  void pushEvent(std::string_view name, Json data);
  // A runtime error of the open device: the event, then the connection ends.
  void failSession(const std::string& message);
  void drop();

 private:
  asio::awaitable<void> readLoop(std::shared_ptr<CaptureConnection> self);
  asio::awaitable<std::optional<Json>> handle(const std::string& op, const Json& message);
  asio::awaitable<void> sendWithPool(const Json& reply);
  Json open(const Json& message);
  Json startFrames(const Json& message);
  void release(const Json& message);
  void scheduleTick();
  void tick();
  void stopFrames();
  void send(const Json& message);
  void closeNow();

  Socket socket_;
  CaptureService& service_;
  OutputQueue output_;
  asio::steady_timer timer_;
  bool closed_ = false;
  bool ending_ = false;
  bool watching_ = false;
  std::optional<std::string> device_;
  std::unique_ptr<CapturePool> pool_;
  // While frames flow: the feed draws only while someone subscribes.
  ScreenFeed::Subscription subscription_;
  std::chrono::nanoseconds period_{0};
  std::chrono::steady_clock::time_point nextTick_;
  bool onlyOnChange_ = false;
  std::uint64_t lastFeedFrame_ = 0;
};

}  // namespace phonesim
