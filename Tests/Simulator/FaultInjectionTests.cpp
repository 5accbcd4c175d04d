// Faults set through the control socket, as a raw client meets them: refusals, silence, delays,
// error replies and closed connections.
#include <gtest/gtest.h>

#include <cerrno>

#include "SimulatorTestSupport.h"

namespace simtest {
namespace {
namespace fault_injection_tests {

using phonesim::DeviceService;
using Clock = std::chrono::steady_clock;

constexpr const char* udid = "00008110-0000000000000001";

std::string errorCode(const Json& reply) {
  return reply.value("ok", true) ? std::string() : reply["error"]["code"].get<std::string>();
}

std::uint64_t connectResult(SimulatorFixture& simulator, DeviceService service) {
  RawSocket socket = RawSocket::connect(simulator.usbmuxPath());
  return usbmuxConnect(socket, 1, phonesim::devicePort(service));
}

TEST(FaultInjection, RefusedConnectsAnswerConnectionRefused) {
  SimulatorFixture simulator;
  simulator.control().fault({{"name", "refuse"}, {"target", "tunnel"}, {"count", 2}});
  EXPECT_EQ(connectResult(simulator, DeviceService::tunnel), 3u);
  EXPECT_EQ(connectResult(simulator, DeviceService::tunnel), 3u);
  EXPECT_EQ(connectResult(simulator, DeviceService::tunnel), 0u);

  simulator.control().fault({{"name", "refuse"}, {"target", "com.apple.coredevice.displayservice"}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(connectResult(simulator, DeviceService::display), 3u);
  EXPECT_EQ(connectResult(simulator, DeviceService::universalHid), 0u);
  EXPECT_EQ(simulator.control().state()["counters"]["refusedConnects"], 5);
  ASSERT_EQ(simulator.control().call({{"op", "clearFaults"}})["faults"], Json::object());
  EXPECT_EQ(connectResult(simulator, DeviceService::display), 0u);
}

TEST(FaultInjection, HiddenServiceLeavesTheDiscovery) {
  SimulatorFixture simulator;
  simulator.control().fault({{"name", "hide"}, {"target", "com.apple.coredevice.hid.indigo"}});
  ServiceClient tunnel = simulator.open(DeviceService::tunnel);
  const Json services = tunnel.request("openTunnel", {{"udid", udid}, {"connectionType", "USB"}})["result"]["services"];
  EXPECT_FALSE(services.contains("com.apple.coredevice.hid.indigo"));
  EXPECT_TRUE(services.contains("com.apple.coredevice.hid.universalhidservice"));
  EXPECT_TRUE(services.contains("com.apple.coredevice.displayservice"));
}

TEST(FaultInjection, TransportResetClosesConnectionsLikeALostPeer) {
  SimulatorFixture simulator;
  ServiceClient tunnel = simulator.open(DeviceService::tunnel);
  ServiceClient hid = simulator.open(DeviceService::universalHid);
  ServiceClient events = simulator.open(DeviceService::instruments);

  Json reset = simulator.control().call({{"op", "resetTransport"}});
  ASSERT_EQ(reset["ok"], true);
  EXPECT_EQ(reset["closed"], 2);
  for (ServiceClient* client : {&hid, &events}) {
    EXPECT_TRUE(client->socket().peerClosed());
    // Writing to it now fails the way a vanished peer does.
    int error = 0;
    for (int i = 0; i < 3 && error == 0; ++i) error = client->socket().trySend(frame({{"id", 5}, {"op", "touch"}}));
    EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
  }
  // The tunnel was not part of "services"; it goes with its own target.
  EXPECT_EQ(tunnel.request("openTunnel", {{"udid", udid}, {"connectionType", "USB"}})["ok"], true);
  EXPECT_EQ(simulator.control().call({{"op", "resetTransport"}, {"target", "tunnel"}})["closed"], 1);
  EXPECT_TRUE(tunnel.socket().peerClosed());

  // New connections work as before.
  ServiceClient again = simulator.open(DeviceService::universalHid);
  EXPECT_EQ(again.request("touch", {{"phase", "release"}, {"x", 1}, {"y", 1}})["ok"], true);
  EXPECT_EQ(simulator.control().state()["counters"]["transportResets"], 3);
  EXPECT_EQ(simulator.control().call({{"op", "resetTransport"}, {"target", "nowhere"}})["ok"], false);
}

TEST(FaultInjection, HidHangDropsRequestsUnanswered) {
  SimulatorFixture simulator;
  ServiceClient hid = simulator.open(DeviceService::universalHid);
  simulator.control().fault({{"name", "hidHang"}, {"on", true}});
  const auto id = hid.send("touch", {{"phase", "contact"}, {"x", 100}, {"y", 100}});
  EXPECT_FALSE(hid.reply(id, 300ms));
  EXPECT_EQ(simulator.control().state()["counters"]["touches"], 0);

  simulator.control().fault({{"name", "hidHang"}, {"on", false}});
  EXPECT_EQ(hid.request("touch", {{"phase", "release"}, {"x", 100}, {"y", 100}})["ok"], true);
  EXPECT_EQ(simulator.control().state()["counters"]["touches"], 1);
}

TEST(FaultInjection, LatencyHoldsHidAndAppReplies) {
  SimulatorFixture simulator;
  simulator.control().fault({{"name", "hidLatency"}, {"ms", 150}});
  simulator.control().fault({{"name", "appServiceDelay"}, {"ms", 150}});
  ServiceClient hid = simulator.open(DeviceService::universalHid);
  ServiceClient apps = simulator.open(DeviceService::appService);

  auto start = Clock::now();
  ASSERT_EQ(hid.request("touch", {{"phase", "release"}, {"x", 1}, {"y", 1}})["ok"], true);
  EXPECT_GE(Clock::now() - start, 150ms);
  start = Clock::now();
  ASSERT_EQ(apps.request("listApps", {{"includeDefaultApps", true}})["ok"], true);
  EXPECT_GE(Clock::now() - start, 150ms);
}

TEST(FaultInjection, DroppedWhileDelayedIsNeverApplied) {
  SimulatorFixture simulator;
  simulator.control().fault({{"name", "hidLatency"}, {"ms", 200}});
  ServiceClient hid = simulator.open(DeviceService::universalHid);
  hid.send("touch", {{"phase", "contact"}, {"x", 10}, {"y", 10}});
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(simulator.control().call({{"op", "resetTransport"}})["closed"], 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(simulator.control().state()["counters"]["touches"], 0);
}

// The phone took the request; the reset takes only its answer.
TEST(FaultInjection, AResetWhileTheAnswerIsHeldLosesTheAnswerOfARequestApplied) {
  SimulatorFixture simulator;
  simulator.control().fault({{"name", "hidAnswerLatency"}, {"ms", 60000}});
  ServiceClient hid = simulator.open(DeviceService::universalHid);
  const std::uint64_t id = hid.send("touch", {{"phase", "contact"}, {"x", 10}, {"y", 10}});
  for (const auto end = Clock::now() + 10s; Clock::now() < end;) {
    if (simulator.control().state()["counters"]["touches"] == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(simulator.control().state()["finger"]["down"], true);
  ASSERT_EQ(simulator.control().call({{"op", "resetTransport"}})["closed"], 1);
  EXPECT_FALSE(hid.reply(id, 1000ms));
}

TEST(FaultInjection, KeyboardCreationFailsTheGivenNumberOfTimes) {
  SimulatorFixture simulator;
  simulator.control().fault({{"name", "keyboardCreateFailures"}, {"count", 2}});
  ServiceClient hid = simulator.open(DeviceService::universalHid);
  EXPECT_EQ(errorCode(hid.request("createKeyboardService")), "keyboard_unavailable");
  EXPECT_EQ(errorCode(hid.request("createKeyboardService")), "keyboard_unavailable");
  Json created = hid.request("createKeyboardService");
  ASSERT_EQ(created["ok"], true);
  EXPECT_TRUE(created["result"]["serviceId"].is_number_integer());
}

TEST(FaultInjection, AppServiceErrors) {
  SimulatorFixture simulator;
  ServiceClient apps = simulator.open(DeviceService::appService);
  simulator.control().fault({{"name", "appServiceError"}, {"request", "launchApp"}, {"count", 1},
                             {"code", "launch_denied"}, {"message", "denied by test"}});
  Json failed = apps.request("launchApp", {{"bundleIdentifier", "com.apple.mobilesafari"}});
  EXPECT_EQ(errorCode(failed), "launch_denied");
  EXPECT_EQ(failed["error"]["message"], "denied by test");
  EXPECT_EQ(apps.request("listApps", {{"includeDefaultApps", true}})["ok"], true);
  EXPECT_EQ(apps.request("launchApp", {{"bundleIdentifier", "com.apple.mobilesafari"}})["ok"], true);

  simulator.control().fault({{"name", "appServiceError"}});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(errorCode(apps.request("listApps", {{"includeDefaultApps", true}})), "injected_failure");
  }
  EXPECT_EQ(waitForState(simulator.control(), [](const Json& s) {
              return s["frontApp"] == "com.apple.mobilesafari";
            })["frontApp"],
            "com.apple.mobilesafari");
}

TEST(FaultInjection, NotificationStreamFailsThenRecovers) {
  SimulatorFixture simulator;
  ServiceClient events = simulator.open(DeviceService::instruments);
  ASSERT_EQ(events.request("setApplicationStateNotifications", {{"enabled", true}})["ok"], true);
  ASSERT_TRUE(events.nextEvent());

  simulator.control().fault({{"name", "notificationsFail"}, {"count", 1}});
  auto failure = events.nextEvent();
  ASSERT_TRUE(failure);
  EXPECT_EQ((*failure)["event"], "streamError");
  EXPECT_EQ((*failure)["data"]["code"], "notifications_unavailable");
  EXPECT_TRUE(events.socket().peerClosed());

  ServiceClient retry = simulator.open(DeviceService::instruments);
  EXPECT_EQ(errorCode(retry.request("setApplicationStateNotifications", {{"enabled", true}})),
            "notifications_unavailable");
  ASSERT_EQ(retry.request("setApplicationStateNotifications", {{"enabled", true}})["ok"], true);
  auto current = retry.nextEvent();
  ASSERT_TRUE(current);
  EXPECT_EQ((*current)["data"]["bundleIdentifier"], "com.apple.springboard");
}

TEST(FaultInjection, NotificationStreamEnds) {
  SimulatorFixture simulator;
  ServiceClient events = simulator.open(DeviceService::instruments);
  ServiceClient quiet = simulator.open(DeviceService::instruments);
  ASSERT_EQ(events.request("setApplicationStateNotifications", {{"enabled", true}})["ok"], true);
  ASSERT_TRUE(events.nextEvent());
  EXPECT_EQ(simulator.control().call({{"op", "endNotifications"}})["closed"], 1);
  auto ended = events.nextEvent();
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["event"], "streamEnded");
  EXPECT_TRUE(events.socket().peerClosed());
  // A connection without notifications on is not a stream.
  EXPECT_EQ(quiet.request("setApplicationStateNotifications", {{"enabled", false}})["ok"], true);
}

TEST(FaultInjection, BadFaultRequestsAreRefused) {
  const Json cases[] = {
      {{"op", "fault"}},
      {{"op", "fault"}, {"name", "meteor"}},
      {{"op", "fault"}, {"name", "refuse"}, {"target", "com.example.nothing"}},
      {{"op", "fault"}, {"name", "hide"}, {"target", "tunnel"}},
      {{"op", "fault"}, {"name", "hidLatency"}, {"ms", -1}},
      {{"op", "fault"}, {"name", "hidLatency"}, {"ms", 600001}},
      {{"op", "fault"}, {"name", "hidAnswerLatency"}, {"ms", -1}},
      {{"op", "fault"}, {"name", "hidHang"}, {"on", 1}},
      {{"op", "fault"}, {"name", "refuse"}, {"target", "tunnel"}, {"count", 0}},
      {{"op", "fault"}, {"name", "appServiceError"}, {"request", "uninstall"}},
  };
  SimulatorFixture simulator;
  for (const Json& request : cases) {
    Json reply = simulator.control().call(request);
    EXPECT_EQ(reply["ok"], false) << request.dump();
    EXPECT_TRUE(reply["error"].is_string());
  }
  EXPECT_EQ(simulator.control().state()["faults"], Json::object());
}

}  // namespace fault_injection_tests
}  // namespace
}  // namespace simtest
