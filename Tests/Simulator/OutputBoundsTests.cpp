// Output that clients leave unread: bounded per connection and for all connections together,
// and released when a connection goes. Error replies name what a client sent only briefly.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "SimulatorTestSupport.h"

namespace simtest {
namespace {

using phonesim::DeviceService;

constexpr std::uint64_t mebibyte = 1024 * 1024;
const std::string appService = "com.apple.coredevice.appservice";
const Json everyApp = {{"includeRemovableApps", true}, {"includeDefaultApps", true}};

// Sends requests without reading a reply until one cannot be sent (the simulator closed).
void sendUnread(ServiceClient& client, int count) {
  for (int i = 0; i < count; ++i) {
    Json message = everyApp;
    message["id"] = 100 + i;
    message["op"] = "listApps";
    if (client.socket().trySend(frame(message)) != 0) return;
  }
}

// True once the simulator has taken everything the client sent (or dropped it with the
// connection): nothing waits in the client's send queue.
bool consumed(RawSocket& socket, std::chrono::milliseconds timeout = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int queued = 0;
    if (::ioctl(socket.fd(), SIOCOUTQ, &queued) != 0 || queued == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::vector<Json> events(ControlClient& control, std::string_view kind) {
  std::vector<Json> found;
  const Json reply = control.call({{"op", "events"}, {"limit", 4096}});
  for (const Json& event : reply["events"]) {
    if (event["kind"] == kind) found.push_back(event);
  }
  return found;
}

TEST(OutputBounds, AConnectionThatLeavesAMebibyteUnreadIsDropped) {
  SimulatorFixture simulator;
  ServiceClient deaf = simulator.open(DeviceService::appService);
  sendUnread(deaf, 4000);  // about 5 MB of replies
  ControlClient& control = simulator.control();
  const Json state = waitForState(control, [](const Json& s) { return s["connections"][appService] == 0; });
  EXPECT_EQ(state["connections"][appService], 0);
  EXPECT_EQ(state["unreadOutputBytes"], 0);
  EXPECT_EQ(state["counters"]["overflows"], 1);
  const auto overflows = events(control, "service.overflow");
  ASSERT_EQ(overflows.size(), 1u);
  EXPECT_GT(overflows[0]["unreadBytes"].get<std::uint64_t>(), mebibyte - 4096);
  EXPECT_LE(overflows[0]["unreadBytes"].get<std::uint64_t>(), mebibyte);
  EXPECT_TRUE(deaf.socket().peerClosed());
}

TEST(OutputBounds, AllConnectionsTogetherStayWithinTheirBudgetAndReleaseItWhenTheyGo) {
  SimulatorFixture simulator;
  ControlClient& control = simulator.control();
  // Each client gets a little less than a mebibyte of replies, fifty of them more than the
  // 32 MiB that all connections may leave unread together.
  ServiceClient probe = simulator.open(DeviceService::appService);
  // The probe's reply has a one-digit id; the others' have up to four digits.
  const std::size_t replyBytes = frame(probe.request("listApps", everyApp)).size() + 3;
  const int perClient = static_cast<int>((mebibyte - 4096) / replyBytes);
  std::vector<ServiceClient> deaf;
  for (int i = 0; i < 50; ++i) deaf.push_back(simulator.open(DeviceService::appService));
  for (ServiceClient& client : deaf) sendUnread(client, perClient);
  // Every request read, or dropped with its connection.
  for (ServiceClient& client : deaf) ASSERT_TRUE(consumed(client.socket()));
  Json state = control.state();
  EXPECT_LE(state["unreadOutputBytes"].get<std::uint64_t>(), 32 * mebibyte);
  EXPECT_GT(state["unreadOutputBytes"].get<std::uint64_t>(), 24 * mebibyte);
  // Dropped for the total: none of them reached its own bound.
  const auto dropped = state["counters"]["overflows"].get<std::size_t>();
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(state["connections"][appService].get<std::size_t>(), 1 + deaf.size() - dropped);
  for (const Json& overflow : events(control, "service.overflow")) {
    EXPECT_LT(overflow["unreadBytes"].get<std::uint64_t>(), mebibyte - replyBytes);
  }

  deaf.clear();
  state = waitForState(control, [](const Json& s) { return s["connections"][appService] == 1; });
  EXPECT_EQ(state["unreadOutputBytes"], 0);
  // The probe still works.
  EXPECT_EQ(probe.request("listApps", everyApp)["ok"], true);
}

TEST(OutputBounds, ErrorRepliesNameAnOperationByAShortPrefix) {
  // 40 000 bytes of "é": the cut falls between two of its bytes, and goes back to a whole one.
  std::string op = "x";
  for (int i = 0; i < 20000; ++i) op += "é";
  const std::string prefix = op.substr(0, 63) + "...";
  SimulatorFixture simulator;
  for (DeviceService service : phonesim::allDeviceServices()) {
    SCOPED_TRACE(std::string(phonesim::rawValue(service)));
    ServiceClient client = simulator.open(service);
    const Json reply = client.request(op);
    ASSERT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"]["code"], "unknown_op");
    const std::string message = reply["error"]["message"];
    EXPECT_LT(message.size(), 200u);
    EXPECT_TRUE(message.ends_with(" has no operation " + prefix)) << message;
    EXPECT_TRUE(client.request("dance")["error"]["message"].get<std::string>().ends_with(" has no operation dance"));
  }
  const Json control = simulator.control().call({{"op", op}});
  EXPECT_EQ(control["error"], "unknown op \"" + prefix + "\"");
}

}  // namespace
}  // namespace simtest
