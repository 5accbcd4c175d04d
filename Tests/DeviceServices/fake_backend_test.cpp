/*
 * Checks that FakeDeviceServices acts like a phone that tests can steer. A test opens a tunnel,
 * connects service clients through it and runs their operations; what reaches the phone is read
 * back from the fake's record. Failures, latency, dropped connections and events are set on the
 * fake itself, mostly by operation, and take effect in clients that are already open. All
 * coroutines run on the fixture's io_context through runTask, which hands back the result or lets
 * the exception out, while errorOf turns a thrown error into a code to compare.
 */
#include "fake_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <functional>

#include "test_support.h"

namespace tessaray_engine::device_services {
namespace {

using asio::awaitable;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::errorOf;
using testing::runTask;
using testing::sleepFor;

class FakeBackendTest : public ::testing::Test {
 protected:
  // Only makes the awaitable; the caller has to co_await it or give it to runTask. The udid is one
  // the fake knows without a setDevice call.
  awaitable<std::unique_ptr<Tunnel>> open(ConnectionType type = ConnectionType::usb) {
    return fake.openTunnel(TunnelRequest{"fake-udid", type, true});
  }

  // Must stay declared before the fake, which takes its executor on construction and is destroyed
  // first.
  asio::io_context io;
  FakeDeviceServices fake{io.get_executor()};
};

TEST_F(FakeBackendTest, EveryOperationReachesThePhoneAndIsRecorded) {
  // The coroutine uses the captures of a temporary lambda. That works because runTask finishes the
  // task within this full expression, while the lambda is still alive.
  runTask(io, [&]() -> awaitable<void> {
    auto tunnel = co_await open(ConnectionType::network);
    EXPECT_EQ(tunnel->discovery().peerAddress->host, "127.0.0.1");
    EXPECT_EQ(tunnel->discovery().port(universalHidServiceName), 49153);
    // A service that is not offered gives no port at all, rather than zero.
    EXPECT_EQ(tunnel->discovery().port("com.example.none"), std::nullopt);

    auto display = co_await tunnel->connectDisplay();
    auto media = co_await display->openMediaReceiver(mediaReceiveBufferBytes, mediaSendBufferBytes);
    // The receiver must already have a port here, because the stream request below passes it on.
    EXPECT_NE(media->port(), 0);
    StreamRequest stream{media->address(), media->port(), "127.0.0.1", 1, makeSessionIdentifier(), true, false};
    const json answer = co_await display->startStream(stream);
    EXPECT_EQ(answer["connection"]["streamConfig"]["CustomWidth"], 390);

    auto hid = co_await tunnel->connectTouchKeyboard();
    co_await hid->touch(TouchKind::contact, 100, 65535);
    co_await hid->touch(TouchKind::release, 100, 65535);
    const KeyboardServiceId keyboard = co_await hid->createKeyboardService();
    // (Sets built outside the co_await: GCC 12 cannot keep an initializer list across one.)
    const std::set<std::uint16_t> shiftA{4, 225};
    co_await hid->sendKeyboardReport(keyboard, shiftA);
    // An empty set is still a report: it says that no key is held any more and is recorded as an
    // entry of its own.
    co_await hid->sendKeyboardReport(keyboard, {});

    auto buttons = co_await tunnel->connectButtons();
    co_await buttons->button(12, 64, true);
    co_await buttons->button(12, 64, false);

    auto apps = co_await tunnel->connectAppService();
    const json catalogue = co_await apps->listApps(AppListOptions{});
    EXPECT_EQ(catalogue.size(), 4u);
    const json launched = co_await apps->launchApp("com.apple.mobilenotes", LaunchOptions{});
    EXPECT_EQ(launched["processToken"]["processIdentifier"], 1000);

    // The tunnel and its four clients (display, touch and keyboard, buttons, apps) make five. The
    // media receiver is open too but is not counted.
    EXPECT_EQ(fake.openConnections(), 5);
    co_await display->close();
    co_await hid->close();
    co_await buttons->close();
    co_await apps->close();
    co_await tunnel->close();
    media->close();
    // Each close() must give back its own count, or this would not come down to zero.
    EXPECT_EQ(fake.openConnections(), 0);
  }());

  // Read after the task has ended, so everything the coroutine did is in it.
  const FakeRecord& record = fake.record();
  ASSERT_EQ(record.tunnelRequests.size(), 1u);
  EXPECT_EQ(record.tunnelRequests[0].connectionType, ConnectionType::network);
  ASSERT_EQ(record.streamRequests.size(), 1u);
  EXPECT_EQ(record.streamRequests[0].receiverAddress, "127.0.0.1");
  EXPECT_THAT(record.touches, ::testing::ElementsAre(FakeTouch{TouchKind::contact, 100, 65535},
                                                     FakeTouch{TouchKind::release, 100, 65535}));
  // Both reports carry the same first field because they were sent to the same keyboard service.
  // The first holds the two keys, the second none.
  EXPECT_THAT(record.keyboardReports,
              ::testing::ElementsAre(FakeKeyboardReport{1, {4, 225}}, FakeKeyboardReport{1, {}}));
  EXPECT_THAT(record.buttons, ::testing::ElementsAre(FakeButton{12, 64, true}, FakeButton{12, 64, false}));
  ASSERT_EQ(record.launches.size(), 1u);
  // Default launch options leave a running app alone.
  EXPECT_FALSE(record.launches[0].options.killExisting);
  // A launch also moves the app to the front, which later tests see as events.
  EXPECT_EQ(fake.frontBundleIdentifier(), "com.apple.mobilenotes");
}

TEST_F(FakeBackendTest, UnknownDeviceOrConnectionTypeIsNotFound) {
  // Registers a phone that can be reached over USB only.
  fake.setDevice("usb-only", {ConnectionType::usb});
  using Device = std::pair<std::string, ConnectionType>;
  // Two causes, one error: a known phone asked for over the wrong connection, and a udid the fake
  // has not been given.
  for (const auto& [udid, type] : {Device{"usb-only", ConnectionType::network}, Device{"other", ConnectionType::usb}}) {
    try {
      runTask(io, fake.openTunnel(TunnelRequest{udid, type, true}));
      ADD_FAILURE() << udid;
    } catch (const DeviceServicesError& error) {
      EXPECT_EQ(error.kind(), DeviceServicesErrorKind::deviceNotFound);
    }
  }
  // The same phone opens over USB, so the first failure above came from the connection type and
  // not from the udid.
  EXPECT_NO_THROW(runTask(io, fake.openTunnel(TunnelRequest{"usb-only", ConnectionType::usb, true})));
}

// One operation of the interface, run on a fresh tunnel.
struct OperationCase {
  // The operation to which the test attaches failures; run has to reach it exactly once, or the
  // number of failures used up no longer matches the number of runs.
  FakeOperation operation;
  // Takes the tunnel by reference, so it must outlive the returned awaitable. Each run connects a
  // client of its own, which keeps one run's failure from affecting the next.
  std::function<awaitable<void>(Tunnel&)> run;
};

// (Arguments and results are named before each co_await: GCC 12 destroys temporaries of a
// co_await expression twice when the awaited operation throws.)
std::vector<OperationCase> operationCases() {
  // The lambdas capture nothing, so their coroutines depend only on the tunnel passed in and not
  // on the life of this vector.
  return {
      {FakeOperation::connectDisplay, [](Tunnel& t) -> awaitable<void> { co_await t.connectDisplay(); }},
      {FakeOperation::startStream,
       [](Tunnel& t) -> awaitable<void> {
         auto display = co_await t.connectDisplay();
         const StreamRequest request;
         co_await display->startStream(request);
       }},
      {FakeOperation::touch,
       [](Tunnel& t) -> awaitable<void> {
         auto hid = co_await t.connectTouchKeyboard();
         co_await hid->touch(TouchKind::contact, 1, 2);
       }},
      {FakeOperation::createKeyboardService,
       [](Tunnel& t) -> awaitable<void> {
         auto hid = co_await t.connectTouchKeyboard();
         co_await hid->createKeyboardService();
       }},
      {FakeOperation::button,
       [](Tunnel& t) -> awaitable<void> {
         auto buttons = co_await t.connectButtons();
         co_await buttons->button(12, 48, true);
       }},
      {FakeOperation::listApps,
       [](Tunnel& t) -> awaitable<void> {
         auto apps = co_await t.connectAppService();
         const AppListOptions options;
         co_await apps->listApps(options);
       }},
      {FakeOperation::launchApp,
       [](Tunnel& t) -> awaitable<void> {
         auto apps = co_await t.connectAppService();
         const LaunchOptions options;
         co_await apps->launchApp("com.apple.Maps", options);
       }},
      {FakeOperation::setApplicationStateNotifications,
       [](Tunnel& t) -> awaitable<void> {
         auto instruments = co_await t.connectInstruments();
         co_await instruments->setApplicationStateNotifications(true);
       }},
  };
}

TEST_F(FakeBackendTest, FailuresAreThrownTheSetNumberOfTimes) {
  auto tunnel = runTask(io, open());
  for (const OperationCase& testCase : operationCases()) {
    SCOPED_TRACE(static_cast<int>(testCase.operation));
    // Failures queue up in the order they are set. Two resets and then one refusal mean that runs
    // one and two throw connection_reset, run three throws the DeviceServicesError, and run four
    // succeeds.
    fake.failNext(testCase.operation, std::make_exception_ptr(std::system_error(asio::error::connection_reset)), 2);
    // Without a count the failure is thrown once, as the successful fourth run shows.
    fake.failNext(testCase.operation,
                  std::make_exception_ptr(DeviceServicesError(DeviceServicesErrorKind::refused, "busy")));
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(runTask(io, errorOf(testCase.run(*tunnel))), asio::error::connection_reset);
    }
    EXPECT_THROW(runTask(io, testCase.run(*tunnel)), DeviceServicesError);
    EXPECT_NO_THROW(runTask(io, testCase.run(*tunnel)));

    // This one is not used up by being thrown: it repeats until clearFailures() removes it, after
    // which the same run succeeds again.
    fake.failAlways(testCase.operation, std::make_exception_ptr(std::system_error(asio::error::broken_pipe)));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(runTask(io, errorOf(testCase.run(*tunnel))), asio::error::broken_pipe);
    fake.clearFailures(testCase.operation);
    EXPECT_NO_THROW(runTask(io, testCase.run(*tunnel)));
  }
}

TEST_F(FakeBackendTest, LatencyDelaysAndAHangEndsOnlyByCancellation) {
  auto tunnel = runTask(io, open());
  auto hid = runTask(io, tunnel->connectTouchKeyboard());

  fake.setLatency(FakeOperation::touch, 30ms);
  const auto start = std::chrono::steady_clock::now();
  runTask(io, hid->touch(TouchKind::contact, 1, 1));
  // Only a lower bound, as a busy machine may take longer than the latency.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  // The engine's job time-out: the losing touch is cancelled and never reaches the phone.
  fake.setLatency(FakeOperation::touch, std::chrono::hours(1));
  // The || operator cancels the side that loses and waits for it to finish. If the delayed touch
  // ignored cancellation, this line would take the full hour.
  const std::size_t winner = runTask(io, [&]() -> awaitable<std::size_t> {
    co_return (co_await (hid->touch(TouchKind::release, 2, 2) || sleepFor(20ms))).index();
  }());
  // Index 0 would be the touch; 1 is the sleep.
  EXPECT_EQ(winner, 1u);
  // Only the first touch is recorded, yet two calls are counted: a call counts as soon as it
  // starts, but is recorded only once its latency has passed.
  EXPECT_EQ(fake.record().touches.size(), 1u);
  EXPECT_EQ(fake.calls(FakeOperation::touch), 2);
}

TEST_F(FakeBackendTest, DroppedConnectionsFailWaitingAndLaterOperations) {
  auto tunnel = runTask(io, open());
  auto instruments = runTask(io, tunnel->connectInstruments());
  auto buttons = runTask(io, tunnel->connectButtons());
  // Switching notifications on queues an event for the app in front. It is consumed next, so that
  // the later nextEvent() has nothing to return and really waits.
  runTask(io, instruments->setApplicationStateNotifications(true));
  runTask(io, instruments->nextEvent());  // the app in front
  // Keeps the button press pending, so that it is still under way when the connections drop.
  fake.setLatency(FakeOperation::button, std::chrono::hours(1));

  const auto [eventError, buttonError] = runTask(io, [&]() -> awaitable<std::tuple<std::error_code, std::error_code>> {
    auto dropSoon = [&]() -> awaitable<void> {
      // Gives the other two operations time to start. The call counts below confirm it: two for
      // nextEvent, as one was consumed above, and one for the button.
      co_await sleepFor(5ms);
      EXPECT_EQ(fake.calls(FakeOperation::nextEvent), 2);
      EXPECT_EQ(fake.calls(FakeOperation::button), 1);
      fake.dropConnections(asio::error::connection_reset);
    };
    // errorOf turns the failures into values. A thrown error would make && cancel the other side,
    // and the test would then see a cancellation instead of the reset.
    co_return co_await (errorOf(instruments->nextEvent()) && (errorOf(buttons->button(12, 64, true)) && dropSoon()));
  }());
  EXPECT_EQ(eventError, asio::error::connection_reset);
  EXPECT_EQ(buttonError, asio::error::connection_reset);
  // The tunnel itself is broken too, so connecting a new service reports the same error.
  EXPECT_EQ(runTask(io, errorOf(tunnel->connectAppService())), asio::error::connection_reset);
  EXPECT_TRUE(fake.record().buttons.empty());

  // Closing what broke still works, and the phone can be reached again.
  runTask(io, instruments->close());
  runTask(io, buttons->close());
  runTask(io, tunnel->close());
  // Removes the hour of latency, or the press on the new connection would hang. Latency belongs to
  // the operation, not to the connection.
  fake.setLatency(FakeOperation::button, {});
  // A new tunnel is needed, as the old one is not revived.
  auto again = runTask(io, open());
  auto buttonsAgain = runTask(io, again->connectButtons());
  runTask(io, buttonsAgain->button(12, 64, true));
  EXPECT_EQ(fake.record().buttons.size(), 1u);
}

TEST_F(FakeBackendTest, ClosedTunnelBreaksItsServicesAndClosedServicesRefuseWork) {
  auto tunnel = runTask(io, open());
  auto hid = runTask(io, tunnel->connectTouchKeyboard());
  auto apps = runTask(io, tunnel->connectAppService());
  runTask(io, apps->close());
  // A client that was closed itself reports bad_descriptor, while one whose tunnel was closed
  // beneath it reports broken_pipe. Callers can tell the two apart.
  EXPECT_EQ(runTask(io, errorOf(apps->listApps(AppListOptions{}))), asio::error::bad_descriptor);
  runTask(io, tunnel->close());
  EXPECT_EQ(runTask(io, errorOf(hid->touch(TouchKind::contact, 0, 0))), asio::error::broken_pipe);
  // The apps client and the tunnel have been closed, but the touch client still counts although it
  // no longer works.
  EXPECT_EQ(fake.openConnections(), 1);
  // Destroying a client without close() gives its count back as well.
  hid.reset();
  EXPECT_EQ(fake.openConnections(), 0);
}

TEST_F(FakeBackendTest, KeyboardServiceBelongsToTheClientThatCreatedIt) {
  auto tunnel = runTask(io, open());
  auto first = runTask(io, tunnel->connectTouchKeyboard());
  auto second = runTask(io, tunnel->connectTouchKeyboard());
  const KeyboardServiceId keyboard = runTask(io, first->createKeyboardService());
  try {
    // The id is valid, but it was issued to the other client on the same tunnel.
    runTask(io, second->sendKeyboardReport(keyboard, {4}));
    ADD_FAILURE();
  } catch (const DeviceServicesError& error) {
    EXPECT_EQ(error.kind(), DeviceServicesErrorKind::refused);
    EXPECT_EQ(error.description(), "unknown keyboard service");
  }
  // The refused attempt must not have harmed the service for its owner.
  EXPECT_NO_THROW(runTask(io, first->sendKeyboardReport(keyboard, {4})));
}

TEST_F(FakeBackendTest, LaunchNotifiesSubscribersOfBothStateChanges) {
  auto tunnel = runTask(io, open());
  auto subscribed = runTask(io, tunnel->connectInstruments());
  // Never switches notifications on, to show later that events go to subscribers only.
  auto silent = runTask(io, tunnel->connectInstruments());
  auto apps = runTask(io, tunnel->connectAppService());
  runTask(io, subscribed->setApplicationStateNotifications(true));
  // The first event after subscribing describes the app already in front, so a subscriber knows
  // the state without waiting for a change.
  const json front = runTask(io, subscribed->nextEvent());
  EXPECT_EQ(front["bundleIdentifier"], "com.apple.springboard");
  EXPECT_EQ(front["state"], 8);

  runTask(io, apps->launchApp("com.apple.mobilesafari", LaunchOptions{}));
  // One launch gives two events in a fixed order: first the app that leaves the front, then the
  // one that comes.
  const json left = runTask(io, subscribed->nextEvent());
  const json came = runTask(io, subscribed->nextEvent());
  EXPECT_EQ(left["displayID"], "com.apple.springboard");
  EXPECT_EQ(left["state_description"], "Background Running");
  EXPECT_EQ(came["displayID"], "com.apple.mobilesafari");
  EXPECT_EQ(came["appName"], "Safari");
  EXPECT_EQ(came["state"], 8);

  // Launching the app in front changes nothing; an unknown app is refused.
  const json again = runTask(io, apps->launchApp("com.apple.mobilesafari", LaunchOptions{}));
  EXPECT_EQ(again["processToken"]["processIdentifier"], 1001);
  EXPECT_THROW(runTask(io, apps->launchApp("com.example.missing", LaunchOptions{})), DeviceServicesError);

  fake.pushEvent(json{{"pushed", true}});
  // The pushed event is the very next one, which proves that neither the repeated launch nor the
  // refused one queued anything.
  EXPECT_EQ(runTask(io, subscribed->nextEvent()), (json{{"pushed", true}}));
  const auto silentWait = runTask(
      io, [&]() -> awaitable<std::size_t> { co_return (co_await (silent->nextEvent() || sleepFor(10ms))).index(); }());
  // The sleep wins, so neither the launch events nor the pushed one reached the client that did
  // not subscribe.
  EXPECT_EQ(silentWait, 1u);

  runTask(io, subscribed->setApplicationStateNotifications(false));
  // Pushed while notifications are off, so it is dropped and not kept for later.
  fake.pushEvent(json{{"late", true}});
  runTask(io, subscribed->setApplicationStateNotifications(true));
  fake.pushEvent(json{{"latest", true}});
  // Subscribing again starts with the app in front, now Safari, and then comes "latest". If "late"
  // had been kept, it would show up in one of these two reads.
  EXPECT_EQ(runTask(io, subscribed->nextEvent())["displayID"], "com.apple.mobilesafari");
  EXPECT_EQ(runTask(io, subscribed->nextEvent()), (json{{"latest", true}}));
  // The second instruments client adds nothing here, as it never touched the switch.
  EXPECT_THAT(fake.record().notificationSwitches, ::testing::ElementsAre(true, false, true));
}

TEST_F(FakeBackendTest, EventStreamFailureAfterItsLatency) {
  auto tunnel = runTask(io, open());
  auto instruments = runTask(io, tunnel->connectInstruments());
  fake.setLatency(FakeOperation::nextEvent, 5ms);
  // Notifications are not switched on in this test, so no event can end the wait; the set failure
  // has to, once the 5 ms have passed.
  fake.failNext(FakeOperation::nextEvent, std::make_exception_ptr(std::system_error(asio::error::eof)));
  EXPECT_EQ(runTask(io, errorOf(instruments->nextEvent())), asio::error::eof);
}

}  // namespace
}  // namespace tessaray_engine::device_services
