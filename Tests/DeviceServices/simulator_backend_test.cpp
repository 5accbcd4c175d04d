// The simulator backend against the real PhoneSimulator program (ctest label integration).

#include "simulator_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <optional>

#include "TestSupport/SimulatorProcess.h"
#include "test_support.h"
#include "us_keyboard.h"

namespace tessaray_engine::device_services {
namespace {

using asio::awaitable;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::errorOf;
using testing::runTask;
using tessaray::testing::SimulatorProcess;
using testing::sleepFor;

constexpr const char* phoneUdid = "00008110-0000000000000001";

// What a phone that went away looks like to a client: the read side ends, a write finds no
// reader. (Compared with asio's own codes: asio 1.22 maps none of them to std::errc.)
bool isTransportLoss(std::error_code error) {
  // Which of the three shows up depends on timing and on which side notices first, so the tests
  // accept them alike.
  return error == asio::error::eof || error == asio::error::broken_pipe || error == asio::error::connection_reset;
}

// The awaited value, or none when the bound passed first (the operation is then cancelled).
template <typename T>
awaitable<std::optional<T>> within(std::chrono::milliseconds bound, awaitable<T> operation) {
  // Index 1 means the sleep finished first. || waits for a success, so an operation that throws
  // also comes out as none once the bound has passed.
  auto outcome = co_await (std::move(operation) || sleepFor(bound));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

awaitable<bool> finishedWithin(std::chrono::milliseconds bound, awaitable<void> operation) {
  // The same for an operation without a value, where std::optional has nothing to hold: index 0
  // says the operation finished.
  co_return (co_await (std::move(operation) || sleepFor(bound))).index() == 0;
}

// Takes events until one says bundle came to the front.
awaitable<json> foregroundEvent(InstrumentsService& instruments, std::string bundle) {
  // Has no time limit of its own, so callers wrap it in within. Events that do not match are used
  // up, and one lacking a field falls back to the empty string or 0 and is passed over. The bundle
  // is taken by value because the coroutine frame must own it across the awaits.
  for (;;) {
    json event = co_await instruments.nextEvent();
    if (event.value("bundleIdentifier", "") == bundle && event.value("state", 0) == 8) co_return event;
  }
}

// Starts a fresh simulator for each test and a backend that talks to it. Tests act through the
// backend's tunnel, and look at or disturb the phone through simulator->control, which does not
// pass through that tunnel.
class SimulatorBackendTest : public ::testing::Test {
 protected:
  virtual std::vector<std::string> arguments() const { return {}; }

  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so bodies may use simulator and backend
    // without a check.
    if (tessaray::testing::phoneSimulatorPath().empty()) GTEST_SKIP() << "this build has no PhoneSimulator";
    simulator.emplace(arguments());
    backend.emplace(io.get_executor(), simulator->usbmuxSocket());
  }

  std::unique_ptr<Tunnel> openTunnel(ConnectionType type = ConnectionType::usb, std::string udid = phoneUdid) {
    const TunnelRequest request{std::move(udid), type, true};
    return runTask(io, backend->openTunnel(request));
  }

  json counters() { return simulator->control({{"op", "state"}})["state"]["counters"]; }

  std::vector<json> events(const std::string& kind) {
    std::vector<json> found;
    const json reply = simulator->control({{"op", "events"}});
    for (const json& event : reply["events"]) {
      if (event["kind"] == kind) found.push_back(event);
    }
    return found;
  }

  void fault(json request) {
    // Callers give the fault's name and settings, and the operation is filled in here; taking the
    // request by value allows that.
    request["op"] = "fault";
    simulator->control(request);
  }

  // Destroyed in reverse order: the backend first, then the simulator, and last the io_context
  // whose executor the backend was given.
  asio::io_context io;
  std::optional<SimulatorProcess> simulator;
  std::optional<SimulatorDeviceServices> backend;
};

TEST_F(SimulatorBackendTest, TunnelAndEveryServiceDriveThePhone) {
  auto tunnel = openTunnel();
  const ServiceDiscovery& discovery = tunnel->discovery();
  // Asserted, not merely expected, because the next line dereferences it.
  ASSERT_TRUE(discovery.peerAddress);
  EXPECT_EQ(discovery.peerAddress->host, "fd00:7e55::1");
  EXPECT_EQ(discovery.port(displayServiceName), 49152);
  EXPECT_EQ(discovery.port(universalHidServiceName), 49153);
  EXPECT_EQ(discovery.port(indigoServiceName), 49154);

  runTask(io, [&]() -> awaitable<void> {
    auto instruments = co_await tunnel->connectInstruments();
    co_await instruments->setApplicationStateNotifications(true);
    // Taking the home screen's event first means the later wait for Notes sees a change.
    const std::optional<json> home = co_await within(3000ms, foregroundEvent(*instruments, "com.apple.springboard"));
    EXPECT_TRUE(home);

    auto apps = co_await tunnel->connectAppService();
    const AppListOptions listOptions;
    const json catalogue = co_await apps->listApps(listOptions);
    EXPECT_TRUE(catalogue.is_array());
    EXPECT_GE(catalogue.size(), 8u);
    EXPECT_TRUE(std::any_of(catalogue.begin(), catalogue.end(), [](const json& app) {
      return app.value("bundleIdentifier", "") == "com.apple.mobilenotes" && app.contains("name");
    }));
    const LaunchOptions launchOptions;
    const json launched = co_await apps->launchApp("com.apple.mobilenotes", launchOptions);
    EXPECT_TRUE(launched["process"]["processIdentifier"].is_number_unsigned()) << launched.dump();
    const std::optional<json> notes = co_await within(3000ms, foregroundEvent(*instruments, "com.apple.mobilenotes"));
    // A coroutine may not contain the plain return that ASSERT macros expand to, so a failure that
    // must stop the test throws instead.
    if (!notes) throw std::runtime_error("Notes never came to the front");
    EXPECT_EQ((*notes)["state_description"], "Foreground Running");

    auto hid = co_await tunnel->connectTouchKeyboard();
    co_await hid->touch(TouchKind::contact, 32768, 30000);
    co_await hid->touch(TouchKind::release, 32768, 30000);
    const KeyboardServiceId keyboard = co_await hid->createKeyboardService();
    // A report holds the complete set of pressed keys, so the empty set releases them. Shift with
    // 0x0B types H and 0x0C alone types i, giving the "Hi" checked below.
    const std::set<std::uint16_t> shiftH{leftShiftUsage, 0x0B}, none, i{0x0C};
    co_await hid->sendKeyboardReport(keyboard, shiftH);
    co_await hid->sendKeyboardReport(keyboard, none);
    co_await hid->sendKeyboardReport(keyboard, i);
    co_await hid->sendKeyboardReport(keyboard, none);

    auto buttons = co_await tunnel->connectButtons();
    co_await buttons->button(12, 233, true);
    co_await buttons->button(12, 233, false);

    auto display = co_await tunnel->connectDisplay();
    // Opened before the stream starts, because the request has to name the address and port to
    // send to.
    auto media = co_await display->openMediaReceiver(mediaReceiveBufferBytes, mediaSendBufferBytes);
    const StreamRequest stream{
        media->address(), media->port(), display->senderAddress(), 1, makeSessionIdentifier(), true, false};
    const json answer = co_await display->startStream(stream);
    const json config = answer["connection"]["streamConfig"];
    EXPECT_EQ(config["CustomWidth"], 120);
    EXPECT_EQ(config["CustomHeight"], 260);
    const auto sourcePort = config["SourcePort"].get<std::uint16_t>();
    if (sourcePort == 0) throw std::runtime_error("the stream has no SourcePort");
    const std::array<std::uint8_t, 8> rtcp{0x80, 204, 0, 1, 0, 0, 0, 1};
    const asio::ip::udp::endpoint destination(asio::ip::make_address(display->senderAddress()), sourcePort);
    // A finished UDP send says nothing about arrival, so the counter is polled, at most 200 times
    // 10 ms apart or about 2 s. It has to end at exactly 1.
    co_await media->send(asio::buffer(rtcp), destination);
    // It arrives a moment later on the simulator's event loop; the stream must still be up then.
    for (int attempt = 0; attempt < 200 && counters()["rtcpPackets"] == 0; ++attempt) co_await sleepFor(10ms);
    EXPECT_EQ(counters()["rtcpPackets"], 1);

    co_await display->close();
    co_await buttons->close();
    co_await hid->close();
    co_await apps->close();
    co_await instruments->close();
    media->close();
  }());

  // Read after the clients have closed, from the phone's side: what arrived, not what was sent.
  // Contact and release count as two touches.
  const json state = simulator->control({{"op", "state"}})["state"];
  EXPECT_EQ(state["typedText"], "Hi");
  EXPECT_EQ(state["frontApp"], "com.apple.mobilenotes");
  EXPECT_EQ(state["phone"]["volume"], 9);
  EXPECT_EQ(state["counters"]["touches"], 2);
  const std::vector<json> touches = events("hid.touch");
  ASSERT_EQ(touches.size(), 2u);
  EXPECT_EQ(touches[0]["phase"], "contact");
  EXPECT_EQ(touches[1]["phase"], "release");
  EXPECT_EQ(touches[0]["x"], 32768);

  runTask(io, tunnel->close());
  EXPECT_EQ(events("tunnel.close").size(), 1u);
}

TEST_F(SimulatorBackendTest, UnknownDeviceIsNotFound) {
  try {
    openTunnel(ConnectionType::usb, "00000000-not-this-phone");
    ADD_FAILURE();
  } catch (const DeviceServicesError& error) {
    EXPECT_EQ(error.kind(), DeviceServicesErrorKind::deviceNotFound);
  }
}

class SimulatorDeviceListTest : public SimulatorBackendTest {
 protected:
  // SetUp calls this after construction, so the override is used and the simulator starts with
  // this device list.
  std::vector<std::string> arguments() const override { return {"--devices", "usb:noserial,network:int"}; }
};

TEST_F(SimulatorDeviceListTest, TunnelUsesTheEntryOfItsConnectionType) {
  // The USB entry has no serial number, so only the Network entry (integer type) is this phone.
  EXPECT_THROW(openTunnel(ConnectionType::usb), DeviceServicesError);
  auto tunnel = openTunnel(ConnectionType::network);
  // The failed USB attempt leaves no event, so exactly one opening is recorded, through the
  // Network entry.
  const std::vector<json> opened = events("tunnel.open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["connectionType"], "Network");
  runTask(io, tunnel->close());
}

TEST_F(SimulatorBackendTest, TransportResetReachesTheClientAsSystemErrors) {
  auto tunnel = openTunnel();
  auto hid = runTask(io, tunnel->connectTouchKeyboard());
  auto instruments = runTask(io, tunnel->connectInstruments());
  runTask(io, instruments->setApplicationStateNotifications(true));
  // Uses up the event that follows subscribing, so the next call really waits when the reset
  // comes.
  runTask(io, instruments->nextEvent());  // the app in front
  runTask(io, hid->touch(TouchKind::contact, 1, 1));

  const std::error_code waiting = runTask(io, [&]() -> awaitable<std::error_code> {
    auto reset = [&]() -> awaitable<void> {
      co_await sleepFor(20ms);
      simulator->control({{"op", "resetTransport"}, {"target", "services"}});
    };
    // errorOf keeps the lost connection from throwing, so the && lets reset finish. The 20 ms let
    // nextEvent begin waiting.
    co_return co_await (errorOf(instruments->nextEvent()) && reset());
  }());
  EXPECT_TRUE(isTransportLoss(waiting)) << waiting.message();

  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::error_code later = runTask(io, errorOf(hid->touch(TouchKind::release, 1, 1)));
    EXPECT_TRUE(isTransportLoss(later)) << later.message();
  }

  // A fresh client works again; the tunnel kept its own connection.
  auto again = runTask(io, tunnel->connectTouchKeyboard());
  runTask(io, again->touch(TouchKind::release, 1, 1));
  runTask(io, tunnel->close());
}

TEST_F(SimulatorBackendTest, RefusedAndHiddenServices) {
  // A count of 1 is used up by the first attempt, so the openTunnel further down succeeds.
  fault({{"name", "refuse"}, {"target", "tunnel"}, {"count", 1}});
  try {
    openTunnel();
    ADD_FAILURE();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::connection_refused);
  }

