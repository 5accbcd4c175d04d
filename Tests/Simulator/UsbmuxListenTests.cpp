// usbmuxd's Listen: the Result, one Attached message per device, then Attached and Detached as
// the control socket changes the device list.
#include <gtest/gtest.h>

#include "SimulatorTestSupport.h"

namespace simtest {
namespace {

// Turns a node into text so that two property lists can be compared whole. The buffer that
// libplist allocates is copied before it is freed, and a null buffer gives an empty string.
std::string xmlOf(plist_t node) {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  std::string out(xml ? xml : "", xml ? length : 0);
  free(xml);
  return out;
}

// Sends Listen and checks its Result.
void listen(RawSocket& socket, BodyForm form = BodyForm::xml, std::uint32_t tag = 7) {
  socket.writeAll(usbmuxMessage(plistBody({{"MessageType", std::string("Listen")},
                                           {"ClientVersionString", std::string("simtest")},
                                           {"ProgName", std::string("simtest")}},
                                          form),
                                tag));
  auto result = readUsbmux(socket);
  ASSERT_TRUE(result);
  // A reply repeats the tag of its request, while readPushed expects tag 0, so the two kinds of
  // message can be told apart on one connection.
  EXPECT_EQ(result->tag, tag);
  EXPECT_EQ(stringItem(result->plist.root, "MessageType"), "Result");
  EXPECT_EQ(integerItem(result->plist.root, "Number"), 0u);
}

// One pushed message: "Attached" or "Detached", its DeviceID, and for Attached the connection
// type as the entry gives it.
struct Pushed {
  std::string messageType;
  std::uint64_t deviceId;
  // ConnectionType is sent either as text or as an integer, so at most one of these two is set for
  // Attached and neither for Detached. Keeping them apart makes "Network" and 1 compare as
  // different.
  std::optional<std::string> connectionType;
  std::optional<std::uint64_t> integerConnectionType;
  friend bool operator==(const Pushed&, const Pushed&) = default;
};

// GoogleTest prints both values through this operator when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Pushed& p) {
  out << p.messageType << " " << p.deviceId;
  if (p.connectionType) out << " " << *p.connectionType;
  if (p.integerConnectionType) out << " " << *p.integerConnectionType;
  return out;
}

Pushed attached(std::uint64_t id, std::string type) { return {"Attached", id, std::move(type), std::nullopt}; }
Pushed attachedInt(std::uint64_t id, std::uint64_t type) { return {"Attached", id, std::nullopt, type}; }
Pushed detached(std::uint64_t id) { return {"Detached", id, std::nullopt, std::nullopt}; }

// Reads the next message and reduces it to the fields the tests compare. It throws on a closed
// connection because GoogleTest's fatal assertions cannot be used in a function that returns a
// value.
Pushed readPushed(RawSocket& socket, std::string* propertiesXml = nullptr) {
  auto message = readUsbmux(socket);
  if (!message) throw std::runtime_error("the listening connection closed");
  EXPECT_EQ(message->tag, 0u);
  // A missing field becomes "?" or 0, so a malformed message shows up as a failed comparison with
  // the expected one.
  Pushed pushed{stringItem(message->plist.root, "MessageType").value_or("?"),
                integerItem(message->plist.root, "DeviceID").value_or(0), std::nullopt, std::nullopt};
  if (plist_t properties = dictItem(message->plist.root, "Properties")) {
    pushed.connectionType = stringItem(properties, "ConnectionType");
    pushed.integerConnectionType = integerItem(properties, "ConnectionType");
    // An Attached message carries the DeviceID twice, beside Properties and inside it, and both
    // must agree.
    EXPECT_EQ(integerItem(properties, "DeviceID"), pushed.deviceId);
    if (propertiesXml) *propertiesXml = xmlOf(properties);
  }
  return pushed;
}

TEST(UsbmuxListen, AnnouncesEveryDeviceAndEachChangeOfTheList) {
  SimulatorFixture simulator({"--udid", "LISTEN-UDID"});
  RawSocket socket = RawSocket::connect(simulator.usbmuxPath());
  listen(socket);

  // The devices present, as ListDevices lists them.
  RawSocket lister = RawSocket::connect(simulator.usbmuxPath());
  // The list is asked for on a second connection, so its reply cannot mix with the messages pushed
  // to the listener.
  lister.writeAll(usbmuxMessage(plistBody({{"MessageType", std::string("ListDevices")}}, BodyForm::xml), 1));
  auto list = readUsbmux(lister);
  ASSERT_TRUE(list);
  plist_t entries = dictItem(list->plist.root, "DeviceList");
  ASSERT_EQ(plist_array_get_size(entries), 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    std::string properties;
    // DeviceIDs are positions counted from 1: index 0 is device 1 on USB, index 1 is device 2 on
    // the network.
    EXPECT_EQ(readPushed(socket, &properties), attached(i + 1, i == 0 ? "USB" : "Network"));
    // The pushed properties must equal those of the ListDevices entry at the same position, key
    // for key.
    EXPECT_EQ(properties, xmlOf(dictItem(plist_array_get_item(entries, i), "Properties")));
  }

  struct Change {
    const char* spec;
    std::vector<Pushed> pushed;
  };
  // The order of the rows matters, as each starts from the list the row before it left. The first
  // starts from the default USB and Network pair, so "usb" removes only position 2, and the next
  // row fills that position again, now with the integer type 1. Repeating "network,usb" changes
  // nothing and pushes nothing.
  const Change changes[] = {
      {"usb", {detached(2)}},
      {"usb,network:int", {attachedInt(2, 1)}},
      // Another entry at a position: it leaves and the new one arrives, departures first.
      {"network,usb", {detached(1), detached(2), attached(1, "Network"), attached(2, "USB")}},
      {"network,usb", {}},
      {"", {detached(1), detached(2)}},
      {"usb:noserial", {attached(1, "USB")}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(std::string("devices \"") + change.spec + "\"");
    ASSERT_EQ(simulator.control().call({{"op", "devices"}, {"spec", change.spec}})["ok"], true);
    for (const Pushed& expected : change.pushed) EXPECT_EQ(readPushed(socket), expected);
    // Once the expected messages are read, 100 ms of silence shows that no extra one follows. For
    // the row without a change this is the whole check.
    EXPECT_FALSE(socket.readable(100ms));
  }
}

TEST(UsbmuxListen, PushedMessagesTakeTheFormOfTheListenRequest) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    BodyForm request;
    // The expected form is kept apart from the request's form because --plist-format overrides it,
    // as in the last case.
    bool binary;
  };
  const Case cases[] = {
      {"xml", {}, BodyForm::xml, false},
      {"binary", {}, BodyForm::binary, true},
      {"forced xml", {"--plist-format", "xml"}, BodyForm::binary, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatorFixture simulator(c.arguments);
    RawSocket socket = RawSocket::connect(simulator.usbmuxPath());
    listen(socket, c.request);
    ASSERT_EQ(simulator.control().call({{"op", "devices"}, {"spec", "usb"}})["ok"], true);
    // The default list gives two Attached messages, and the change to "usb" removes device 2, so
    // messages from both causes have their form checked.
    for (int i = 0; i < 3; ++i) {  // two arrivals, one departure
      auto message = readUsbmux(socket);
      ASSERT_TRUE(message);
      // Searching backwards from position 0 can match only at the start, so this tests for the
      // prefix that opens a binary property list.
      EXPECT_EQ(message->body.rfind("bplist00", 0) == 0, c.binary);
    }
  }
}

TEST(UsbmuxListen, AListeningConnectionStillListsButNeverConnects) {
  SimulatorFixture simulator({"--devices", "usb"});
  RawSocket socket = RawSocket::connect(simulator.usbmuxPath());
  listen(socket);
  EXPECT_EQ(readPushed(socket), attached(1, "USB"));

  socket.writeAll(usbmuxMessage(plistBody({{"MessageType", std::string("ListDevices")}}, BodyForm::xml), 8));
  auto list = readUsbmux(socket);
  ASSERT_TRUE(list);
  // Tag 8 shows that this is the reply to ListDevices and not a pushed message.
  EXPECT_EQ(list->tag, 8u);
  EXPECT_EQ(plist_array_get_size(dictItem(list->plist.root, "DeviceList")), 1u);
  // Its pushed messages would run into a service's bytes; a second Listen is no command either.
  EXPECT_EQ(usbmuxConnect(socket, 1, 58783), 1u);
  socket.writeAll(usbmuxMessage(plistBody({{"MessageType", std::string("Listen")}}, BodyForm::xml), 9));
  auto again = readUsbmux(socket);
  ASSERT_TRUE(again);
  EXPECT_EQ(integerItem(again->plist.root, "Number"), 1u);

  // Still listening; and a listener that went away is simply no longer told.
  RawSocket gone = RawSocket::connect(simulator.usbmuxPath());
  listen(gone);
  gone = RawSocket();
  ASSERT_EQ(simulator.control().call({{"op", "devices"}, {"spec", "usb,network"}})["ok"], true);
  // Position 1 stays as it was, so the next message is for device 2 alone.
  EXPECT_EQ(readPushed(socket), attached(2, "Network"));
}

TEST(UsbmuxListen, AListenerThatNeverReadsIsDroppedAndItsOutputFreed) {
  SimulatorFixture simulator;
  RawSocket deaf = RawSocket::connect(simulator.usbmuxPath());
  listen(deaf);
  // Each swap of the two entries pushes four messages that the listener leaves unread.
  ControlClient& control = simulator.control();
  bool dropped = false;
  // The default list is "usb,network", so round 0 asks for "network,usb" and each round is a real
  // change. The bound ends the loop if the listener is never dropped.
  for (int round = 0; round < 5000 && !dropped; ++round) {
    ASSERT_EQ(control.call({{"op", "devices"}, {"spec", round % 2 ? "usb,network" : "network,usb"}})["ok"], true);
    // The event log is fetched after rounds 99, 199 and so on, as one fetch may return up to 4096
    // events.
    if (round % 100 == 99) {
      const Json log = control.call({{"op", "events"}, {"limit", 4096}});
      for (const Json& event : log["events"]) {
        if (event["kind"] == "usbmux.overflow") {
          dropped = true;
          // At the moment of the drop no more than 1 MiB, 1048576 bytes, may be waiting for the
          // listener.
          EXPECT_LE(event["unreadBytes"].get<std::uint64_t>(), 1024u * 1024);
        }
      }
    }
  }
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(deaf.peerClosed());
  // The count is awaited, not read once, as the output may be released a little after the event is
  // logged.
  EXPECT_EQ(waitForState(control, [](const Json& s) { return s["unreadOutputBytes"] == 0; })["unreadOutputBytes"], 0);
}

}  // namespace
}  // namespace simtest
