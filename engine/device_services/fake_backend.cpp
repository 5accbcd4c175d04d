/*
 * Simulates a phone in memory, so that callers can open tunnels, connect services and be given
 * chosen delays, errors and lost connections. The tunnel, the services and the controlling object
 * share one State, which holds the settings, the planned failures and the record of what was
 * asked. Each tunnel or service owns a Link, and a service's Link points to its tunnel's, so the
 * end of a tunnel shows in what was connected through it. Operations first pass State::enter,
 * which counts, delays and possibly fails them, and only then record their request and answer.
 * There are no locks: everything has to run on the executor's one thread.
 */
#include "fake_backend.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "async_event.h"

namespace tessaray_engine::device_services {

using asio::awaitable;
using asio::use_awaitable;
using nlohmann::json;

namespace {

constexpr std::size_t linkEventQueueLimit = 1024;

// One connection to the phone: a tunnel, a service or a client.
struct Link {
  explicit Link(const asio::any_io_executor& executor) : changed(executor) {}

  // Shared ownership keeps the tunnel's link readable after the tunnel object is gone, so a
  // service left behind still sees that it was closed.
  std::shared_ptr<Link> tunnel;  // none for a tunnel itself
  // For a service this is the connect operation, which lets dropConnections pick out one kind of
  // connection.
  FakeOperation madeBy = FakeOperation::openTunnel;
  bool closed = false;
  // The error that operations on this link throw from then on. dropConnections skips links that
  // have one, so the first error stays.
  std::optional<std::error_code> broken;
  AsyncEvent changed;  // closed, broken, or an event queued

  // Touch-and-keyboard clients: the keyboards registered through this one.
  std::set<KeyboardServiceId> keyboards;
  // Instruments: notifications switched on, those not yet taken, and how the stream ended (once
  // the events queued before are taken, nextEvent fails with it).
  bool notificationsOn = false;
  std::deque<json> events;
  std::optional<std::error_code> streamEnd;
};

// One planned failure in an operation's queue. Holding an exception_ptr lets a test plan an
// exception of whatever type and have it rethrown unchanged.
struct Failure {
  std::exception_ptr error;
  int remaining;  // -1: every time
};

// The catalogue until setApps replaces it. SpringBoard starts in front but is not listed, so
// launching it is refused with this list.
json defaultApps() {
  return json::array({
      {{"name", "Safari"}, {"bundleIdentifier", "com.apple.mobilesafari"}},
      {{"name", "Notes"}, {"bundleIdentifier", "com.apple.mobilenotes"}},
      {{"name", "Settings"}, {"bundleIdentifier", "com.apple.Preferences"}},
      {{"name", "Maps"}, {"bundleIdentifier", "com.apple.Maps"}},
  });
}

// Each element is a pair that starts with a string, so json builds an object here and not an
// array. The text and the number always agree: 8 goes with foreground, 4 with background.
json appStateRecord(const std::string& bundleIdentifier, const std::string& name, bool foreground) {
  return {{"bundleIdentifier", bundleIdentifier},
          {"displayID", bundleIdentifier},
          {"appName", name},
          {"state_description", foreground ? "Foreground Running" : "Background Running"},
          {"state", foreground ? 8 : 4}};
}

}  // namespace

struct FakeDeviceServices::State {
  explicit State(const asio::any_io_executor& executor) : executor(executor) {}

