#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <stdlib.h>

namespace tessaray_engine::device_services::testing {

// A new private folder (mode 0700) under $TMPDIR or /tmp, for one test's sockets.
inline std::string makeTestFolder() {
  const char* temporary = std::getenv("TMPDIR");
  std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/device-services-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a test folder");
  return pattern;
}

// Runs one coroutine on io until it is done, and rethrows its
// failure. A task still running after the bound fails the test instead of hanging it.
template <typename T>
T runTask(asio::io_context& io, asio::awaitable<T> task,
          std::chrono::steady_clock::duration bound = std::chrono::seconds(20)) {
  using Result = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Result> result;
  std::exception_ptr failure;
  bool done = false;
  // The value travels in an optional: co_spawn needs a default for the failure case.
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<Result>> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      co_return std::monostate{};
    } else {
      co_return co_await std::move(inner);
    }
  };
  asio::co_spawn(io, wrapped(std::move(task)), [&](std::exception_ptr error, std::optional<Result> value) {
    done = true;
    failure = error;
    result = std::move(value);
  });
  // Other coroutines (a connection's reader) may stay pending: run only until this one is done.
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done && io.run_one_until(deadline) > 0) {
  }
  if (!done) throw std::runtime_error("task did not finish");
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The error code of the std::system_error that task throws, or a default code when it
// succeeds or throws anything else.
template <typename T>
asio::awaitable<std::error_code> errorOf(asio::awaitable<T> task) {
  try {
    co_await std::move(task);
  } catch (const std::system_error& error) {
    co_return error.code();
  } catch (...) {
  }
  co_return std::error_code{};
}

}  // namespace tessaray_engine::device_services::testing
