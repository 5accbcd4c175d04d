// Seeded mutations of real requests against the two parsers of outside bytes: the usbmuxd
// property lists and the service frames. The simulator must answer or close, and keep serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <random>

#include "SimulatorTestSupport.h"

namespace simtest {
namespace {

std::string mutate(std::string bytes, std::mt19937& random) {
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<int> byte(0, 255);
  const int edits = 1 + static_cast<int>(random() % 8);
  for (int i = 0; i < edits && !bytes.empty(); ++i) {
    std::uniform_int_distribution<std::size_t> at(0, bytes.size() - 1);
    switch (kind(random)) {
      case 0: bytes[at(random)] = static_cast<char>(byte(random)); break;
      case 1: bytes.erase(at(random), 1 + random() % 16); break;
      case 2: bytes.insert(at(random), 1, static_cast<char>(byte(random))); break;
      case 3: bytes.resize(at(random)); break;
    }
  }
  return bytes;
}

// Sends one message, ends the sending side, and reads whatever comes back until the simulator
// closes: it must close, whatever it made of the bytes.
void sendAndDrain(RawSocket& socket, const std::string& message) {
  if (socket.trySend(message) != 0) return;
  ::shutdown(socket.fd(), SHUT_WR);
  EXPECT_TRUE(socket.peerClosed(2000ms));
}

TEST(MutatedInput, UsbmuxdRequestsNeverStopTheSimulator) {
  SimulatorFixture simulator;
  const std::vector<std::string> seeds = {
      plistBody({{"MessageType", std::string("ListDevices")}}, BodyForm::xml),
      plistBody({{"MessageType", std::string("ListDevices")}}, BodyForm::binary),
      plistBody({{"MessageType", std::string("Connect")}, {"DeviceID", std::uint64_t{1}},
                 {"PortNumber", std::uint64_t{htons(49154)}}},
                BodyForm::xml),
      plistBody({{"MessageType", std::string("Connect")}, {"DeviceID", std::uint64_t{1}},
                 {"PortNumber", std::uint64_t{htons(49154)}}},
                BodyForm::binary),
  };
  std::mt19937 random(20240611);
  for (int round = 0; round < 2000; ++round) {
    RawSocket socket = RawSocket::connect(simulator.usbmuxPath());
    const std::string body = mutate(seeds[round % seeds.size()], random);
    sendAndDrain(socket, usbmuxMessage(body, static_cast<std::uint32_t>(round)));
  }
  // Every mutated body reached the property-list parser (the headers were kept valid).
  EXPECT_GE(simulator.control().state()["counters"]["usbmuxRequests"].get<int>(), 2000);
  RawSocket socket = RawSocket::connect(simulator.usbmuxPath());
  socket.writeAll(usbmuxMessage(seeds[1], 1));
  auto reply = readUsbmux(socket);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(dictItem(reply->plist.root, "DeviceList"));
}

TEST(MutatedInput, ServiceFramesNeverStopTheSimulator) {
  SimulatorFixture simulator;
  const std::vector<std::string> seeds = {
      frame({{"id", 1}, {"op", "hello"}, {"protocol", 1}, {"service", "com.apple.coredevice.hid.universalhidservice"}}),
      frame({{"id", 2}, {"op", "touch"}, {"phase", "contact"}, {"x", 100}, {"y", 200}, {"surface", "main"}}),
      frame({{"id", 3}, {"op", "keyboardReport"}, {"serviceId", 1}, {"usages", {4, 225}}}),
      frame({{"id", 4}, {"op", "createKeyboardService"}}),
  };
  std::mt19937 random(77);
  for (int round = 0; round < 1500; ++round) {
    RawSocket socket = RawSocket::connect(simulator.usbmuxPath());
    ASSERT_EQ(usbmuxConnect(socket, 1, phonesim::devicePort(phonesim::DeviceService::universalHid)), 0u);
    // Half the rounds get past the hello first, so the operations' parsers see the noise too.
    if (round % 2 == 1) {
      socket.writeAll(seeds[0]);
      ASSERT_TRUE(readFrame(socket));
    }
    sendAndDrain(socket, mutate(seeds[round % seeds.size()], random));
  }
  ServiceClient hid = simulator.open(phonesim::DeviceService::universalHid);
  EXPECT_EQ(hid.request("touch", {{"phase", "release"}, {"x", 1}, {"y", 1}})["ok"], true);
}

}  // namespace
}  // namespace simtest