  asio::any_io_executor executor;
  std::string udid = "fake-udid";
  std::set<ConnectionType> connectionTypes{ConnectionType::usb, ConnectionType::network};
  // Only reported to the caller: connecting a service does not look up its port here, so removing
  // an entry does not make the connect fail.
  ServiceDiscovery discovery{PeerAddress{"127.0.0.1", 58783},
                             {{std::string(displayServiceName), 49152},
                              {std::string(universalHidServiceName), 49153},
                              {std::string(indigoServiceName), 49154}}};
  // startStream answers this as it stands and sends no media itself.
  json streamAnswer = {{"connection",
                        {{"streamConfig",
                          {{"SourcePort", 0},
                           {"RemoteSSRC", 4660},
                           {"LocalSSRC", 22136},
                           {"CustomWidth", 390},
                           {"CustomHeight", 844}}}}}};
  json apps = defaultApps();
  std::string frontBundleIdentifier = "com.apple.springboard";
  std::string frontName = "SpringBoard";
  // Every accepted launch takes the next number, even when the app is already in front: 1000, then
  // 1001.
  int nextPid = 1000;
  // Shared by all clients, so no two of them ever hold the same keyboard identifier.
  KeyboardServiceId nextKeyboard = 1;

  std::map<FakeOperation, std::chrono::steady_clock::duration> latency;
  std::map<FakeOperation, std::deque<Failure>> failures;
  std::map<FakeOperation, int> calls;
  FakeRecord record;
  // Weak, so that this list keeps no connection alive: a link goes once its service and the
  // coroutines using it let go.
  std::vector<std::weak_ptr<Link>> links;

  std::shared_ptr<Link> makeLink(std::shared_ptr<Link> tunnel, FakeOperation madeBy) {
    // Dropping dead entries here keeps the list from growing when a test reconnects many times.
    std::erase_if(links, [](const std::weak_ptr<Link>& link) { return link.expired(); });
    auto link = std::make_shared<Link>(executor);
    link->tunnel = std::move(tunnel);
    link->madeBy = madeBy;
    links.push_back(link);
    return link;
  }

  // The visitor must not add links, since makeLink changes the vector being walked. Calling
  // notify() from it is fine: cancelling a timer only schedules the waiters, which resume after
  // the loop.
  template <typename Visit>
  void forEachLink(Visit visit) {
    for (const auto& weak : links) {
      if (auto link = weak.lock()) visit(*link);
    }
  }

  void closeLink(Link& link) {
    // An explicit close() is followed by the destructor's call, which has to do nothing.
    if (link.closed) return;
    // Set before notify(), because a woken waiter decides by looking at the flags.
    link.closed = true;
    link.changed.notify();
    if (!link.tunnel) {
      // The phone notices that the tunnel is gone: what ran through it breaks.
      forEachLink([&](Link& other) {
        // The services are only woken, not marked closed: they find the closed tunnel through
        // their own tunnel pointer, and openConnections goes on counting them until they are
        // closed themselves.
        if (other.tunnel.get() == &link) other.changed.notify();
      });
    }
  }

  // A closed or broken link refuses work the way a socket does. pending: the operation was
  // already waiting when that happened.
  static void ensureUsable(const Link& link, bool pending) {
    // The link's own state comes before the tunnel's, so a service closed by its owner reports
    // that even when the tunnel is gone too.
    if (link.closed) {
      throw std::system_error(pending ? asio::error::operation_aborted : asio::error::bad_descriptor);
    }
    if (link.broken) throw std::system_error(*link.broken);
    if (link.tunnel) {
      // Tested before closed, so a tunnel that broke and was then closed still reports the
      // original error instead of a broken pipe.
      if (link.tunnel->broken) throw std::system_error(*link.tunnel->broken);
      if (link.tunnel->closed) throw std::system_error(asio::error::broken_pipe);
    }
  }

  // Has to test the same conditions as ensureUsable. If this were true where that does not throw,
  // enter would cut the latency short and carry on as if the operation had succeeded.
  static bool unusable(const Link& link) {
    return link.closed || link.broken || (link.tunnel && (link.tunnel->closed || link.tunnel->broken));
  }

  // Loops because changed also fires for queued events, which do not end the link. It completes at
  // once when the link is already unusable.
  static awaitable<void> waitUntilUnusable(std::shared_ptr<Link> link) {
    while (!unusable(*link)) co_await link->changed.wait();
  }

