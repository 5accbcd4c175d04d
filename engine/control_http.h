#pragma once

// The control API's HTTP/1.1 server on 127.0.0.1: one request per connection, at most one reply,
// the connection closed afterwards in every case. It reads and bounds the request and refuses
// what must not reach the routes; the routes themselves are the handler's.
//
// Reading, all within requestTime of the connection:
//   - the request line and headers (at most headerBytes together): the line is split on blanks,
//     the method and target are its first two words, the path the target up to "?"; header
//     names are lower-cased and trimmed, values trimmed, a later header replaces an earlier one,
//     lines without ":" are ignored; they end at an empty line or the end of input;
//   - the body: "content-length" bytes (none when absent or negative).
// End of input before the request line, or a line of fewer than two words, closes the
// connection without a reply; so does any failure (time-out, a length that is not an integer,
// a body larger than bodyBytes or cut short, a failure of the handler), logged at debug level
// as "http error: ...".
//
// Refusals, answered after reading and discarding what the client sends of its body (at most
// bodyBytes, for at most discardTime) so that closing with unread input does not reset the
// connection before the client has read the reply:
//   - 403 {"error": "forbidden"} for a request carrying an Origin header, or a Host other than
//     127.0.0.1, localhost or [::1] (port optional): web pages in a browser must not reach the
//     phone, directly or through DNS rebinding;
//   - 413 {"ok": false, "error": {"code": "request_too_large", "message": "request body exceeds
//     N bytes"}} for a path with a smaller body limit of its own (any method) whose length is
//     above it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaray_engine {

struct HttpRequest {
  std::string method;
  std::string target;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string body;  // JSON text
};

// "HTTP/1.1 <status> OK" (the reason is "OK" for every status), Content-Type application/json,
// Content-Length, Connection close, CRLF line ends, then the body.
std::string httpReplyBytes(const HttpReply& reply);

// {"ok": false, "error": {"code": code, "message": message}} with that status.
HttpReply errorReply(int status, std::string_view code, std::string_view message);

// 127.0.0.1, localhost (any letter case) or [::1], each with or without ":port".
bool isLoopbackHost(std::string_view host);

struct HttpLimits {
  std::size_t headerBytes = 65536;
  std::size_t bodyBytes = 65536;
  std::chrono::steady_clock::duration requestTime = std::chrono::seconds(30);
  std::chrono::steady_clock::duration discardTime = std::chrono::milliseconds(500);
  // Connections open at once; more are closed as they come (accept_loop.h).
  std::size_t connections = 32;
  // Paths whose bodies have a smaller limit, answered with 413 above it.
  std::vector<std::pair<std::string, std::size_t>> pathBodyLimits;
};

class ControlHttpServer {
 public:
  // Runs on the executor; throws to close the connection without a reply.
  using Handler = std::function<asio::awaitable<HttpReply>(HttpRequest request)>;

  ControlHttpServer(asio::any_io_executor executor, Handler handler, HttpLimits limits = {});
  ~ControlHttpServer();
  ControlHttpServer(const ControlHttpServer&) = delete;
  ControlHttpServer& operator=(const ControlHttpServer&) = delete;

  // Listens on 127.0.0.1 at port with address reuse or, when that port cannot be bound, at a port
  // the system chooses. Answers true when it had to fall back. Throws std::system_error when
  // neither works.
  bool listen(std::uint16_t port);
  std::uint16_t port() const;
  bool listening() const;

  // Accepts connections, each handled as a task of its own, until stop().
  void start();
  // Closes the listener, cancels the connections still open and waits for them.
  asio::awaitable<void> stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessaray_engine
