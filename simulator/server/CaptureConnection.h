#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CapturePool.h"
#include "Json.h"
#include "OutputQueue.h"
#include "ScreenFeed.h"

namespace phonesim {

class CaptureService;

// One client of the capture socket: device discovery and watching, and at most one open device
// whose frames go out through a pool of shared buffers (PROTOCOL.md, section 7). A frame goes out
// when the screen feed draws one, as a device's capture sends what its display shows, never
// faster than the session's frame duration. io_context thread only.
class CaptureConnection : public std::enable_shared_from_this<CaptureConnection> {
 public:
  using Socket = asio::local::stream_protocol::socket;
  static constexpr int protocolVersion = 1;
  // With onlyOnChange, how often a still screen says that it still shows the frame last sent.
  static constexpr std::chrono::milliseconds stillInterval{500};
  static constexpr const char* sizeChangedMessage = "the screen's size changed";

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
  void takeDrawn();
  void offer(ScreenFeed::FramePtr frame);
  void sendHeld();
  void sendFrame(const ScreenFrame& frame, std::chrono::steady_clock::time_point now);
  void sendStill(const ScreenFrame& frame, std::chrono::steady_clock::time_point now);
  std::int64_t presentationTime(const ScreenFrame& frame);
  void stopFrames();
  void send(const Json& message);
  void closeNow();

  Socket socket_;
  CaptureService& service_;
  OutputQueue output_;
  asio::steady_timer timer_;
  // Holds a frame back until the requested frame duration has passed since the last one.
  asio::steady_timer paceTimer_;
  bool closed_ = false;
  bool ending_ = false;
  bool watching_ = false;
  std::optional<std::string> device_;
  std::unique_ptr<CapturePool> pool_;
  // The newest frame the feed drew, handed from its thread to the io_context's: a frame drawn
  // before the last one was taken replaces it.
  struct Drawn {
    std::mutex mutex;
    ScreenFeed::FramePtr newest;
    bool posted = false;
  };
  const std::shared_ptr<Drawn> drawn_ = std::make_shared<Drawn>();
  // While frames flow: the feed draws only while someone subscribes, and tells of each frame.
  ScreenFeed::Subscription subscription_;
  std::chrono::nanoseconds period_{0};
  bool onlyOnChange_ = false;
  // The frame waiting for the frame duration to pass, the earliest time the next may go, and
  // when the last frame or still went out.
  ScreenFeed::FramePtr held_;
  std::chrono::steady_clock::time_point nextAllowed_;
  std::chrono::steady_clock::time_point lastOut_;
  std::uint64_t lastSentFrame_ = 0;
};

}  // namespace phonesim
