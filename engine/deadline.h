#pragma once

// Racing operations: settled() turns an operation's outcome, failure included, into a value, so
// that a race (asio's ||, which waits for the first success) is won by whichever operation ends
// first; beforeDeadline() awaits an operation with a time limit: when the limit passes first,
// the operation is cancelled (asio's per-operation cancellation), waited for, and TimedOut is
// thrown. Its own failure propagates as it is.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

namespace tessaray_engine {

class TimedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A struct rather than a variant: asio's || flattens variant results into its own.
template <typename T>
struct Settled {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  std::variant<Value, std::exception_ptr> outcome;

  std::exception_ptr failure() const { return outcome.index() == 1 ? std::get<1>(outcome) : nullptr; }
  // The value, or the failure rethrown.
  Value take() {
    if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
    return std::get<0>(std::move(outcome));
  }
};

template <typename T>
asio::awaitable<Settled<T>> settled(asio::awaitable<T> operation) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      co_return Settled<T>{std::monostate{}};
    } else {
      // Into a local first: GCC 12 destroys a temporary of an expression holding co_await twice.
      T value = co_await std::move(operation);
      co_return Settled<T>{std::move(value)};
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_return Settled<T>{failure};
}

namespace deadline_detail {

inline asio::awaitable<void> sleepUntil(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace deadline_detail

template <typename T>
asio::awaitable<T> beforeDeadline(asio::awaitable<T> operation, std::chrono::steady_clock::time_point deadline,
                                  std::string what) {
  using namespace asio::experimental::awaitable_operators;
  auto race = co_await (settled(std::move(operation)) || deadline_detail::sleepUntil(deadline));
  if (race.index() == 1) throw TimedOut(what);
  if constexpr (std::is_void_v<T>) {
    std::get<0>(race).take();
  } else {
    co_return std::get<0>(race).take();
  }
}

}  // namespace tessaray_engine
