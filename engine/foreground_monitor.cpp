/*
 * Keeps a notification connection to the phone alive and folds what it reports into state_. run
 * owns the retry cycle and calls listen, which connects and then feeds each event through
 * applyEvent to applyRecord until something fails. Changes to the connection or the app are
 * written to state_ first and then announced through changed_, on which confirmForeground waits
 * before it looks at state_ again. There is no lock, so all of it has to stay on one thread.
 */
#include "foreground_monitor.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>

#include "deadline.h"
#include "engine_log.h"
#include "failure_detail.h"
#include "nested_records.h"
#include "text_format.h"
#include "unicode_text.h"

namespace tessaray_engine {

using asio::awaitable;
using device_services::InstrumentsService;
using nlohmann::json;

namespace {

// The integer state of an app in front, for records that carry no description.
constexpr int foregroundRunningState = 8;

double systemWallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

awaitable<void> steadySleep(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

const json* member(const json& record, const char* key) {
  const auto found = record.find(key);
  return found == record.end() ? nullptr : &*found;
}

// Whether a member says something: not null, false, 0, "" or an empty list or record.
bool saysSomething(const json* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return *value != 0;
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return !value->empty();
  return true;
}

// The member under first, or under second when first says nothing.
const json* either(const json& record, const char* first, const char* second) {
  // The second member is used even when it says nothing either, so the result may be null or an
  // empty value. With {"displayID": "", "bundleIdentifier": "a.b"} the answer is "a.b".
  const json* value = member(record, first);
  return saysSomething(value) ? value : member(record, second);
}

// A text member trimmed; anything else counts as empty.
std::string trimmedMember(const json* value) {
  return value != nullptr && value->is_string() ? trimmedText(value->get_ref<const std::string&>()) : std::string();
}

double seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

ForegroundMonitor::ForegroundMonitor(asio::any_io_executor executor, device_services::Tunnel& tunnel,
                                     WallClock wallClock, Sleep sleep)
    : tunnel_(tunnel),
      wallClock_(wallClock ? std::move(wallClock) : WallClock(systemWallSeconds)),
      sleep_(sleep ? std::move(sleep) : Sleep(steadySleep)),
      changed_(executor) {}

nlohmann::ordered_json ForegroundMonitor::object() const { return state_.object(wallClock_()); }

void ForegroundMonitor::setConnected(bool connected) {
  state_.monitorConnected = connected;
  // Only a new connection clears the error; a disconnect keeps it, so the status can show why the
  // monitor is retrying.
  if (connected) state_.monitorError.reset();
  changed_.notify();
}

awaitable<void> ForegroundMonitor::run() {
  std::chrono::steady_clock::duration delay = monitorRetryDelayStart;
  for (;;) {
    // Lives here rather than in listen, so that it outlasts the failed attempt and can still be
    // switched off and closed below.
    std::unique_ptr<InstrumentsService> service;
    // The failure is taken as a value because the clean-up has to await, and co_await is not
    // allowed inside a catch handler.
    awaitable<Settled<void>> attempt = settled(listen(service, delay));
    // Listening only ever ends by a failure: a notification stream that the phone ended cleanly
    // fails too, and is retried.
    Settled<void> ended = co_await std::move(attempt);
    const std::exception_ptr failure = ended.failure();
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      // Nothing can be awaited any more; dropping the service closes its connection.
      setConnected(false);
      std::rethrow_exception(failure);
    }
    const std::string detail = failureDetail(failure, monitorDetailLimit);
    // Set before setConnected wakes the waiters, so that they find the error together with the
    // disconnect.
    state_.monitorError = detail;
    setConnected(false);
    engine_log::warning("foreground app monitor unavailable (" + detail + ") — retrying in " +
                        fixedText(seconds(delay), 0) + "s");
    // Null when connecting failed, or when listen already closed the service after the switch-on
    // failed.
    if (service) {
      std::string what = "switching application-state notifications off";
      awaitable<Settled<void>> off = settled(beforeDeadline(service->setApplicationStateNotifications(false),
                                                            std::chrono::steady_clock::now() + notificationsOffLimit,
                                                            std::move(what)));
      co_await std::move(off);
      awaitable<Settled<void>> closing = settled(service->close());
      co_await std::move(closing);
    }
    awaitable<void> pause = sleep_(delay);
    co_await std::move(pause);
    // Doubled after the pause, so the warning above names the delay really slept: 1, 2, 4, 8, 16,
    // then 30 s from there on.
    delay = std::min(delay * 2, monitorRetryDelayLimit);
  }
}

// Both references belong to run: service is handed over for its clean-up, and delay is reset here
// once notifications are on. A connection that worked and then broke is thus retried after 1 s,
// whatever the delay had grown to.
awaitable<void> ForegroundMonitor::listen(std::unique_ptr<InstrumentsService>& service,
                                          std::chrono::steady_clock::duration& delay) {
  service = co_await tunnel_.connectInstruments();
  awaitable<Settled<void>> switching = settled(service->setApplicationStateNotifications(true));
  Settled<void> switched = co_await std::move(switching);
  if (const std::exception_ptr failure = switched.failure()) {
    awaitable<Settled<void>> closing = settled(service->close());
    co_await std::move(closing);
    // Tells run that nothing is left to switch off or close.
    service.reset();
    std::rethrow_exception(failure);
  }
  setConnected(true);
  engine_log::info("foreground app monitor connected");
  delay = monitorRetryDelayStart;
  for (;;) {
    const json event = co_await service->nextEvent();
    applyEvent(event);
  }
}

void ForegroundMonitor::applyEvent(const json& event) {
  walkNestedRecords(event, [this](const json& record) {
    applyRecord(record);
    return true;
  });
}

void ForegroundMonitor::applyRecord(const json& record) {
  const std::string bundleId = trimmedMember(either(record, "displayID", "bundleIdentifier"));
  // The walk visits every nested record, and those that name no app are passed over here.
  if (bundleId.empty()) return;
  std::string stateText = trimmedMember(either(record, "state_description", "elevated_state_description"));
  bool foreground = !stateText.empty() && normalisedKey(stateText) == "foreground running";
  // The number counts only when there is no text. Any number other than 8 leaves the text empty,
  // and the record then changes nothing.
  if (stateText.empty()) {
    const json* code = either(record, "state", "elevated_state");
    if (code != nullptr && code->is_number_integer() && *code == foregroundRunningState) {
      stateText = "Foreground Running";
      foreground = true;
    }
  }
  if (stateText.empty()) return;
  std::string name = trimmedMember(either(record, "appName", "name"));
  if (name.empty()) name = bundleId;

  const double now = wallClock_();
  // Copied before the text is moved into the app below.
  state_.lastState = stateText;
  state_.lastTransitionTime = now;
  if (foreground) {
    state_.app = ForegroundApp{bundleId, std::move(name), std::move(stateText), now};
  } else if (state_.app && normalisedKey(state_.app->bundleId) == normalisedKey(bundleId)) {
    state_.app.reset();
  }
  changed_.notify();
}

awaitable<bool> ForegroundMonitor::confirmForeground(std::string bundleId, std::chrono::steady_clock::duration wait) {
  if (!state_.monitorConnected) co_return false;
  const std::string target = normalisedKey(bundleId);
  // Fixed once for the whole wait, so wake-ups for other apps do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (!state_.monitorConnected) co_return false;
    // Checked before the first wait, so an app already in front is confirmed at once, without
    // needing a new notification.
    if (state_.app && normalisedKey(state_.app->bundleId) == target) co_return true;
    std::string what = "confirming the app in front";
    awaitable<void> woken = beforeDeadline(changed_.wait(), deadline, std::move(what));
    bool timedOut = false;
    try {
      co_await std::move(woken);
    } catch (const TimedOut&) {
      timedOut = true;
    }
    if (timedOut) co_return false;
  }
}

}  // namespace tessaray_engine
