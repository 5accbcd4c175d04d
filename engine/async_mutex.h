#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <system_error>
#include <utility>

namespace tessaray_engine {

// A first-come, first-served lock for coroutines of one executor. unlock() hands the lock to
// the oldest waiter directly, so nobody can slip in between.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_) mutex_->unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  // Cancelling the wait throws operation_aborted and leaves the lock to the others.
  asio::awaitable<Guard> lock() {
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    const auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor);
    waiters_.push_back(waiter);
    std::error_code ignored;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!waiter->granted) {
      std::erase_if(waiters_, [&](const std::weak_ptr<Waiter>& queued) { return queued.lock() == waiter; });
      throw std::system_error(asio::error::operation_aborted);
    }
    co_return Guard(this);
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor)
        : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  void unlock() {
    // A waiter whose coroutine was destroyed unresumed is gone from the queue's point of view.
    while (!waiters_.empty()) {
      const std::shared_ptr<Waiter> next = waiters_.front().lock();
      waiters_.pop_front();
      if (!next) continue;
      next->granted = true;
      next->timer.cancel();
      return;
    }
    locked_ = false;
  }

  bool locked_ = false;
  std::deque<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace tessaray_engine