  fault({{"name", "refuse"}, {"target", std::string(universalHidServiceName)}, {"count", 1}});
  // Set before the tunnel opens, since the service list is what hiding changes: the port is
  // missing, and connectButtons, which needs it, reports serviceUnavailable.
  fault({{"name", "hide"}, {"target", std::string(indigoServiceName)}});
  auto tunnel = openTunnel();
  EXPECT_EQ(tunnel->discovery().port(indigoServiceName), std::nullopt);
  // A refused connection is a system error, unlike a service that the phone does not offer. The
  // fault covers one attempt, so the second connects on the same tunnel.
  EXPECT_EQ(runTask(io, errorOf(tunnel->connectTouchKeyboard())), asio::error::connection_refused);
  EXPECT_NO_THROW(runTask(io, tunnel->connectTouchKeyboard()));
  try {
    runTask(io, tunnel->connectButtons());
    ADD_FAILURE();
  } catch (const DeviceServicesError& error) {
    EXPECT_EQ(error.kind(), DeviceServicesErrorKind::serviceUnavailable);
  }
}

TEST_F(SimulatorBackendTest, HungHidRequestIsAbandonedAndTheClientGoesOn) {
  auto tunnel = openTunnel();
  auto hid = runTask(io, tunnel->connectTouchKeyboard());
  fault({{"name", "hidHang"}, {"on", true}});
  // The phone does not answer, so the bound cancels the touch. Its contact must not be recorded
  // later: just the release shows up in the events.
  EXPECT_FALSE(runTask(io, finishedWithin(200ms, hid->touch(TouchKind::contact, 5, 5))));
  fault({{"name", "hidHang"}, {"on", false}});
  fault({{"name", "hidLatency"}, {"ms", 50}});
  EXPECT_TRUE(runTask(io, finishedWithin(3000ms, hid->touch(TouchKind::release, 6, 6))));
  const std::vector<json> touches = events("hid.touch");
  ASSERT_EQ(touches.size(), 1u);
  EXPECT_EQ(touches[0]["phase"], "release");
}

TEST_F(SimulatorBackendTest, ServiceRefusalsAreDeviceServicesErrors) {
  auto tunnel = openTunnel();
  auto hid = runTask(io, tunnel->connectTouchKeyboard());
  // Two failures for the two rounds of the loop; the third call then succeeds on the same client.
  fault({{"name", "keyboardCreateFailures"}, {"count", 2}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      runTask(io, hid->createKeyboardService());
      ADD_FAILURE();
    } catch (const DeviceServicesError& error) {
      EXPECT_EQ(error.kind(), DeviceServicesErrorKind::serviceUnavailable);
      EXPECT_FALSE(error.description().empty());
    }
  }
  const KeyboardServiceId keyboard = runTask(io, hid->createKeyboardService());
  const std::set<std::uint16_t> a{4};
  // An id that was never handed out is refused, and the next line shows that the refusal leaves
  // the client usable.
  EXPECT_THROW(runTask(io, hid->sendKeyboardReport(keyboard + 1, a)), DeviceServicesError);
  EXPECT_NO_THROW(runTask(io, hid->sendKeyboardReport(keyboard, a)));

  auto apps = runTask(io, tunnel->connectAppService());
  // One scripted failure: the phone's message must reach the description, and the same call must
  // work right after it.
  fault({{"name", "appServiceError"},
         {"request", "listApps"},
         {"count", 1},
         {"code", "boom"},
         {"message", "catalogue broke"}});
  try {
    runTask(io, apps->listApps(AppListOptions{}));
    ADD_FAILURE();
  } catch (const DeviceServicesError& error) {
    EXPECT_EQ(error.kind(), DeviceServicesErrorKind::refused);
    EXPECT_EQ(error.description(), "catalogue broke");
  }
  EXPECT_TRUE(runTask(io, apps->listApps(AppListOptions{})).is_array());
  EXPECT_THROW(runTask(io, apps->launchApp("com.example.not-installed", LaunchOptions{})), DeviceServicesError);
}

TEST_F(SimulatorBackendTest, NotificationStreamFailureAndEnd) {
  auto tunnel = openTunnel();
  auto first = runTask(io, tunnel->connectInstruments());
  runTask(io, first->setApplicationStateNotifications(true));
  runTask(io, first->nextEvent());

  // The fault is expected to end the running subscription and also to refuse the next one, after
  // which a second try on the same client works.
  fault({{"name", "notificationsFail"}, {"count", 1}});
  try {
    runTask(io, first->nextEvent());
    ADD_FAILURE();
  } catch (const DeviceServicesError& error) {
    EXPECT_EQ(error.kind(), DeviceServicesErrorKind::serviceUnavailable);
  }
  auto second = runTask(io, tunnel->connectInstruments());
  EXPECT_THROW(runTask(io, second->setApplicationStateNotifications(true)), DeviceServicesError);
  runTask(io, second->setApplicationStateNotifications(true));
  runTask(io, second->nextEvent());

  // An orderly end is not a service error: the waiting side sees end of file.
  simulator->control({{"op", "endNotifications"}});
  EXPECT_EQ(runTask(io, errorOf(second->nextEvent())), asio::error::eof);
}

TEST_F(SimulatorBackendTest, PhoneThatDisappearsFailsEverythingWithSystemErrors) {
  auto tunnel = openTunnel();
  auto hid = runTask(io, tunnel->connectTouchKeyboard());
  auto instruments = runTask(io, tunnel->connectInstruments());
  runTask(io, instruments->setApplicationStateNotifications(true));
  // Takes the event that follows subscribing, so the call after the kill is not satisfied by one
  // that had already arrived.
  runTask(io, instruments->nextEvent());

  simulator->kill();
  const std::error_code waiting = runTask(io, errorOf(instruments->nextEvent()));
  EXPECT_TRUE(isTransportLoss(waiting)) << waiting.message();
  const std::error_code touch = runTask(io, errorOf(hid->touch(TouchKind::contact, 1, 1)));
  EXPECT_TRUE(isTransportLoss(touch)) << touch.message();
  const TunnelRequest request{phoneUdid, ConnectionType::usb, true};
  const std::error_code reopen = runTask(io, errorOf(backend->openTunnel(request)));
  // The socket file of a killed simulator stays behind, refusing connections.
  EXPECT_EQ(reopen, asio::error::connection_refused) << reopen.message();
}

}  // namespace
}  // namespace tessaray_engine::device_services
