#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <system_error>

namespace tessaray_engine::device_services {

// A wake-up for coroutines on one executor: notify() resumes every coroutine waiting at that
// moment. The waiter re-checks its own condition after waking, so nothing is lost when notify()
// runs while nobody waits. Cancelling a wait throws operation_aborted.
class AsyncEvent {
 public:
  explicit AsyncEvent(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> wait() {
    const std::uint64_t generation = generation_;
    std::error_code error;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, error));
    // The timer never expires: it ends either by notify() (generation moved on) or because the
    // wait itself was cancelled.
    if (generation == generation_) throw std::system_error(asio::error::operation_aborted);
  }

  void notify() {
    ++generation_;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::uint64_t generation_ = 0;
};

}  // namespace tessaray_engine::device_services
