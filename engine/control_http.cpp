/*
 * Serves the control API on loopback, one request per connection. An accept loop spawns a task for
 * each connection, which reads and checks the request, hands it to the handler, writes the reply
 * and closes the socket. Refusals become replies without reaching the handler, while other
 * failures travel as exceptions to the connection's task, which logs them and closes without a
 * reply. Listener, limits and tasks sit in one shared State that the coroutines keep alive by
 * their own references. The port must be opened with listen() before start(); stop() closes the
 * listener, then cancels and awaits the tasks.
 */
#include "control_http.h"

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <array>
#include <optional>
#include <stdexcept>
#include <variant>

#include "accept_loop.h"
#include "deadline.h"
#include "engine_log.h"
#include "json_text.h"
#include "task_group.h"
#include "text_format.h"

namespace tessaray_engine {

using asio::awaitable;
using asio::ip::tcp;

namespace {

// Changes only A to Z, whatever the locale, and leaves other bytes as they are. Header lookups
// rely on it, since the map holds lower-cased names.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The views point into text, so the caller has to keep that text alive while using them. Runs of
// blanks count as one separator and yield no empty words.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t position = 0;
  while ((position = text.find_first_not_of(asciiBlanks, position)) != std::string_view::npos) {
    const std::size_t end = std::min(text.find_first_of(asciiBlanks, position), text.size());
    found.push_back(text.substr(position, end - position));
    position = end;
  }
  return found;
}

// Empty text is no number, which makes a bare sign an invalid content-length and "localhost:" an
// invalid host.
bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The decimal value of a content-length, saturated far above any bound; none when it is not an
// integer.
std::optional<long long> contentLength(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!allDigits(text)) return std::nullopt;
  constexpr long long saturated = 1LL << 40;
  long long value = 0;
  // Clamping at every digit keeps the next multiplication by ten far inside long long, however
  // many digits the client sends.
  for (const char digit : text) value = std::min(saturated, value * 10 + (digit - '0'));
  return negative ? -value : value;
}

// A request that cannot be read to its end. It closes the connection without a reply; what
// deserves an answer is returned as an HttpReply instead.
class RequestFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A connection's socket with what has been read from it but not used yet.
struct HttpConnection {
  explicit HttpConnection(tcp::socket socket) : socket(std::move(socket)) {}

  tcp::socket socket;
  std::string buffered;
  // The client has closed its side. Remembered: a read after the end of input is not sure to
  // report the end again, and could wait until the request's time limit instead.
  bool ended = false;

  // More bytes into buffered; false at the end of input.
  awaitable<bool> fill() {
    if (ended) co_return false;
    std::array<char, 4096> chunk;
    std::error_code error;
    const std::size_t got =
        co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    // The end of input is a normal result here, since a client may close its side after sending.
    // Other errors are thrown.
    if (error == asio::error::eof) {
      ended = true;
      co_return false;
    }
    if (error) throw std::system_error(error);
    buffered.append(chunk.data(), got);
    co_return true;
  }

  // The next line without its line feed, charged to budget; a last line without one at the end
  // of input counts too. None at the end of input when nothing is left.
  awaitable<std::optional<std::string>> line(std::size_t& budget) {
    // Bytes before this index are known to hold no line feed, so a line arriving in pieces is not
    // scanned again from its start.
    std::size_t searched = 0;
    for (;;) {
      const std::size_t end = buffered.find('\n', searched);
      if (end != std::string::npos) {
        // The line feed is charged as well: with a budget of 10, "GET /ab\n" costs 8 and leaves 2
        // for the headers.
        if (end + 1 > budget) break;
        budget -= end + 1;
        std::string text = buffered.substr(0, end);
        buffered.erase(0, end + 1);
        co_return text;
      }
      // Without this check a client that never sends a line feed could grow the buffer until the
      // time limit. It can overshoot the budget by at most one chunk.
      if (buffered.size() > budget) break;
      searched = buffered.size();
      const bool more = co_await fill();
      if (!more) {
        if (buffered.empty()) co_return std::nullopt;
        // Cannot wrap below zero: the size was checked against the budget just above, and a fill
        // that reports the end adds nothing.
        budget -= buffered.size();
        co_return std::exchange(buffered, std::string());
      }
    }
    throw RequestFailure("request line and headers exceed the bound");
  }