  // The common start of every operation: count it, wait its latency, then fail if told to.
  awaitable<void> enter(FakeOperation operation, std::shared_ptr<Link> link) {
    using namespace asio::experimental::awaitable_operators;
    // Counted before the checks, so calls() includes attempts on a closed link and those that are
    // made to fail.
    ++calls[operation];
    // A link that is already dead refuses at once, without waiting out the latency.
    if (link) ensureUsable(*link, false);
    const auto delay = latency.find(operation);
    if (delay != latency.end() && delay->second > std::chrono::steady_clock::duration::zero()) {
      asio::steady_timer timer(executor, delay->second);
      if (link) {
        // Whichever finishes first cancels the other. With a latency of 5 seconds and a link
        // closed after 1, the wait ends after 1 second and the check below throws
        // operation_aborted.
        co_await (timer.async_wait(use_awaitable) || waitUntilUnusable(link));
      } else {
        co_await timer.async_wait(use_awaitable);
      }
    }
    if (link) ensureUsable(*link, true);
    // Looked up after the delay, so a failure planned while the operation was waiting still hits
    // it.
    auto queued = failures.find(operation);
    if (queued != failures.end() && !queued->second.empty()) {
      Failure& failure = queued->second.front();
      // Copied out first, because pop_front destroys the entry that failure refers to.
      const std::exception_ptr error = failure.error;
      // With 2 remaining, the first call leaves 1 and the second removes the entry. An entry of -1
      // is never counted down, so it stays in front and blocks later ones until clearFailures.
      if (failure.remaining > 0 && --failure.remaining == 0) queued->second.pop_front();
      std::rethrow_exception(error);
    }
  }

  // Every subscribed link gets its own copy, so one client taking an event does not take it from
  // another.
  void queueEvent(const json& event) {
    forEachLink([&](Link& link) {
      if (link.closed || !link.notificationsOn) return;
      if (link.events.size() == linkEventQueueLimit) link.events.pop_front();
      link.events.push_back(event);
      link.changed.notify();
    });
  }

  // None means the app is not installed. An app without a usable name answers its bundle
  // identifier instead. The shape checks are needed because setApps accepts any json.
  std::optional<std::string> appName(std::string_view bundleIdentifier) const {
    if (!apps.is_array()) return std::nullopt;
    for (const json& app : apps) {
      if (!app.is_object()) continue;
      const auto id = app.find("bundleIdentifier");
      if (id == app.end() || !id->is_string() || *id != bundleIdentifier) continue;
      const auto name = app.find("name");
      return name != app.end() && name->is_string() ? name->get<std::string>() : std::string(bundleIdentifier);
    }
    return std::nullopt;
  }
};

namespace {

using State = FakeDeviceServices::State;

// Every object below keeps the state and its link alive from inside its coroutines, so an
// operation still waiting when its owner drops the object ends cleanly.
class FakeService {
 public:
  FakeService(std::shared_ptr<State> state, std::shared_ptr<Link> link)
      : state_(std::move(state)), link_(std::move(link)) {}
  // The destructor closes the link, so a copy going away would close the connection under the
  // object still in use.
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  // Closes directly, with no latency, no planned failure and no closeService call counted; only
  // close() goes through enter.
  ~FakeService() { state_->closeLink(*link_); }

 protected:
  static awaitable<void> closeLink(std::shared_ptr<State> state, std::shared_ptr<Link> link,
                                   FakeOperation operation = FakeOperation::closeService) {
    // Closing again after a finished close is not counted and cannot fail.
    if (link->closed) co_return;
    // The connection is gone afterwards even when the phone reports a failure on the way.
    struct Closer {
      State& state;
      Link& link;
      ~Closer() { state.closeLink(link); }
    } closer{*state, *link};
    // Passes no link, so that a broken connection can still be closed without throwing its own
    // error. A planned failure does throw, and closer marks the link closed on the way out.
    co_await state->enter(operation, nullptr);
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<Link> link_;
};

class FakeDisplayService final : public DisplayService, FakeService {
 public:
  using FakeService::FakeService;

