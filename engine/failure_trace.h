#pragma once

// What the engine prints when a failure escapes: the failure's own text, and the trace of the
// steps it escaped from. Steps wrap what fails inside them (std::throw_with_nested), outermost
// first, so the trace reads
//   engine failed: connect: No such file or directory
//   Trace (outermost step first):
//     while opening the tunnel (USB)
//     std::system_error: connect: No such file or directory

#include <asio/awaitable.hpp>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace tessaray_engine {

class StepFailure : public std::runtime_error {
 public:
  explicit StepFailure(const std::string& step) : std::runtime_error("while " + step) {}
};

// Runs operation; its failure is rethrown nested in StepFailure(step).
template <typename T>
asio::awaitable<T> during(std::string step, asio::awaitable<T> operation) {
  try {
    co_return co_await std::move(operation);
  } catch (...) {
    std::throw_with_nested(StepFailure(step));
  }
}

template <>
inline asio::awaitable<void> during(std::string step, asio::awaitable<void> operation) {
  try {
    co_await std::move(operation);
  } catch (...) {
    std::throw_with_nested(StepFailure(step));
  }
}

// The innermost failure's text.
std::string failureMessage(const std::exception_ptr& failure);
// "engine failed: <message>\nTrace (outermost step first):\n  ..." without a final line feed.
std::string failureReport(const std::exception_ptr& failure);

}  // namespace tessaray_engine
