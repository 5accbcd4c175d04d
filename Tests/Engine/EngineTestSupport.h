#pragma once

// Shared by the engine's entry, control API and process tests: an io_context on a thread of its
// own (the engine's one thread, as in the program) and blocking clients for its sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace tessaray_engine::testing {

// Runs an io_context on its own thread until destroyed; work reaches it through post().
class IoThread {
 public:
  IoThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Calls work on the io thread and answers its result (or rethrows its failure).
  template <typename Work>
  auto call(Work work) -> std::invoke_result_t<Work> {
    using Result = std::invoke_result_t<Work>;
    std::packaged_task<Result()> task(std::move(work));
    std::future<Result> result = task.get_future();
    asio::post(io_, [&task] { task(); });
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      throw std::runtime_error("io thread did not answer");
    }
    return result.get();
  }

  // Runs a coroutine on the io thread to its end and answers its value (or rethrows).
  template <typename T>
  T await(std::function<asio::awaitable<T>()> make, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::promise<T> promise;
    std::future<T> result = promise.get_future();
    asio::post(io_, [&] {
      asio::co_spawn(io_, make(), [&promise](std::exception_ptr failure, auto... value) {
        if (failure) {
          promise.set_exception(failure);
        } else if constexpr (sizeof...(value) == 0) {
          promise.set_value();
        } else {
          promise.set_value(std::move(value)...);
        }
      });
    });
    if (result.wait_for(bound) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return result.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A connected loopback TCP or Unix stream socket with bounded blocking reads.
class ClientSocket {
 public:
  static ClientSocket tcp(std::uint16_t port) {
    ClientSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    return socket;
  }
  static ClientSocket unix(const std::string& path) {
    ClientSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(socket.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to " + path);
    }
    return socket;
  }

  ClientSocket(ClientSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~ClientSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // What the peer sent, at most `limit` bytes, once some came within the timeout; none otherwise.
  std::optional<std::string> receive(std::size_t limit, std::chrono::milliseconds timeout) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::string chunk(limit, '\0');
    const ssize_t got = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (got <= 0) return std::nullopt;
    chunk.resize(static_cast<std::size_t>(got));
    return chunk;
  }

  // Everything until the peer closes; none when it has not closed within the timeout.
  std::optional<std::string> readToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::runtime_error("connection reset");
      if (got == 0) return out;
      out.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  explicit ClientSocket(int fd) : fd_(fd) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
  }
  int fd_;
};

// One exchange on a new connection: the bytes sent, everything the server wrote until it closed.
inline std::string httpExchange(std::uint16_t port, std::string_view request,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  ClientSocket socket = ClientSocket::tcp(port);
  socket.send(request);
  std::optional<std::string> reply = socket.readToEnd(timeout);
  if (!reply) throw std::runtime_error("the server did not close the connection");
  return *reply;
}

// A request as the application sends one: Host 127.0.0.1 with the port, the body's length.
inline std::string request(std::string_view method, std::string_view target, std::string_view body = {},
                           std::uint16_t port = 8080) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(port) + "\r\n";
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + std::string(body);
}

// The reply's body (after the blank line), or the whole text when there is none.
inline std::string replyBody(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? reply : reply.substr(end + 4);
}

// The bytes of a reply with status and body, as the engine frames every reply.
inline std::string replyBytes(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace tessaray_engine::testing