  // The same loopback address that openReceiver gives to the media transport.
  std::string senderAddress() const override { return "127.0.0.1"; }
  awaitable<std::unique_ptr<MediaTransport>> openMediaReceiver(std::size_t receiveBufferBytes,
                                                               std::size_t sendBufferBytes) override {
    return openReceiver(state_, link_, receiveBufferBytes, sendBufferBytes);
  }
  awaitable<json> startStream(const StreamRequest& request) override { return start(state_, link_, request); }
  awaitable<void> untilEnded() override { return State::waitUntilUnusable(link_); }
  awaitable<void> close() override { return closeLink(state_, link_); }

 private:
  static awaitable<std::unique_ptr<MediaTransport>> openReceiver(std::shared_ptr<State> state,
                                                                 std::shared_ptr<Link> link,
                                                                 std::size_t receiveBufferBytes,
                                                                 std::size_t sendBufferBytes) {
    co_await state->enter(FakeOperation::openMediaReceiver, link);
    co_return std::make_unique<MediaTransport>(state->executor, asio::ip::address_v4::loopback(), receiveBufferBytes,
                                               sendBufferBytes);
  }
  // The request is taken by value because an asio awaitable starts only when awaited, when the
  // caller's reference may be gone. The other operations copy their arguments for the same reason.
  static awaitable<json> start(std::shared_ptr<State> state, std::shared_ptr<Link> link, StreamRequest request) {
    co_await state->enter(FakeOperation::startStream, link);
    state->record.streamRequests.push_back(std::move(request));
    co_return state->streamAnswer;
  }
};

class FakeTouchKeyboardClient final : public TouchKeyboardClient, FakeService {
 public:
  using FakeService::FakeService;

  awaitable<void> touch(TouchKind kind, std::uint16_t x, std::uint16_t y) override {
    return sendTouch(state_, link_, FakeTouch{kind, x, y});
  }
  awaitable<KeyboardServiceId> createKeyboardService() override { return createKeyboard(state_, link_); }
  awaitable<void> sendKeyboardReport(KeyboardServiceId service, const std::set<std::uint16_t>& held) override {
    return sendReport(state_, link_, FakeKeyboardReport{service, held});
  }
  awaitable<void> untilEnded() override { return State::waitUntilUnusable(link_); }
  awaitable<void> close() override { return closeLink(state_, link_); }

 private:
  static awaitable<void> sendTouch(std::shared_ptr<State> state, std::shared_ptr<Link> link, FakeTouch touch) {
    co_await state->enter(FakeOperation::touch, link);
    state->record.touches.push_back(touch);
    // hid keeps touches, keys and buttons in one common order, which the separate typed lists
    // cannot show. A contact at 100, 200 reads "contact 100 200".
    state->record.hid.push_back(std::string(touch.kind == TouchKind::contact ? "contact " : "release ") +
                                std::to_string(touch.x) + " " + std::to_string(touch.y));
  }
  static awaitable<KeyboardServiceId> createKeyboard(std::shared_ptr<State> state, std::shared_ptr<Link> link) {
    co_await state->enter(FakeOperation::createKeyboardService, link);
    const KeyboardServiceId service = state->nextKeyboard++;
    link->keyboards.insert(service);
    state->record.keyboardServices.push_back(service);
    co_return service;
  }
  static awaitable<void> sendReport(std::shared_ptr<State> state, std::shared_ptr<Link> link,
                                    FakeKeyboardReport report) {
    co_await state->enter(FakeOperation::sendKeyboardReport, link);
    // Only keyboards registered through this very link count, so an identifier from another
    // client, or from before a reconnect, is refused and leaves no record.
    if (!link->keyboards.contains(report.service)) {
      throw DeviceServicesError(DeviceServicesErrorKind::refused, "unknown keyboard service");
    }
    std::string keys = "keys " + std::to_string(report.service) + ":";
    // The set iterates in ascending order, so the text does not depend on the order of pressing:
    // usages 225 and 4 on service 1 give "keys 1: 4 225", and an empty set gives "keys 1:".
    for (const std::uint16_t usage : report.heldUsages) keys += " " + std::to_string(usage);
    state->record.hid.push_back(std::move(keys));
    state->record.keyboardReports.push_back(std::move(report));
  }
};

class FakeButtonClient final : public ButtonClient, FakeService {
 public:
  using FakeService::FakeService;