  // Exactly count bytes; fails when the input ends first.
  awaitable<std::string> exactly(std::size_t count) {
    // Body bytes that arrived together with the headers are already in buffered and are used
    // first.
    while (buffered.size() < count) {
      const bool more = co_await fill();
      if (!more) throw RequestFailure("body cut short");
    }
    std::string body = buffered.substr(0, count);
    buffered.erase(0, count);
    co_return body;
  }

  // Reads and drops up to count bytes, until the input ends or fails.
  awaitable<void> drop(std::size_t count) {
    // May drop more than count, because whole chunks are cleared. The connection is of no use for
    // further requests afterwards.
    std::size_t dropped = std::min(count, buffered.size());
    buffered.clear();
    while (dropped < count) {
      const bool more = co_await fill();
      if (!more) break;
      dropped += buffered.size();
      buffered.clear();
    }
  }
};

// length is the client's claim as parsed, possibly negative or above the bounds; read() checks it
// before any body is read.
struct Head {
  HttpRequest request;
  long long length = 0;
};

// What reading gave: nothing to answer, a request for the handler, or a refusal.
using Outcome = std::variant<std::monostate, HttpRequest, HttpReply>;

HttpReply forbidden() { return {403, jsonText({{"error", "forbidden"}})}; }

HttpReply tooLarge(std::size_t limit) {
  return errorReply(413, "request_too_large",
                    "request body exceeds " + integerText(static_cast<long long>(limit)) + " bytes");
}

awaitable<std::optional<Head>> readHead(HttpConnection& connection, std::size_t headerBytes) {
  // One budget is handed by reference to every line() call, so the request line and headers share
  // the bound instead of each line having its own.
  std::size_t budget = headerBytes;
  std::optional<std::string> first = co_await connection.line(budget);
  if (!first) co_return std::nullopt;
  // parts views the text in first, which stays in this coroutine's frame; the request gets copies.
  const std::vector<std::string_view> parts = words(*first);
  if (parts.size() < 2) co_return std::nullopt;
  Head head;
  head.request.method = std::string(parts[0]);
  head.request.target = std::string(parts[1]);
  // Without a "?" find gives npos and substr keeps the whole target; "/open-app?x=1" becomes
  // "/open-app".
  head.request.path = head.request.target.substr(0, head.request.target.find('?'));
  for (;;) {
    std::optional<std::string> line = co_await connection.line(budget);
    // line() cuts at the line feed only, so the empty line of a CRLF client arrives as a lone
    // carriage return.
    if (!line || line->empty() || *line == "\r") break;
    const std::size_t colon = line->find(':');
    if (colon == std::string::npos) continue;
    const std::string_view text = *line;
    head.request.headers[lowerAscii(trimmed(text.substr(0, colon)))] = std::string(trimmed(text.substr(colon + 1)));
  }
  if (const auto length = head.request.headers.find("content-length"); length != head.request.headers.end()) {
    const std::optional<long long> value = contentLength(length->second);
    if (!value) throw RequestFailure("content-length is not an integer: " + length->second);
    head.length = *value;
  }
  co_return head;
}

// Why a request is forbidden, or none. The values are not echoed: they are the client's bytes.
std::optional<std::string_view> refusalReason(const HttpRequest& request) {
  if (request.headers.contains("origin")) return "an Origin header";
  // A request without a Host header is not refused on that ground.
  const auto host = request.headers.find("host");
  if (host != request.headers.end() && !isLoopbackHost(host->second)) return "a Host that is not loopback";
  return std::nullopt;
}

}  // namespace

HttpReply errorReply(int status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json error = nlohmann::ordered_json::object();
  error["code"] = code;
  error["message"] = message;
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["ok"] = false;
  object["error"] = std::move(error);
  return {status, jsonText(object)};
}

std::string httpReplyBytes(const HttpReply& reply) {
  return "HTTP/1.1 " + integerText(reply.status) +
         " OK\r\n"
         "Content-Type: application/json\r\n"
         "Content-Length: " +
         integerText(static_cast<long long>(reply.body.size())) +
         "\r\n"
         "Connection: close\r\n"
         "\r\n" +
         reply.body;
}

