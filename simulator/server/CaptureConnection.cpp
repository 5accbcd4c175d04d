#include "CaptureConnection.h"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "CaptureService.h"
#include "EchoedText.h"
#include "MonotonicClock.h"
#include "ServiceError.h"
#include "ServiceFrame.h"
#include "ServiceReply.h"
#include "Simulator.h"

namespace phonesim {
namespace {

constexpr std::string_view serviceName = "capture";


std::uint64_t wholeField(const Json& object, const char* key, std::uint64_t minimum,
                         std::uint64_t maximum) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() < minimum ||
      it->get<std::uint64_t>() > maximum) {
    throw ServiceError("bad_request", std::string("\"") + key + "\" must be a whole number from " +
                                          std::to_string(minimum) + " to " +
                                          std::to_string(maximum));
  }
  return it->get<std::uint64_t>();
}

}  // namespace

CaptureConnection::CaptureConnection(Socket socket, CaptureService& service)
    : socket_(std::move(socket)),
      service_(service),
      output_(socket_, service.simulator().outputBudget(), [this](std::error_code error) {
        if (error || ending_) closeNow();
      }),
      timer_(socket_.get_executor()),
      paceTimer_(socket_.get_executor()) {}

CaptureConnection::~CaptureConnection() = default;

void CaptureConnection::start() {
  asio::co_spawn(socket_.get_executor(), readLoop(shared_from_this()), asio::detached);
}

asio::awaitable<void> CaptureConnection::readLoop([[maybe_unused]] std::shared_ptr<CaptureConnection> self) {
  bool greeted = false;
  try {
    while (!closed_ && !ending_) {
      std::array<std::uint8_t, ServiceFrame::prefixSize> prefix{};
      co_await asio::async_read(socket_, asio::buffer(prefix), asio::use_awaitable);
      const std::uint32_t length = ServiceFrame::decodeLength(prefix);
      if (!ServiceFrame::lengthAllowed(length)) {
        service_.simulator().log("capture.badFrame", {{"length", length}});
        break;
      }
      std::string body(length, '\0');
      co_await asio::async_read(socket_, asio::buffer(body), asio::use_awaitable);
      const Json message = Json::parse(body, nullptr, false);
      if (message.is_discarded() || !message.is_object()) {
        send(errorReply(nullptr, "bad_request", "a message must be one JSON object"));
        continue;
      }
      if (!message.contains("op") || !message["op"].is_string()) {
        send(errorReply(message.value("id", Json()), "bad_request", "\"op\" must be a string"));
        continue;
      }
      const std::string op = message["op"].get<std::string>();
      // A release is the one message without an id: it is never answered.
      if (greeted && op == "release" && !message.contains("id")) {
        release(message);
        continue;
      }
      const Json id = message.value("id", Json());
      if (!validRequestId(id)) {
        send(errorReply(nullptr, "bad_request", "\"id\" must be a whole number from 0 to 2^53"));
        continue;
      }
      if (!greeted) {
        const Json protocol = message.value("protocol", Json());
        const Json service = message.value("service", Json());
        if (op != "hello") {
          send(errorReply(id, "hello_required", "the first request must be hello"));
        } else if (!protocol.is_number_integer() || protocol.get<std::int64_t>() != protocolVersion) {
          Json reply = errorReply(id, "unsupported_protocol", "protocol 1 required");
          reply["protocol"] = protocolVersion;
          send(reply);
        } else if (!service.is_string() || service.get<std::string>() != serviceName) {
          send(errorReply(id, "wrong_service", "this socket carries capture"));
        } else {
          greeted = true;
          send(okReply(id, {{"protocol", protocolVersion},
                            {"service", serviceName},
                            {"server", "PhoneSimulator"}}));
          continue;
        }
        ending_ = true;
        if (output_.idle()) closeNow();
        break;
      }
      std::optional<Json> result;
      try {
        if (op == "open") {
          Json reply = okReply(id, open(message));
          co_await sendWithPool(reply);
          continue;
        }
        result = co_await handle(op, message);
      } catch (const ServiceError& error) {
        send(errorReply(id, error.code(), error.message()));
        continue;
      }
      if (result) send(okReply(id, std::move(*result)));
    }
  } catch (const std::exception&) {
    // End of file or a reset: the connection is over either way.
  }
  if (!ending_) closeNow();
}

asio::awaitable<std::optional<Json>> CaptureConnection::handle(const std::string& op,
                                                               const Json& message) {
  if (op == "hello") throw ServiceError("bad_request", "hello was already done on this connection");
  if (op == "listDevices") co_return Json{{"devices", service_.listJson()}};
  if (op == "watch") {
    watching_ = true;
    co_return Json{{"devices", service_.listJson()}};
  }
  if (op == "start") co_return startFrames(message);
  if (op == "stop") {
    stopFrames();
    co_return Json::object();
  }
  throw ServiceError("unknown_op", "unknown op \"" + echoed(op) + "\"");
}

