#pragma once

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct xcb_connection_t;
struct xcb_auth_info_t;

namespace phonesim {

// The desktop's shared clipboard, which a phone's pasteboard shares with the computer beside
// it: the text of the CLIPBOARD selection of an X display, read as UTF-8 text (UTF8_STRING) the
// way any X client pastes it. The simulator draws on the offscreen platform and has no window
// of its own there, so this is a plain X connection of its own (libxcb) on the display it is
// given, opened at the first read and again after a failure.
//
// Runs on the simulator's I/O thread and never blocks it: the X connection is waited on through
// asio, and its opening handshake, which libxcb only does blocking, runs on a thread of its own
// over a socket this class connected itself and can shut down. A read gives up after `timeout`
// (a display or an owner that does not answer), takes at most `maxTextBytes` (a longer text, or
// one sent in increments, is refused), and one read runs at a time (a second one meanwhile is
// refused). Each request is stamped with the server's time and names a property of its own, and
// only the answer carrying both is taken: an owner that answers twice, or late, never makes a
// later paste take an earlier text.
using DesktopClipboardDeadline = std::chrono::steady_clock::time_point;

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
  static constexpr std::size_t propertyCount = 4;
  using Deadline = DesktopClipboardDeadline;
  struct Atoms {
    std::uint32_t clipboard = 0;
    std::uint32_t utf8String = 0;
    std::uint32_t incr = 0;
    std::uint32_t properties[propertyCount] = {};
  };

  asio::awaitable<std::string> connect(Deadline deadline);  // an error, or empty
  // The display's socket, connected without blocking; -1 with `error` set when it cannot be.
  asio::awaitable<int> openSocket(const std::string& host, int number, Deadline deadline, std::string& error);
  // libxcb's handshake over `socket` (taken) on a thread of its own, given up (the socket shut
  // down) at the deadline; the connection, or nullptr.
  asio::awaitable<xcb_connection_t*> handshake(int socket, xcb_auth_info_t* auth, Deadline deadline);
  // Ends the handshake thread, if any, and hands over what it produced (nullptr: nothing usable).
  xcb_connection_t* stopHandshake();
  // The server's time now, read from a change of a property of our window; 0 when none came.
  asio::awaitable<std::uint32_t> serverTime(std::uint32_t property, Deadline deadline);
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
  std::size_t requests_ = 0;
  std::optional<asio::ip::address> tcpPeer_;  // the server's address, on a TCP display
  bool busy_ = false;

  // The handshake under way: its thread, the socket it runs on (ours, shut down to stop it), and
  // what it produced once `handshakeDone_` is set.
  std::thread handshakeThread_;
  int handshakeSocket_ = -1;
  std::mutex handshakeLock_;
  bool handshakeDone_ = false;
  xcb_connection_t* handshakeResult_ = nullptr;
};

}  // namespace phonesim
