#pragma once

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct xcb_connection_t;

namespace phonesim {

// The desktop's shared clipboard, which a phone's pasteboard shares with the computer beside
// it: the text of the CLIPBOARD selection of an X display, read as UTF-8 text (UTF8_STRING) the
// way any X client pastes it. The simulator draws on the offscreen platform and has no window
// of its own there, so this is a plain X connection of its own (libxcb) on the display it is
// given, opened at the first read and again after a failure.
//
// Runs on the simulator's I/O thread and never blocks it: the X connection is waited on through
// asio. A read gives up after `timeout` (an owner that does not answer), takes at most
// `maxTextBytes` (a longer text, or one sent in increments, is refused), and one read runs at a
// time (a second one meanwhile is refused).
class DesktopClipboard {
 public:
  static constexpr std::size_t maxTextBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds timeout{1000};

  struct Read {
    std::optional<std::string> text;  // valid UTF-8 (bad sequences replaced), when read
    std::string error;                // why there is no text
  };

  // An empty display name: no clipboard; every read says so.
  DesktopClipboard(asio::any_io_executor executor, std::string display);
  ~DesktopClipboard();
  DesktopClipboard(const DesktopClipboard&) = delete;
  DesktopClipboard& operator=(const DesktopClipboard&) = delete;

  const std::string& display() const { return display_; }
  asio::awaitable<Read> readText();

 private:
  struct Atoms {
    std::uint32_t clipboard = 0;
    std::uint32_t utf8String = 0;
    std::uint32_t incr = 0;
    std::uint32_t property = 0;
  };
  using Deadline = std::chrono::steady_clock::time_point;

  asio::awaitable<std::string> connect(Deadline deadline);  // an error, or empty
  asio::awaitable<std::string> convert(Deadline deadline, std::string& text);
  // The reply to a request (to be freed), or nullptr on an error, a broken link or the deadline.
  asio::awaitable<void*> reply(unsigned int sequence, Deadline deadline);
  // False when the deadline passed first or the wait failed.
  asio::awaitable<bool> readable(Deadline deadline);
  void disconnect();

  asio::any_io_executor executor_;
  std::string display_;
  xcb_connection_t* connection_ = nullptr;
  std::optional<asio::posix::stream_descriptor> descriptor_;  // the connection's socket, not owned
  std::uint32_t window_ = 0;
  Atoms atoms_;
  bool busy_ = false;
};

}  // namespace phonesim