Json CaptureConnection::open(const Json& message) {
  if (device_) throw ServiceError("already_open", "this connection has opened a device already");
  const auto it = message.find("uniqueID");
  if (it == message.end() || !it->is_string())
    throw ServiceError("bad_request", "\"uniqueID\" must be a string");
  const std::string uniqueID = it->get<std::string>();
  const CaptureDeviceEntry* entry = service_.devices().find(uniqueID);
  if (!entry) throw ServiceError("no_device", "no capture device \"" + echoed(uniqueID) + "\"");
  auto& faults = service_.faults();
  if (faults.openFailures > 0) {
    --faults.openFailures;
    ++service_.counters().openFailures;
    service_.simulator().log("capture.open", {{"uniqueID", uniqueID}, {"error", "open_failed"}});
    throw ServiceError("open_failed", "the device could not be opened (injected)");
  }
  // The size the screen is drawn at from now on (a frame drawn before a size change may still be
  // the latest); a camera shows the same picture.
  const auto [width, height] = service_.feed().size();
  try {
    pool_ = std::make_unique<CapturePool>(width, height, CapturePool::defaultCount);
  } catch (const std::system_error& error) {
    throw ServiceError("open_failed", error.what());
  }
  device_ = uniqueID;
  ++service_.counters().sessionsOpened;
  service_.simulator().log("capture.open", {{"uniqueID", uniqueID}});
  return Json{{"width", width},
              {"height", height},
              {"bytesPerRow", pool_->bytesPerRow()},
              {"pixelFormat", "BGRA"},
              {"bufferBytes", pool_->bufferBytes()},
              {"bufferCount", pool_->count()}};
}

