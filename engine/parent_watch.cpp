#include "parent_watch.h"

#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace tessaray_engine {

asio::awaitable<void> parentEnded(pid_t parent) {
  const int pidfd = ::pidfd_open(parent, 0);
  if (pidfd < 0) {
    if (errno == ESRCH) co_return;
    throw std::system_error(errno, std::generic_category(), "watch the application");
  }
  asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, pidfd);
  // The number may have been reused between getppid() and pidfd_open(): while it is still our
  // parent, the pidfd is that process.
  if (::getppid() != parent) co_return;
  co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

}  // namespace tessaray_engine