  awaitable<void> button(std::uint16_t page, std::uint16_t usage, bool down) override {
    return sendButton(state_, link_, FakeButton{page, usage, down});
  }
  awaitable<void> untilEnded() override { return State::waitUntilUnusable(link_); }
  awaitable<void> close() override { return closeLink(state_, link_); }

 private:
  static awaitable<void> sendButton(std::shared_ptr<State> state, std::shared_ptr<Link> link, FakeButton button) {
    co_await state->enter(FakeOperation::button, link);
    state->record.buttons.push_back(button);
    state->record.hid.push_back("button " + std::to_string(button.page) + " " + std::to_string(button.usage) +
                                (button.down ? " down" : " up"));
  }
};

class FakeAppService final : public AppService, FakeService {
 public:
  using FakeService::FakeService;

  awaitable<json> listApps(const AppListOptions& options) override { return list(state_, link_, options); }
  awaitable<json> launchApp(std::string_view bundleIdentifier, const LaunchOptions& options) override {
    return launch(state_, link_, std::string(bundleIdentifier), options);
  }
  awaitable<void> close() override { return closeLink(state_, link_); }

 private:
  static awaitable<json> list(std::shared_ptr<State> state, std::shared_ptr<Link> link, AppListOptions options) {
    co_await state->enter(FakeOperation::listApps, link);
    // The options are only recorded; the catalogue is answered whole, whatever they ask for.
    state->record.appLists.push_back(options);
    co_return state->apps;
  }
  static awaitable<json> launch(std::shared_ptr<State> state, std::shared_ptr<Link> link, std::string bundleIdentifier,
                                LaunchOptions options) {
    co_await state->enter(FakeOperation::launchApp, link);
    // Recorded before the lookup, so a launch refused for an unknown app is in the record too.
    state->record.launches.push_back(FakeLaunch{bundleIdentifier, options});
    const std::optional<std::string> name = state->appName(bundleIdentifier);
    if (!name) {
      throw DeviceServicesError(DeviceServicesErrorKind::refused,
                                "no installed app has the bundle identifier " + bundleIdentifier);
    }
    // Launching the app already in front sends no events. Otherwise the old app's background
    // record goes first and has to be built before the front fields change: Notes launched at the
    // start gives SpringBoard with state 4, then Notes with state 8.
    if (bundleIdentifier != state->frontBundleIdentifier) {
      state->queueEvent(appStateRecord(state->frontBundleIdentifier, state->frontName, false));
      state->frontBundleIdentifier = bundleIdentifier;
      state->frontName = *name;
      state->queueEvent(appStateRecord(bundleIdentifier, *name, true));
    }
    co_return json{{"processToken", {{"processIdentifier", state->nextPid++}}}};
  }
};

class FakeInstrumentsService final : public InstrumentsService, FakeService {
 public:
  using FakeService::FakeService;

  awaitable<void> setApplicationStateNotifications(bool on) override { return setNotifications(state_, link_, on); }
  awaitable<json> nextEvent() override { return next(state_, link_); }
  awaitable<void> close() override { return closeLink(state_, link_); }

