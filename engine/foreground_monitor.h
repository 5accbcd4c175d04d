#pragma once

// Which app is in front on the phone, from its application-state notifications, and the wait
// for an app to come to the front after a launch.
//
// The monitor loop (run, the engine's background task "foreground-monitor"):
//   1. connect the instruments service and switch application-state notifications on; a failure
//      closes the service (failures there are ignored) and fails the attempt;
//   2. then mark the monitor connected without an error, log "foreground app monitor connected",
//      set the retry delay back to 1 s and apply the notifications one by one;
//   3. a failure records the monitor disconnected with its detail (the failure's text, or its
//      kind, cut to 240 characters) and logs the warning
//      "foreground app monitor unavailable (DETAIL) — retrying in Ns";
//   4. in every case the monitor is recorded disconnected (keeping the error), notifications are
//      switched off within 1 s and the service is closed, failures ignored;
//   5. after a failure, sleep the delay, double it up to 30 s, and start again.
// The notification stream never ends on its own: the phone ending it is a failure like any
// other, so the monitor retries instead of showing "starting" for ever. Cancellation ends the
// loop; the service is then dropped (which closes its connection) rather than awaited.
//
// Everything runs on the engine's one io_context thread; `changed` wakes whoever waits on the
// foreground state after each change, and waiters re-check it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "async_event.h"
#include "device_services.h"
#include "foreground_state.h"

namespace tessaray_engine {

inline constexpr std::chrono::steady_clock::duration monitorRetryDelayStart = std::chrono::seconds(1);
inline constexpr std::chrono::steady_clock::duration monitorRetryDelayLimit = std::chrono::seconds(30);
inline constexpr std::chrono::steady_clock::duration notificationsOffLimit = std::chrono::seconds(1);
inline constexpr std::size_t monitorDetailLimit = 240;

class ForegroundMonitor {
 public:
  // Seconds since the epoch, for the time stamps of the foreground state.
  using WallClock = std::function<double()>;
  // The pause before a retry; tests shorten it.
  using Sleep = std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)>;

  // Empty clock and sleep: the system clock and a steady timer. The tunnel outlives the monitor.
  ForegroundMonitor(asio::any_io_executor executor, device_services::Tunnel& tunnel, WallClock wallClock = {},
                    Sleep sleep = {});
  ForegroundMonitor(const ForegroundMonitor&) = delete;
  ForegroundMonitor& operator=(const ForegroundMonitor&) = delete;

  // The monitor loop above; ends only by cancellation (rethrown as operation_aborted).
  asio::awaitable<void> run();

  // Applies one notification: every record nested in it (nested_records.h) that names an app
  // ("displayID", else "bundleIdentifier") and a state ("state_description", else
  // "elevated_state_description"; with neither, "state" or "elevated_state" 8 is
  // "Foreground Running") sets the last state and its time; a foreground state puts that app in
  // front, any other state clears the app in front when it is the same one.
  void applyEvent(const nlohmann::json& event);

  // True once the monitor is connected and bundleId (compared by normalised key) is in front;
  // false at once when the monitor is not connected, when it disconnects, or when wait passes.
  asio::awaitable<bool> confirmForeground(std::string bundleId, std::chrono::steady_clock::duration wait);

  const ForegroundState& state() const { return state_; }
  // The "foreground" object at the wall clock's now.
  nlohmann::ordered_json object() const;

 private:
  asio::awaitable<void> listen(std::unique_ptr<device_services::InstrumentsService>& service,
                               std::chrono::steady_clock::duration& delay);
  void applyRecord(const nlohmann::json& record);
  void setConnected(bool connected);

  device_services::Tunnel& tunnel_;
  WallClock wallClock_;
  Sleep sleep_;
  ForegroundState state_;
  device_services::AsyncEvent changed_;
};

}  // namespace tessaray_engine
