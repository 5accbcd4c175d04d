// TaskGroup and the deadline helpers on a real io_context with real timers.

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "../DeviceServices/test_support.h"
#include "deadline.h"
#include "task_group.h"

namespace tessaray_engine {
namespace {

using namespace std::chrono_literals;
using device_services::testing::runTask;
using device_services::testing::sleepFor;
using Clock = std::chrono::steady_clock;

asio::awaitable<int> valueAfter(std::chrono::milliseconds delay, int value) {
  co_await sleepFor(delay);
  co_return value;
}

asio::awaitable<int> failureAfter(std::chrono::milliseconds delay) {
  co_await sleepFor(delay);
  throw std::runtime_error("failed");
}

// The deadline of five seconds is far beyond the 5 ms of work, so a helper that slept until the
// deadline would fail the limit of two seconds.
TEST(BeforeDeadline, AnswersTheValueOrTheFailureAsSoonAsTheOperationEnds) {
  asio::io_context io;
  EXPECT_EQ(runTask(io, beforeDeadline(valueAfter(5ms, 7), Clock::now() + 5s, "value")), 7);
  const auto start = Clock::now();
  EXPECT_THROW(runTask(io, beforeDeadline(failureAfter(5ms), Clock::now() + 5s, "failure")), std::runtime_error);
  // The failure did not wait for the deadline.
  EXPECT_LT(Clock::now() - start, 2s);
}

// The operation sees the time-out as operation_aborted at its own co_await and rethrows it. The
// caller gets TimedOut instead, carrying the text passed to beforeDeadline.
TEST(BeforeDeadline, CancelsTheOperationAtTheDeadline) {
  asio::io_context io;
  bool cancelled = false;
  auto stuck = [&]() -> asio::awaitable<void> {
    try {
      co_await sleepFor(1h);
    } catch (const std::system_error& error) {
      cancelled = error.code() == asio::error::operation_aborted;
      throw;
    }
  };
  const auto start = Clock::now();
  try {
    runTask(io, beforeDeadline(stuck(), Clock::now() + 50ms, "stuck"));
    ADD_FAILURE() << "no time-out";
  } catch (const TimedOut& error) {
    EXPECT_STREQ(error.what(), "stuck");
  }
  EXPECT_TRUE(cancelled);
  EXPECT_LT(Clock::now() - start, 2s);
}

// After 50 ms the 10 ms task has ended and counted itself, and the throwing one has ended without
// counting, so ended is 1 and two tasks still run. Cancelling brings ended to 3.
TEST(TaskGroup, CancelEndsEveryTaskAndWaitReturnsOnceAllHaveEnded) {
  asio::io_context io;
  TaskGroup tasks(io.get_executor());
  int ended = 0;
  auto task = [&](std::chrono::milliseconds delay) -> asio::awaitable<void> {
    // Swallows the cancellation so that the count below is reached on that path too.
    try {
      co_await sleepFor(delay);
    } catch (...) {
    }
    ++ended;
  };
  tasks.spawn(task(1h));
  tasks.spawn(task(1h));
  // This lambda may be a temporary because it captures nothing; the coroutine never reads the
  // closure after it is gone.
  tasks.spawn([]() -> asio::awaitable<void> {
    co_await sleepFor(1ms);
    throw std::runtime_error("a failure ends only its own task");
  }());
  tasks.spawn(task(10ms));
  runTask(io, sleepFor(50ms));
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(tasks.running(), 2u);
  const auto start = Clock::now();
  tasks.cancel();
  runTask(io, tasks.wait());
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_LT(Clock::now() - start, 2s);
  // Waiting on an idle group returns at once.
  runTask(io, tasks.wait(), 1s);
}

// The loop has no exit of its own, so wait() can return only if the cancellation arrives at
// sleepFor. The count taken afterwards must then stay the same while io runs on.
TEST(TaskGroup, ACancelledTaskStopsAtItsNextAwait) {
  asio::io_context io;
  TaskGroup tasks(io.get_executor());
  int steps = 0;
  // Named: a coroutine lambda's captures live in the closure, which must outlive the task.
  auto loop = [&]() -> asio::awaitable<void> {
    for (;;) {
      ++steps;
      co_await sleepFor(1ms);
    }
  };
  tasks.spawn(loop());
  runTask(io, sleepFor(20ms));
  tasks.cancel();
  runTask(io, tasks.wait());
  const int atCancel = steps;
  runTask(io, sleepFor(20ms));
  EXPECT_EQ(steps, atCancel);
}

}  // namespace
}  // namespace tessaray_engine