 private:
  static awaitable<void> setNotifications(std::shared_ptr<State> state, std::shared_ptr<Link> link, bool on) {
    co_await state->enter(FakeOperation::setApplicationStateNotifications, link);
    // The old value tells a real subscription from a repeated switch-on, which must not send the
    // front app again.
    const bool wasOn = std::exchange(link->notificationsOn, on);
    if (!on) link->events.clear();
    // Lets a client subscribe again on the same link after endNotificationStreams; without it,
    // nextEvent would throw the old error once the queue was empty.
    if (on) link->streamEnd.reset();
    // Like the phone, a new subscriber first hears which app is in front.
    if (on && !wasOn) {
      link->events.push_back(appStateRecord(state->frontBundleIdentifier, state->frontName, true));
      link->changed.notify();
    }
    state->record.notificationSwitches.push_back(on);
  }
  static awaitable<json> next(std::shared_ptr<State> state, std::shared_ptr<Link> link) {
    co_await state->enter(FakeOperation::nextEvent, link);
    bool waited = false;
    for (;;) {
      // Checked before the queue, so events left on a closed or broken link are not handed out.
      // waited selects operation_aborted for a link closed during the wait.
      State::ensureUsable(*link, waited);
      if (!link->events.empty()) {
        json event = std::move(link->events.front());
        link->events.pop_front();
        co_return event;
      }
      if (link->streamEnd) throw std::system_error(*link->streamEnd);
      // A wake-up does not promise an event: the link may have ended, or another waiter may have
      // taken it, so the loop checks everything again.
      co_await link->changed.wait();
      waited = true;
    }
  }
};

class FakeTunnel final : public Tunnel, FakeService {
 public:
  // Reads state_ and not the parameter, which has been moved from by then. The copy means that
  // setDiscovery affects only tunnels opened later.
  FakeTunnel(std::shared_ptr<State> state, std::shared_ptr<Link> link)
      : FakeService(std::move(state), std::move(link)), discovery_(state_->discovery) {}

  const ServiceDiscovery& discovery() const override { return discovery_; }

  awaitable<std::unique_ptr<DisplayService>> connectDisplay() override {
    return connect<DisplayService, FakeDisplayService>(state_, link_, FakeOperation::connectDisplay);
  }
  awaitable<std::unique_ptr<TouchKeyboardClient>> connectTouchKeyboard() override {
    return connect<TouchKeyboardClient, FakeTouchKeyboardClient>(state_, link_, FakeOperation::connectTouchKeyboard);
  }
  awaitable<std::unique_ptr<ButtonClient>> connectButtons() override {
    return connect<ButtonClient, FakeButtonClient>(state_, link_, FakeOperation::connectButtons);
  }
  awaitable<std::unique_ptr<AppService>> connectAppService() override {
    return connect<AppService, FakeAppService>(state_, link_, FakeOperation::connectAppService);
  }
  awaitable<std::unique_ptr<InstrumentsService>> connectInstruments() override {
    return connect<InstrumentsService, FakeInstrumentsService>(state_, link_, FakeOperation::connectInstruments);
  }
  awaitable<void> close() override { return closeLink(state_, link_, FakeOperation::closeTunnel); }

 private:
  template <typename Interface, typename Implementation>
  static awaitable<std::unique_ptr<Interface>> connect(std::shared_ptr<State> state, std::shared_ptr<Link> tunnel,
                                                       FakeOperation operation) {
    // Runs against the tunnel's link, so a closed or broken tunnel refuses new services, and one
    // that ends during the latency fails the connect.
    co_await state->enter(operation, tunnel);
    co_return std::make_unique<Implementation>(state, state->makeLink(tunnel, operation));
  }

