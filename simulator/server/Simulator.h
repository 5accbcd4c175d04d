#pragma once

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DesktopClipboard.h"
#include "DeviceList.h"
#include "DeviceService.h"
#include "EventLog.h"
#include "FaultPlan.h"
#include "Json.h"
#include "MonotonicClock.h"
#include "OutputBudget.h"
#include "PhoneModel.h"
#include "ScreenFeed.h"
#include "ServerCounters.h"
#include "SimulatorOptions.h"
#include "StreamFaults.h"
#include "UnixSocketListener.h"
#include "VideoCounters.h"

namespace phonesim {

class CaptureService;
class ControlSession;
class ServiceConnection;
class UsbmuxSession;

// The simulator program: the phone model behind a usbmuxd peer and the device services, plus the
// control socket. Everything runs on one io_context thread (the caller of run()); only
// requestStop() may be called from elsewhere. A QGuiApplication must exist for rendering.
class Simulator {
 public:
  using Socket = asio::local::stream_protocol::socket;
  static constexpr std::size_t maxConnections = 256;
  static constexpr std::size_t maxControlSessions = 32;

  explicit Simulator(SimulatorOptions options,
                     std::function<std::uint64_t()> clock = monotonicNowNs);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Creates the sockets; throws std::runtime_error when one cannot be set up.
  void start();
  // Serves until stopped (control quit, --max-seconds, a signal, requestStop), then removes the
  // sockets and returns.
  void run();
  void requestStop();
  void stopOnSignals();

  // For the sessions and services.
  const SimulatorOptions& options() const { return options_; }
  const DeviceList& devices() const { return devices_; }
  PhoneModel& phone() { return phone_; }
  // The computer's clipboard that the phone's pasteboard shares (--clipboard-display).
  DesktopClipboard& clipboard() { return clipboard_; }
  // The phone's screen as frames drawn off the I/O thread (the display stream, the capture
  // device and render read it). Started by start(), stopped by stop().
  ScreenFeed& screenFeed() { return screenFeed_; }
  // After input or time changed the phone: the feed's next frame shows it.
  void screenChanged() { screenFeed_.setState(phone_.state()); }
  // The display streams' faults and counts, shared with their encoder threads.
  StreamFaults& streamFaults() { return streamFaults_; }
  VideoCounters& videoCounters() { return videoCounters_; }
  std::uint64_t now() const { return clock_(); }
  FaultPlan& faults() { return faults_; }
  ServerCounters& counters() { return counters_; }
  // The unread output of every usbmuxd and service connection together.
  OutputBudget& outputBudget() { return outputBudget_; }
  void log(std::string_view kind, const Json& fields = Json::object());

  int pidOf(const std::string& bundleIdentifier);
  std::string appName(const std::string& bundleIdentifier) const;
  // The "data" of an applicationStateChanged event for the app in front now.
  Json frontAppStateData();
  std::uint32_t nextKeyboardServiceId() { return ++keyboardServiceIds_; }

  void subscribeAppState(const std::shared_ptr<ServiceConnection>& connection);
  void unsubscribeAppState(const ServiceConnection& connection);

  // After usbmuxd's Listen: the session hears of every change of the device list.
  void addDeviceListener(const std::shared_ptr<UsbmuxSession>& session);

  // After usbmuxd's Connect: the socket now carries that service.
  void openService(Socket socket, DeviceService service);
  void connectionClosed(const ServiceConnection& connection);

  // One control request; sets quit when the simulator should end after the reply.
  Json control(const Json& request, bool& quit);
  void stop();

 private:
  void onUsbmuxAccept(Socket socket);
  void onControlAccept(Socket socket);
  void onAppState(const AppStateEvent& event);
  void scheduleAdvance();
  Json stateJson();
  Json faultsJson() const;
  Json videoJson();
  void applyScreenSize();
  void setKeyboard(KeyboardLayout layout, std::string_view source);
  // Follows --keyboard-file: applies its layout when its content changed, then checks again.
  void checkKeyboardFile();
  Json render(const Json& request);
  Json changeDevices(const Json& request);
  std::size_t resetTransport(const std::string& target);
  std::size_t endStreams(std::string_view event, const Json& data);
  std::vector<std::shared_ptr<ServiceConnection>> liveConnections();
  Json appStateData(const std::string& bundleIdentifier, const std::string& name,
                    const std::string& description, int state, std::uint64_t timeNs);

  // Before io_: the connections that handlers still hold when io_ goes release their output.
  OutputBudget outputBudget_;
  // Before io_ too: handlers destroyed with io_ may still hold subscriptions to it.
  ScreenFeed screenFeed_;
  StreamFaults streamFaults_;
  VideoCounters videoCounters_;
  asio::io_context io_;  // outlives everything else that refers to it
  SimulatorOptions options_;
  std::function<std::uint64_t()> clock_;
  DeviceList devices_;
  PhoneModel phone_;
  EventLog log_;
  FaultPlan faults_;
  ServerCounters counters_;
  std::unique_ptr<UnixSocketListener> usbmuxListener_;
  std::unique_ptr<UnixSocketListener> controlListener_;
  // The screen as a capture device, with --capture-socket.
  std::unique_ptr<CaptureService> capture_;
  DesktopClipboard clipboard_;
  asio::steady_timer advanceTimer_;
  asio::steady_timer lifeTimer_;
  asio::steady_timer keyboardFileTimer_;
  std::optional<std::string> keyboardFileContent_;  // as last read; nullopt: absent or unreadable
  std::optional<asio::signal_set> signals_;
  std::vector<std::weak_ptr<ServiceConnection>> connections_;
  std::vector<std::weak_ptr<ServiceConnection>> appStateSubscribers_;
  std::vector<std::weak_ptr<ControlSession>> controlSessions_;
  std::vector<std::weak_ptr<UsbmuxSession>> usbmuxSessions_;  // before their Connect
  std::vector<std::weak_ptr<UsbmuxSession>> deviceListeners_;
  std::map<std::string, int> pids_;
  int nextPid_ = 200;
  std::uint32_t keyboardServiceIds_ = 0;
  bool stopped_ = false;
};

}  // namespace phonesim
