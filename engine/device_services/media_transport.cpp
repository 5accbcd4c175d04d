/*
 * Owns the UDP socket that media arrives on and feedback leaves from. The constructor opens it,
 * sizes its buffers and binds it, so a constructed object is ready for use. receive() and send()
 * suspend the calling coroutine, while trySend() goes straight to the descriptor and never waits.
 * After close(), trySend() answers false.
 */
#include "media_transport.h"

#include <sys/socket.h>

#include <asio/use_awaitable.hpp>
#include <limits>
#include <system_error>

namespace tessaray_engine::device_services {

namespace {

int socketOptionValue(std::size_t bytes) {
  // The kernel clamps to its own maximum; we only keep the value representable.
  return bytes > static_cast<std::size_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                           : static_cast<int>(bytes);
}

}  // namespace

MediaTransport::MediaTransport(const asio::any_io_executor& executor, const asio::ip::address& address,
                               std::size_t receiveBufferBytes, std::size_t sendBufferBytes)
    : socket_(executor) {
  const asio::ip::udp::endpoint endpoint(address, 0);
  socket_.open(endpoint.protocol());
  // Buffers are sized before the bind, so no datagram can arrive while the receive buffer still
  // has its default size.
  const int receiveBytes = socketOptionValue(receiveBufferBytes);
  if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &receiveBytes, sizeof receiveBytes) != 0) {
    socket_.set_option(asio::socket_base::receive_buffer_size(receiveBytes));
  }
  asio::socket_base::receive_buffer_size granted;
  socket_.get_option(granted);
  receiveBufferGranted_ = granted.value() > 0 ? static_cast<std::size_t>(granted.value()) : 0;
  socket_.set_option(asio::socket_base::send_buffer_size(socketOptionValue(sendBufferBytes)));
  socket_.bind(endpoint);
  // Port 0 was asked for, so the real port is known only after the bind.
  localEndpoint_ = socket_.local_endpoint();
}

asio::awaitable<MediaTransport::Received> MediaTransport::receive(asio::mutable_buffer buffer) {
  Received received;
  // The sender's endpoint lives in the coroutine frame and outlasts the wait; the caller must keep
  // the buffer's memory alive as long.
  received.size = co_await socket_.async_receive_from(buffer, received.sender, asio::use_awaitable);
  co_return received;
}

asio::awaitable<void> MediaTransport::send(asio::const_buffer datagram, const asio::ip::udp::endpoint& destination) {
  co_await socket_.async_send_to(datagram, destination, asio::use_awaitable);
}

bool MediaTransport::trySend(asio::const_buffer datagram, const asio::ip::udp::endpoint& destination) {
  if (!socket_.is_open()) return false;
  // A full send buffer fails at once instead of blocking the thread, and the datagram is not kept
  // for a retry.
  const ssize_t sent = ::sendto(socket_.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                                destination.data(), static_cast<socklen_t>(destination.size()));
  return sent >= 0 && static_cast<std::size_t>(sent) == datagram.size();
}

void MediaTransport::close() {
  // The error_code overload keeps close() from throwing.
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace tessaray_engine::device_services
