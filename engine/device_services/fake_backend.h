#pragma once

// An in-process phone for the engine's unit tests. It answers every operation of the interface
// from a small model (apps, the front app, HID input received) and lets a test set, per
// operation, a latency and failures, and drop every connection at once the way a phone that
// disappears does. Time is the io_context's: latencies are steady timers on its executor.

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "device_services.h"

namespace tessaray_engine::device_services {

enum class FakeOperation {
  openTunnel,
  closeTunnel,
  connectDisplay,
  openMediaReceiver,
  startStream,
  connectTouchKeyboard,
  touch,
  createKeyboardService,
  sendKeyboardReport,
  connectButtons,
  button,
  connectAppService,
  listApps,
  launchApp,
  connectInstruments,
  setApplicationStateNotifications,
  nextEvent,
  closeService,  // close() of any service or client
};

struct FakeTouch {
  TouchKind kind;
  std::uint16_t x;
  std::uint16_t y;
  friend bool operator==(const FakeTouch&, const FakeTouch&) = default;
};

struct FakeKeyboardReport {
  KeyboardServiceId service;
  std::set<std::uint16_t> heldUsages;
  friend bool operator==(const FakeKeyboardReport&, const FakeKeyboardReport&) = default;
};

struct FakeButton {
  std::uint16_t page;
  std::uint16_t usage;
  bool down;
  friend bool operator==(const FakeButton&, const FakeButton&) = default;
};

struct FakeLaunch {
  std::string bundleIdentifier;
  LaunchOptions options;
};

// What reached the phone, in order of arrival.
struct FakeRecord {
  std::vector<TunnelRequest> tunnelRequests;
  std::vector<StreamRequest> streamRequests;
  std::vector<FakeTouch> touches;
  std::vector<KeyboardServiceId> keyboardServices;  // created, in order
  std::vector<FakeKeyboardReport> keyboardReports;
  std::vector<FakeButton> buttons;
  // The three above in the order the phone took them: "contact X Y", "release X Y",
  // "keys SERVICE: U U ..." (sorted usages), "button PAGE USAGE down|up".
  std::vector<std::string> hid;
  std::vector<AppListOptions> appLists;
  std::vector<FakeLaunch> launches;
  std::vector<bool> notificationSwitches;  // each setApplicationStateNotifications(on)
};

class FakeDeviceServices final : public DeviceServices {
 public:
  struct State;

  // Knows one device, "fake-udid", over USB and Network, offering the three services, with
  // Safari, Notes, Settings and Maps installed and the home screen in front.
  explicit FakeDeviceServices(const asio::any_io_executor& executor);
  ~FakeDeviceServices() override;

  asio::awaitable<std::unique_ptr<Tunnel>> openTunnel(const TunnelRequest& request) override;

  // The phone.
  void setDevice(std::string udid, std::set<ConnectionType> connectionTypes);
  void setDiscovery(ServiceDiscovery discovery);
  void setStreamAnswer(nlohmann::json answer);
  // What listApps answers, as is (normally a list of {"name", "bundleIdentifier"} records).
  // launchApp accepts the bundle identifiers of its records.
  void setApps(nlohmann::json catalogue);
  std::string frontBundleIdentifier() const;
  // Switching notifications on queues one for the app in front; a launch queues the front
  // app's background record, then the launched app's foreground record.
  // pushEvent queues a notification for every instruments connection whose notifications are on.
  void pushEvent(const nlohmann::json& event);

  // Faults. Latency delays an operation before it acts (a very long one is a hang that only a
  // cancellation ends); a failure is thrown after the latency instead of acting.
  void setLatency(FakeOperation operation, std::chrono::steady_clock::duration latency);
  void failNext(FakeOperation operation, std::exception_ptr failure, int times = 1);
  void failAlways(FakeOperation operation, std::exception_ptr failure);
  void clearFailures(FakeOperation operation);
  // Every instruments connection whose notifications are on stops them: its nextEvent answers
  // what was queued, then fails with error (eof for a stream the phone ended cleanly). The
  // connection stays usable; switching notifications on again starts a new stream.
  void endNotificationStreams(std::error_code error);
  // Every open tunnel, service and client fails its waiting and later operations with error,
  // as when the phone goes away; tunnels and services opened afterwards work again. With
  // madeBy, only the connections that operation opened (openTunnel for tunnels) are dropped.
  void dropConnections(std::error_code error, std::optional<FakeOperation> madeBy = std::nullopt);

  // What the engine did.
  const FakeRecord& record() const;
  int calls(FakeOperation operation) const;  // entered, whether they succeeded or not
  int openConnections() const;               // tunnels, services and clients not closed yet

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessaray_engine::device_services
