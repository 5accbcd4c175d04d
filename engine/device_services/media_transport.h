#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tessaray_engine::device_services {

// The local UDP endpoint the phone's display stream arrives on (RTP) and the RTCP feedback
// leaves from.
class MediaTransport {
 public:
  // Binds to address (port chosen by the system) with the given socket buffer sizes. The
  // receive size is forced past the system's ceiling (SO_RCVBUFFORCE) where the process may,
  // else asked for plainly; receiveBufferGranted() tells what the kernel gave. Throws
  // std::system_error when the address cannot be bound.
  MediaTransport(const asio::any_io_executor& executor, const asio::ip::address& address,
                 std::size_t receiveBufferBytes, std::size_t sendBufferBytes);

  std::uint16_t port() const { return localEndpoint_.port(); }
  std::string address() const { return localEndpoint_.address().to_string(); }

  struct Received {
    std::size_t size = 0;
    asio::ip::udp::endpoint sender;
  };
  // One datagram into buffer; answers its size (a larger datagram is cut to the buffer) and
  // where it came from.
  asio::awaitable<Received> receive(asio::mutable_buffer buffer);
  asio::awaitable<void> send(asio::const_buffer datagram, const asio::ip::udp::endpoint& destination);
  // Sends at once without waiting; false when the datagram could not go (full buffer, error).
  bool trySend(asio::const_buffer datagram, const asio::ip::udp::endpoint& destination);

  // The receive buffer size the kernel reports (it counts its own overhead: twice the request).
  std::size_t receiveBufferGranted() const { return receiveBufferGranted_; }

  // Ends pending receives; closing twice is harmless.
  void close();
  bool isOpen() const { return socket_.is_open(); }

 private:
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint localEndpoint_;
  std::size_t receiveBufferGranted_ = 0;
};

}  // namespace tessaray_engine::device_services