bool isLoopbackHost(std::string_view host) {
  std::string_view name = host;
  std::string_view rest;
  // The colons inside brackets belong to the address, so the port is looked for after "]":
  // "[::1]:8080" splits into "[::1]" and ":8080". An unbracketed "::1" splits at its first colon,
  // leaves an empty name and is rejected.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    rest = host.substr(close + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    rest = host.substr(colon);
  }
  if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return false;
  return name == "127.0.0.1" || name == "[::1]" || lowerAscii(name) == "localhost";
}

struct ControlHttpServer::State {
  // connectionBound reads this->limits because the parameter of that name has been moved from.
  // Members are initialised in declaration order, so limits has to stay declared before
  // connectionBound.
  State(asio::any_io_executor executor, Handler handler, HttpLimits limits)
      : executor(executor),
        handler(std::move(handler)),
        limits(std::move(limits)),
        acceptor(executor),
        connectionBound(this->limits.connections),
        tasks(executor) {}

  asio::any_io_executor executor;
  Handler handler;
  HttpLimits limits;
  tcp::acceptor acceptor;
  ConnectionBound connectionBound;
  TaskGroup tasks;  // the accept loop and every connection

  // Compares the path without its query, exactly and with letter case; the first matching entry
  // counts.
  std::optional<std::size_t> pathLimit(const std::string& path) const {
    for (const auto& [limited, limit] : limits.pathBodyLimits) {
      if (limited == path) return limit;
    }
    return std::nullopt;
  }

  // Reads what the client sends of a refused request's body, briefly, and answers the refusal.
  static awaitable<Outcome> refuse(std::shared_ptr<State> state, HttpConnection& connection, long long length,
                                   HttpReply reply) {
    if (length > 0) {
      // The declared length is only a claim, so bodyBytes caps what is read for a client that
      // announces far more.
      const std::size_t count = std::min(static_cast<std::size_t>(length), state->limits.bodyBytes);
      const auto deadline = std::chrono::steady_clock::now() + state->limits.discardTime;
      // Keep this a named local: GCC 12 destroys a temporary of an expression holding co_await
      // twice (deadline.h). The refusals in read() are named for the same effect.
      std::string what = "discarding a refused body";
      try {
        co_await beforeDeadline(connection.drop(count), deadline, std::move(what));
      } catch (const std::exception&) {
        // The reply goes out whatever the client did with its body.
      }
    }
    co_return reply;
  }

  // The order matters: origin and host are checked before any size, and both before the body is
  // read, so a forbidden request gets 403 even when it is also too large.
  static awaitable<Outcome> read(std::shared_ptr<State> state, HttpConnection& connection) {
    std::optional<Head> head = co_await readHead(connection, state->limits.headerBytes);
    if (!head) co_return std::monostate{};
    if (const std::optional<std::string_view> reason = refusalReason(head->request)) {
      engine_log::debug("http forbidden: " + std::string(*reason));
      HttpReply refusal = forbidden();
      Outcome refused = co_await refuse(state, connection, head->length, std::move(refusal));
      co_return refused;
    }
    // With a limit of 1000, a length of 1000 passes and 1001 is answered with 413.
    if (const std::optional<std::size_t> limit = state->pathLimit(head->request.path);
        limit && head->length > static_cast<long long>(*limit)) {
      HttpReply refusal = tooLarge(*limit);
      Outcome refused = co_await refuse(state, connection, head->length, std::move(refusal));
      co_return refused;
    }
    // Applies to paths with a limit of their own too, and ends without a reply.
    if (head->length > static_cast<long long>(state->limits.bodyBytes)) {
      throw RequestFailure("request body exceeds " + integerText(static_cast<long long>(state->limits.bodyBytes)) +
                           " bytes");
    }
    // A negative length skips this and leaves the body empty, as an absent one does.
    if (head->length > 0) head->request.body = co_await connection.exactly(static_cast<std::size_t>(head->length));
    co_return std::move(head->request);
  }

