#pragma once

// Coroutines that one owner starts and must end: each runs on its own (co_spawn) with a
// cancellation signal of its own, so the owner can cancel them all and wait until every one has
// finished. A task's failure ends only that task; tasks report their own failures.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>

namespace tessaray_engine {

class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor executor);
  // Cancels what still runs; the tasks end on the executor later.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(asio::awaitable<void> task);
  // Terminal cancellation of every running task: the operation each awaits fails with
  // operation_aborted, and so does its next co_await.
  void cancel();
  // Until no task runs.
  asio::awaitable<void> wait();
  std::size_t running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessaray_engine