  ServiceDiscovery discovery_;
};

awaitable<std::unique_ptr<Tunnel>> openFakeTunnel(std::shared_ptr<State> state, TunnelRequest request) {
  co_await state->enter(FakeOperation::openTunnel, nullptr);
  // Recorded before the device check, so requests for an unknown device can be seen as well.
  state->record.tunnelRequests.push_back(request);
  if (request.udid != state->udid || !state->connectionTypes.contains(request.connectionType)) {
    throw DeviceServicesError(DeviceServicesErrorKind::deviceNotFound,
                              "no device " + request.udid + " over " + std::string(rawValue(request.connectionType)));
  }
  // The null tunnel is what marks this link as a tunnel, so closeLink wakes the services made
  // through it.
  co_return std::make_unique<FakeTunnel>(state, state->makeLink(nullptr, FakeOperation::openTunnel));
}

}  // namespace

FakeDeviceServices::FakeDeviceServices(const asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {}

FakeDeviceServices::~FakeDeviceServices() = default;

awaitable<std::unique_ptr<Tunnel>> FakeDeviceServices::openTunnel(const TunnelRequest& request) {
  return openFakeTunnel(state_, request);
}

// Checked only when a tunnel opens; tunnels already open go on working.
void FakeDeviceServices::setDevice(std::string udid, std::set<ConnectionType> connectionTypes) {
  state_->udid = std::move(udid);
  state_->connectionTypes = std::move(connectionTypes);
}

void FakeDeviceServices::setDiscovery(ServiceDiscovery discovery) { state_->discovery = std::move(discovery); }

void FakeDeviceServices::setStreamAnswer(json answer) { state_->streamAnswer = std::move(answer); }

void FakeDeviceServices::setApps(json catalogue) { state_->apps = std::move(catalogue); }

std::string FakeDeviceServices::frontBundleIdentifier() const { return state_->frontBundleIdentifier; }

void FakeDeviceServices::pushEvent(const json& event) { state_->queueEvent(event); }

void FakeDeviceServices::setLatency(FakeOperation operation, std::chrono::steady_clock::duration latency) {
  state_->latency[operation] = latency;
}

void FakeDeviceServices::failNext(FakeOperation operation, std::exception_ptr failure, int times) {
  // A count of zero must not be queued: enter removes an entry only when its count drops from 1 to
  // 0, so it would fail every call.
  if (times > 0) state_->failures[operation].push_back(Failure{std::move(failure), times});
}

void FakeDeviceServices::failAlways(FakeOperation operation, std::exception_ptr failure) {
  state_->failures[operation].push_back(Failure{std::move(failure), -1});
}

// Removes the whole queue of the operation, the failAlways entry included.
void FakeDeviceServices::clearFailures(FakeOperation operation) { state_->failures.erase(operation); }

// The connection itself stays open. Events already queued are still delivered before nextEvent
// throws the error, and clearing notificationsOn makes the next switch-on a new subscription that
// starts with the front app.
void FakeDeviceServices::endNotificationStreams(std::error_code error) {
  state_->forEachLink([&](Link& link) {
    if (link.closed || !link.notificationsOn) return;
    link.notificationsOn = false;
    link.streamEnd = error;
    link.changed.notify();
  });
}

// With connectButtons as madeBy, only button clients break; with none, every open link does. A
// broken link is not closed, so openConnections counts it until its owner closes or drops it.
void FakeDeviceServices::dropConnections(std::error_code error, std::optional<FakeOperation> madeBy) {
  state_->forEachLink([&](Link& link) {
    if (link.closed || link.broken || (madeBy && link.madeBy != *madeBy)) return;
    link.broken = error;
    link.changed.notify();
  });
}

const FakeRecord& FakeDeviceServices::record() const { return state_->record; }

int FakeDeviceServices::calls(FakeOperation operation) const {
  // Uses find so that asking about an operation never called does not add an entry.
  const auto found = state_->calls.find(operation);
  return found == state_->calls.end() ? 0 : found->second;
}

// Tunnels count as well as services: one tunnel with a display service gives 2.
int FakeDeviceServices::openConnections() const {
  int open = 0;
  state_->forEachLink([&](Link& link) { open += link.closed ? 0 : 1; });
  return open;
}

}  // namespace tessaray_engine::device_services