  // The deadline covers reading the request and discarding a refused body. The handler and the
  // write of the reply run outside it, so a slow handler is not cut off by requestTime.
  static awaitable<void> serve(std::shared_ptr<State> state, tcp::socket socket) {
    HttpConnection connection(std::move(socket));
    try {
      const auto deadline = std::chrono::steady_clock::now() + state->limits.requestTime;
      std::string what = "request not read in time";
      Outcome outcome = co_await beforeDeadline(read(state, connection), deadline, std::move(what));
      std::optional<HttpReply> reply;
      if (auto* refusal = std::get_if<HttpReply>(&outcome)) {
        reply = std::move(*refusal);
      } else if (auto* request = std::get_if<HttpRequest>(&outcome)) {
        HttpReply answer = co_await state->handler(std::move(*request));
        reply = std::move(answer);
      }
      // Still empty when reading ended without a usable request line; the socket is then just
      // closed.
      if (reply) {
        // asio does not copy the buffer, so the bytes need a name that lives until the write has
        // finished.
        const std::string bytes = httpReplyBytes(*reply);
        co_await asio::async_write(connection.socket, asio::buffer(bytes), asio::use_awaitable);
      }
    } catch (const std::exception& error) {
      engine_log::debug(std::string("http error: ") + error.what());
    }
    // Reached after success and failure alike. The client may already be gone, so errors from
    // closing are of no interest.
    std::error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_both, ignored);
    connection.socket.close(ignored);
  }

  static awaitable<void> accept(std::shared_ptr<State> state) {
    auto accepting = acceptConnections<tcp>(
        state->acceptor, state->connectionBound, "control http",
        [weak = std::weak_ptr<State>(state)](tcp::socket socket, ConnectionBound::Slot slot) {
          // The callback holds State weakly and so does not prolong its life; once State is gone,
          // the new socket is dropped and thereby closed. The slot moves into the connection's
          // task.
          if (const auto state = weak.lock()) state->tasks.spawn(holdingSlot(std::move(slot), serve(state, std::move(socket))));
        });
    co_await std::move(accepting);
  }
};

ControlHttpServer::ControlHttpServer(asio::any_io_executor executor, Handler handler, HttpLimits limits)
    : state_(std::make_shared<State>(std::move(executor), std::move(handler), std::move(limits))) {}

// Cancels without waiting, as a destructor cannot await. Coroutines still unwinding hold their own
// reference to State; use stop() where their end has to be awaited.
ControlHttpServer::~ControlHttpServer() {
  std::error_code ignored;
  state_->acceptor.close(ignored);
  state_->tasks.cancel();
}

bool ControlHttpServer::listen(std::uint16_t port) {
  const auto open = [this](std::uint16_t chosen) {
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), chosen);
    tcp::acceptor& acceptor = state_->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  };
  try {
    open(port);
    return false;
  } catch (const std::system_error& error) {
    engine_log::debug("control port " + integerText(port) + " unavailable: " + error.code().message());
    std::error_code ignored;
    // open() may have failed after the socket was opened, for instance in bind, and an acceptor
    // that is still open cannot be opened again.
    state_->acceptor.close(ignored);
  }
  // Port 0 makes the system choose; port() then tells which one. A failure here is not caught and
  // reaches the caller.
  open(0);
  return true;
}

// Gives 0 while the listener is not open, because the endpoint query then fails.
std::uint16_t ControlHttpServer::port() const {
  std::error_code error;
  const tcp::endpoint endpoint = state_->acceptor.local_endpoint(error);
  return error ? 0 : endpoint.port();
}

bool ControlHttpServer::listening() const { return state_->acceptor.is_open(); }

void ControlHttpServer::start() { state_->tasks.spawn(State::accept(state_)); }

awaitable<void> ControlHttpServer::stop() {
  // This copy keeps State alive across the wait, even if the server object is destroyed meanwhile.
  const std::shared_ptr<State> state = state_;
  std::error_code ignored;
  // Closing the listener before cancelling keeps new connections from joining the group being
  // emptied.
  state->acceptor.close(ignored);
  state->tasks.cancel();
  co_await state->tasks.wait();
}

}  // namespace tessaray_engine