asio::awaitable<void> CaptureConnection::sendWithPool(const Json& reply) {
  const std::string bytes = ServiceFrame::encode(reply);
  // The descriptor must ride on the reply's own bytes: wait until nothing else is queued.
  for (int waited = 0; !output_.idle(); ++waited) {
    if (waited == 1000 || closed_) {
      closeNow();
      co_return;
    }
    timer_.expires_after(std::chrono::milliseconds(1));
    co_await timer_.async_wait(asio::use_awaitable);
  }
  co_await socket_.async_wait(Socket::wait_write, asio::use_awaitable);
  if (closed_) co_return;
  iovec data{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  cmsghdr* message = CMSG_FIRSTHDR(&header);
  message->cmsg_level = SOL_SOCKET;
  message->cmsg_type = SCM_RIGHTS;
  message->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = pool_->fd();
  std::memcpy(CMSG_DATA(message), &fd, sizeof(int));
  ssize_t sent = -1;
  do {
    sent = ::sendmsg(socket_.native_handle(), &header, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    closeNow();
    co_return;
  }
  // The rest, if the socket took only part, follows as ordinary output.
  const auto rest = bytes.size() - static_cast<std::size_t>(sent);
  if (rest > 0 && !output_.push(std::string_view(bytes).substr(bytes.size() - rest), shared_from_this()))
    closeNow();
}

Json CaptureConnection::startFrames(const Json& message) {
  if (!pool_) throw ServiceError("not_open", "open a device first");
  const auto it = message.find("frameDuration");
  if (it == message.end() || !it->is_object())
    throw ServiceError("bad_request", "\"frameDuration\" must be an object");
  const std::uint64_t value = wholeField(*it, "value", 1, 1'000'000);
  const std::uint64_t timescale = wholeField(*it, "timescale", 1, 1'000'000'000);
  // From 1/240 s to 1 s.
  const std::uint64_t periodNs = value * 1'000'000'000ull / timescale;
  if (periodNs < 1'000'000'000ull / 240 || periodNs > 1'000'000'000ull)
    throw ServiceError("bad_request", "the frame duration must lie between 1/240 s and 1 s");
  const auto only = message.find("onlyOnChange");
  if (only != message.end() && !only->is_boolean())
    throw ServiceError("bad_request", "\"onlyOnChange\" must be a boolean");
  onlyOnChange_ = only != message.end() && only->get<bool>();
  period_ = std::chrono::nanoseconds(periodNs);
  // A session (re)started sends the screen as it is now, whatever went out before.
  lastSentFrame_ = 0;
  held_.reset();
  paceTimer_.cancel();
  nextAllowed_ = lastOut_ = std::chrono::steady_clock::now();
  if (!subscription_) {
    // On the feed's thread: only hand the frame over.
    subscription_ = service_.feed().subscribe(
        [drawn = drawn_, executor = socket_.get_executor(), weak = weak_from_this()](const ScreenFeed::FramePtr& frame) {
          {
            std::lock_guard lock(drawn->mutex);
            drawn->newest = frame;
            if (std::exchange(drawn->posted, true)) return;
          }
          asio::post(executor, [weak] {
            if (const auto self = weak.lock()) self->takeDrawn();
          });
        });
  }
  service_.simulator().log("capture.start", {{"periodNs", periodNs}, {"onlyOnChange", onlyOnChange_}});
  return Json::object();
}

void CaptureConnection::stopFrames() {
  paceTimer_.cancel();
  period_ = std::chrono::nanoseconds(0);
  subscription_.reset();
  held_.reset();
}

void CaptureConnection::takeDrawn() {
  ScreenFeed::FramePtr frame;
  {
    std::lock_guard lock(drawn_->mutex);
    frame = std::move(drawn_->newest);
    drawn_->posted = false;
  }
  // A frame drawn before the session stopped is not sent.
  if (!frame || closed_ || !subscription_) return;
  offer(std::move(frame));
}

void CaptureConnection::offer(ScreenFeed::FramePtr frame) {
  const auto now = std::chrono::steady_clock::now();
  if (onlyOnChange_ && frame->stamp.frameNumber == lastSentFrame_) {
    // The screen shows what the client has: nothing to copy, but now and then a word that the
    // phone is still there.
    if (now - lastOut_ >= stillInterval) sendStill(*frame, now);
    return;
  }
  if (held_) {
    // A frame already waits for its turn: the newest takes its place, so no older one follows it.
    held_ = std::move(frame);
    return;
  }
  if (now < nextAllowed_) {
    // Too soon after the last frame: it waits for its turn.
    held_ = std::move(frame);
    paceTimer_.expires_at(nextAllowed_);
    paceTimer_.async_wait([weak = weak_from_this()](std::error_code error) {
      const auto self = weak.lock();
      if (!error && self) self->sendHeld();
    });
    return;
  }
  sendFrame(*frame, now);
}

void CaptureConnection::sendHeld() {
  ScreenFeed::FramePtr frame = std::move(held_);
  if (!frame || closed_ || !subscription_) return;
  sendFrame(*frame, std::chrono::steady_clock::now());
}

std::int64_t CaptureConnection::presentationTime(const ScreenFrame& frame) {
  // The moment the phone drew the picture (a still one: drew it again).
  const std::int64_t presentation =
      static_cast<std::int64_t>(frame.stamp.stampNs) + service_.faults().ptsOffsetMs * 1'000'000;
  return presentation < 0 ? 0 : presentation;
}

void CaptureConnection::sendFrame(const ScreenFrame& frame, std::chrono::steady_clock::time_point now) {
  auto& counters = service_.counters();
  // Stalled, skipped or dropped, the frame is not the client's: the next one the feed draws is
  // offered again, so a still screen's picture still gets through once it can.
  if (service_.faults().stall) return;
  if (frame.width() != pool_->width() || frame.height() != pool_->height()) {
    // The pool holds pictures of the size at open. A frame drawn before the open at another size
    // is only skipped; a screen now drawn at another size ends the session, as a device's does
    // when its format changes, so that the client opens it again at once at the new size rather
    // than hearing nothing until its watchdog gives up.
    ++counters.framesSkipped;
    if (service_.feed().size() == std::pair(frame.width(), frame.height())) failSession(sizeChangedMessage);
    return;
  }
  const auto index = pool_->take();
  if (!index) {
    ++counters.framesDropped;
    return;
  }
  pool_->fill(*index, frame);
  // The phone's part of the road: the wait for the frame duration and the copy into the buffer.
  const std::uint64_t copied = monotonicNowNs();
  if (copied >= frame.stamp.stampNs) counters.drawnToSentNs += copied - frame.stamp.stampNs;
  lastSentFrame_ = frame.stamp.frameNumber;
  nextAllowed_ = now + period_;
  lastOut_ = now;
  ++counters.framesSent;
  counters.maxBuffersHeld = std::max<std::uint64_t>(counters.maxBuffersHeld, pool_->held());
  pushEvent("frame", {{"index", *index},
                      {"presentationTimeNs", presentationTime(frame)},
                      {"frameNumber", frame.stamp.frameNumber}});
}

void CaptureConnection::sendStill(const ScreenFrame& frame, std::chrono::steady_clock::time_point now) {
  if (service_.faults().stall) return;
  lastOut_ = now;
  ++service_.counters().stills;
  pushEvent("still", {{"presentationTimeNs", presentationTime(frame)}, {"frameNumber", frame.stamp.frameNumber}});
}

void CaptureConnection::release(const Json& message) {
  const auto it = message.find("index");
  if (!pool_ || it == message.end() || !it->is_number_unsigned() ||
      !pool_->release(it->get<std::uint64_t>())) {
    ++service_.counters().badReleases;
    service_.simulator().log("capture.badRelease");
  }
}

void CaptureConnection::pushEvent(std::string_view name, Json data) {
  send(Json{{"event", name}, {"data", std::move(data)}});
}

void CaptureConnection::failSession(const std::string& message) {
  if (closed_ || ending_) return;
  pushEvent("runtimeError", {{"message", message}});
  stopFrames();
  ending_ = true;
  if (output_.idle()) closeNow();
}

void CaptureConnection::send(const Json& message) {
  if (closed_ || ending_) return;
  if (!output_.push(ServiceFrame::encode(message), shared_from_this())) {
    ++service_.simulator().counters().overflows;
    service_.simulator().log("capture.overflow", {{"unreadBytes", output_.unreadBytes()}});
    closeNow();
  }
}

void CaptureConnection::drop() { closeNow(); }

void CaptureConnection::closeNow() {
  if (closed_) return;
  closed_ = true;
  stopFrames();
  std::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
  output_.clear();
  service_.connectionClosed(*this);
}

}  // namespace phonesim
