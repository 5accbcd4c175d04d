/*
 * Runs coroutines around a state block shared with their completion handlers: spawn() adds a
 * signal to the list, the handler removes it, and wait() sleeps on idle until the list is empty.
 */
#include "task_group.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <list>

#include "async_event.h"

namespace tessaray_engine {

struct TaskGroup::State {
  explicit State(asio::any_io_executor executor) : executor(executor), idle(executor) {}

  asio::any_io_executor executor;
  // One signal per running task; a list, so that the entries stay where they are.
  std::list<asio::cancellation_signal> signals;
  device_services::AsyncEvent idle;
};

TaskGroup::TaskGroup(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

TaskGroup::~TaskGroup() { cancel(); }

void TaskGroup::spawn(asio::awaitable<void> task) {
  auto& signal = state_->signals.emplace_back();
  const auto entry = std::prev(state_->signals.end());
  // The handler's copy of state keeps the signal alive until the task ends, even if the group is
  // gone by then.
  asio::co_spawn(state_->executor, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [state = state_, entry](std::exception_ptr) {
                   state->signals.erase(entry);
                   if (state->signals.empty()) state->idle.notify();
                 }));
}

void TaskGroup::cancel() {
  for (auto& signal : state_->signals) signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> TaskGroup::wait() {
  // The local copy keeps the state through a suspension even without the group; the loop tests
  // again because a task may be spawned before the wait resumes.
  const std::shared_ptr<State> state = state_;
  while (!state->signals.empty()) co_await state->idle.wait();
}

std::size_t TaskGroup::running() const { return state_->signals.size(); }

}  // namespace tessaray_engine
