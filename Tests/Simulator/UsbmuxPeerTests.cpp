// The usbmuxd peer, checked the way a usbmuxd client sees it: raw bytes out, libplist-parsed
// replies back.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "SimulatorTestSupport.h"

namespace simtest {
namespace {

using ConnectionType = std::variant<std::string, std::uint64_t>;

struct ExpectedEntry {
  ConnectionType connectionType;
  // When false, the entry must have no SerialNumber key at all.
  bool serial = true;
};

struct ListCase {
  const char* name;
  std::vector<std::string> arguments;
  BodyForm request;
  // Stated for each case, since the reply takes the request's form only while --plist-format is
  // not given.
  bool binaryReply;
  std::vector<ExpectedEntry> entries;
};

// Sorts an expected type in either spelling: the text "Network" or the integer 1 is a network
// entry, and any other value counts as USB. The variant has two alternatives, so the second access
// cannot throw.
bool isNetwork(const ConnectionType& type) {
  if (auto* text = std::get_if<std::string>(&type)) return *text == "Network";
  return std::get<std::uint64_t>(type) == 1;
}

// What real usbmuxd clients insist on before they take a list: a USB entry's location and
// product, a Network entry's socket address (BSD layout: length byte, then family), service
// name and interface.
void expectRealDaemonProperties(plist_t properties, bool network) {
  if (!network) {
    EXPECT_EQ(integerItem(properties, "LocationID"), 0x14100000u);
    EXPECT_EQ(integerItem(properties, "ProductID"), 0x12A8u);
    // The two kinds exclude each other: a USB entry must not have a network address, and a Network
    // entry must not have a LocationID.
    EXPECT_EQ(dictItem(properties, "NetworkAddress"), nullptr);
    return;
  }
  plist_t address = dictItem(properties, "NetworkAddress");
  ASSERT_TRUE(address);
  // The node's type is settled first, because the pointer and length read below have a meaning
  // only for a data node.
  ASSERT_EQ(plist_get_node_type(address), PLIST_DATA);
  std::uint64_t length = 0;
  const char* bytes = plist_get_data_ptr(address, &length);
  // The 16 bytes are the length 16, the family 2 for IPv4, a two-byte port of 0, the four address
  // bytes and eight bytes of padding.
  const std::string expected{16, 2, 0, 0, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};  // 127.0.0.1
  // The length is passed along because the data holds zero bytes, and a plain C string would end
  // at the first of them.
  EXPECT_EQ(std::string(bytes, length), expected);
  EXPECT_EQ(stringItem(properties, "EscapedFullServiceName"),
            "02:7e:55:00:00:01@fe80::7e:55ff:fe00:1._apple-mobdev2._tcp.local.");
  EXPECT_EQ(integerItem(properties, "InterfaceIndex"), 1u);
  EXPECT_EQ(dictItem(properties, "LocationID"), nullptr);
}

// The two forced rows pair the option with a request of the opposite form, so a reply that merely
// followed the request would fail. The row with "network:noserial,usb" also checks that the reply
// keeps the order of the --devices argument.
const ListCase listCases[] = {
    {"xml request, default list", {}, BodyForm::xml, false,
     {{std::string("USB")}, {std::string("Network")}}},
    {"binary request gets binary", {}, BodyForm::binary, true,
     {{std::string("USB")}, {std::string("Network")}}},
    {"forced xml", {"--plist-format", "xml"}, BodyForm::binary, false,
     {{std::string("USB")}, {std::string("Network")}}},
    {"forced binary", {"--plist-format", "binary"}, BodyForm::xml, true,
     {{std::string("USB")}, {std::string("Network")}}},
    {"integer connection types", {"--devices", "usb:int,network:int"}, BodyForm::xml, false,
     {{std::uint64_t{0}}, {std::uint64_t{1}}}},
    {"entry without serial", {"--devices", "network:noserial,usb"}, BodyForm::binary, true,
     {{std::string("Network"), false}, {std::string("USB")}}},
    {"empty list", {"--devices", ""}, BodyForm::xml, false, {}},
};

TEST(UsbmuxPeer, ListDevicesRepliesAsConfigured) {
  for (const ListCase& c : listCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.arguments;
    // The same UDID and name are added to each case, so the property checks below can use fixed
    // values.
    arguments.insert(arguments.end(), {"--udid", "TEST-UDID-1", "--name", "Bench Phone"});
    SimulatorFixture simulator(arguments);
    RawSocket socket = RawSocket::connect(simulator.usbmuxPath());
    socket.writeAll(usbmuxMessage(plistBody({{"MessageType", std::string("ListDevices")}}, c.request), 41));

    auto reply = readUsbmux(socket);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->version, 1u);
    // Type 8 marks a message whose body is a property list.
    EXPECT_EQ(reply->type, 8u);
    EXPECT_EQ(reply->tag, 41u);
    // The length field counts the 16 header bytes as well as the body.
    EXPECT_EQ(reply->length, 16 + reply->body.size());
    EXPECT_EQ(reply->body.rfind("bplist00", 0) == 0, c.binaryReply);
    if (!c.binaryReply) {
      EXPECT_EQ(reply->body.rfind("<?xml", 0), 0u);
    }

    plist_t list = dictItem(reply->plist.root, "DeviceList");
    ASSERT_TRUE(list);
    ASSERT_EQ(plist_get_node_type(list), PLIST_ARRAY);
    // The sizes must agree before the loop uses one index for both the reply and the expected
    // entries.
    ASSERT_EQ(plist_array_get_size(list), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      SCOPED_TRACE(i);
      plist_t entry = plist_array_get_item(list, static_cast<std::uint32_t>(i));
      // IDs follow the position, counted from 1, whether or not the entry has a serial number: in
      // "network:noserial,usb" the network entry is 1 and the USB entry 2.
      EXPECT_EQ(integerItem(entry, "DeviceID"), i + 1);
      plist_t properties = dictItem(entry, "Properties");
      ASSERT_TRUE(properties);
      // The expected alternative decides whether the reply's value is read as text or as an
      // integer, so the spelling is checked along with the value.
      if (auto* text = std::get_if<std::string>(&c.entries[i].connectionType)) {
        EXPECT_EQ(stringItem(properties, "ConnectionType"), *text);
      } else {
        EXPECT_EQ(integerItem(properties, "ConnectionType"),
                  std::get<std::uint64_t>(c.entries[i].connectionType));
      }
      if (c.entries[i].serial) {
        EXPECT_EQ(stringItem(properties, "SerialNumber"), "TEST-UDID-1");
      } else {
        EXPECT_EQ(dictItem(properties, "SerialNumber"), nullptr);
      }
      EXPECT_EQ(stringItem(properties, "DeviceName"), "Bench Phone");
      EXPECT_EQ(stringItem(properties, "ProductType"), "iPhone15,2");
      EXPECT_EQ(stringItem(properties, "ProductVersion"), "17.4");
      expectRealDaemonProperties(properties, isNetwork(c.entries[i].connectionType));
    }
  }
}

// The request of the application's usbmuxd client, byte for byte: a hand-written XML body and
// the header 250, 1, 8, 1.
std::string applicationListRequest() {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict><key>MessageType</key><string>ListDevices</string></dict></plist>";
  // Only the tag is given here; the version and the message type are left to the helper's
  // defaults.
  return usbmuxMessage(body, 1);
}

struct ApplicationEntry {
  std::string udid;
  std::string connectionType;
  // These may be missing without the entry being dropped; only a missing SerialNumber or
  // Properties dictionary makes the client skip one.
  std::optional<std::string> name, productType, productVersion;
};

// Reads the reply the way the application's client does: the header's length alone (17 to
// 16000015), the body in whatever form, entries without a serial number skipped, an integer
// connection type 1 as Network and any other as USB.
std::vector<ApplicationEntry> applicationRead(RawSocket& socket) {
  auto header = socket.readExact(16);
  if (!header || header->size() != 16) throw std::runtime_error("no reply header");
  std::uint32_t length = 0;
  // The length is little-endian, so the loop starts at byte 3, the highest: FA 00 00 00 gives 250.
  // The cast stops a byte such as FA from being widened as a negative number.
  for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<unsigned char>((*header)[i]);
  // 17 is the header plus one body byte. The check must come before the subtraction below, where a
  // length under 16 would wrap round to a huge size. The upper bound allows a body of 15999999
  // bytes.
  if (length < 17 || length > 16000015) throw std::runtime_error("implausible length");
  auto body = socket.readExact(length - 16);
  if (!body) throw std::runtime_error("body cut short");
  plist_t parsed = nullptr;
  // libplist tells XML from binary by the data itself, so the reader needs no word about the form.
  // Starting from null gives the pointer a defined value if parsing fails.
  plist_from_memory(body->data(), static_cast<std::uint32_t>(body->size()), &parsed);
  // The list and its items point into this tree, so it has to live until the last entry is read.
  PlistTree root(parsed);
  plist_t list = dictItem(root.root, "DeviceList");
  if (!list || plist_get_node_type(list) != PLIST_ARRAY) throw std::runtime_error("no DeviceList");
  std::vector<ApplicationEntry> entries;
  for (std::uint32_t i = 0; i < plist_array_get_size(list); ++i) {
    plist_t item = plist_array_get_item(list, i);
    // An item that is no dictionary rejects the whole list, while one that only lacks its
    // Properties is passed over.
    if (plist_get_node_type(item) != PLIST_DICT) throw std::runtime_error("no DeviceList");
    plist_t properties = dictItem(item, "Properties");
    if (!properties || plist_get_node_type(properties) != PLIST_DICT) continue;
    auto udid = stringItem(properties, "SerialNumber");
    if (!udid) continue;
    std::string type = "USB";
    // Text is taken as it stands. An integer is looked at only when there is no text, and with
    // neither the type stays USB.
    if (auto text = stringItem(properties, "ConnectionType")) {
      type = *text;
    } else if (auto number = integerItem(properties, "ConnectionType")) {
      type = *number == 1 ? "Network" : "USB";
    }
    // The entry holds strings of its own, so the result stays valid after the tree is gone.
    entries.push_back({*udid, type, stringItem(properties, "DeviceName"),
                       stringItem(properties, "ProductType"), stringItem(properties, "ProductVersion")});
  }
  return entries;
}

TEST(UsbmuxPeer, TheApplicationsClientReadsTheList) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> connectionTypes;  // of the entries the client keeps, in order
  };
  // In the row "entries without serial" three devices are configured, but only the middle one has
  // a serial number, so the client keeps one entry, the Network one.
  const Case cases[] = {
      {"default", {}, {"USB", "Network"}},
      {"binary reply", {"--plist-format", "binary"}, {"USB", "Network"}},
      {"integer types", {"--devices", "network:int,usb:int"}, {"Network", "USB"}},
      {"entries without serial", {"--devices", "usb:noserial,network,usb:noserial:int"}, {"Network"}},
      {"no device", {"--devices", ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--udid", "APP-UDID", "--name", "Desk Phone"});
    SimulatorFixture simulator(arguments);
    RawSocket socket = RawSocket::connect(simulator.usbmuxPath());
    const std::string request = applicationListRequest();
    // 250 is the 16-byte header plus a body of 234 bytes. Any change to the request text that
    // alters its length fails here, before the request is sent.
    ASSERT_EQ(request.size(), 250u);
    socket.writeAll(request);
    const std::vector<ApplicationEntry> entries = applicationRead(socket);
    // A differing count ends the test here, as the loop below indexes both lists together.
    ASSERT_EQ(entries.size(), c.connectionTypes.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].udid, "APP-UDID");
      EXPECT_EQ(entries[i].connectionType, c.connectionTypes[i]);
      EXPECT_EQ(entries[i].name, "Desk Phone");
      EXPECT_EQ(entries[i].productType, "iPhone15,2");
      EXPECT_EQ(entries[i].productVersion, "17.4");
    }
  }
}

TEST(UsbmuxPeer, DeviceListChangesAtRunTime) {
  SimulatorFixture simulator;
  // The change is made before the client connects, so its first request must already see one
  // device in place of the default two.
  EXPECT_TRUE(simulator.control().call({{"op", "devices"}, {"spec", "usb"}})["ok"].get<bool>());
  RawSocket socket = RawSocket::connect(simulator.usbmuxPath());
  socket.writeAll(usbmuxMessage(plistBody({{"MessageType", std::string("ListDevices")}}, BodyForm::xml), 1));
  auto reply = readUsbmux(socket);
  ASSERT_TRUE(reply);
  EXPECT_EQ(plist_array_get_size(dictItem(reply->plist.root, "DeviceList")), 1u);
}

TEST(UsbmuxPeer, ConnectHandsTheConnectionToTheService) {
  SimulatorFixture simulator;
  RawSocket socket = RawSocket::connect(simulator.usbmuxPath());
  // A device list first: one connection may carry several requests before Connect.
  socket.writeAll(usbmuxMessage(plistBody({{"MessageType", std::string("ListDevices")}}, BodyForm::binary), 1));
  // This reply has to be read first, or it would be taken for the answer to Connect below.
  ASSERT_TRUE(readUsbmux(socket));
  // The network entry (DeviceID 2) reaches the same phone.
  socket.writeAll(usbmuxMessage(plistBody({{"MessageType", std::string("Connect")},
                                           {"DeviceID", std::uint64_t{2}},
                                           {"PortNumber", std::uint64_t{htons(58783)}}},
                                          BodyForm::binary),
                                9));
  auto result = readUsbmux(socket);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->tag, 9u);
  // The Result is binary because the Connect request was.
  EXPECT_EQ(result->body.rfind("bplist00", 0), 0u);
  EXPECT_EQ(stringItem(result->plist.root, "MessageType"), "Result");
  EXPECT_EQ(integerItem(result->plist.root, "Number"), 0u);

  // From here on the bytes are the tunnel service's frames.
  socket.writeAll(frame({{"id", 1}, {"op", "hello"}, {"protocol", 1}, {"service", "tunnel"}}));
  // The usbmux header is gone from here on: the same socket is now read and written with the frame
  // helpers.
  auto hello = readFrame(socket);
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["ok"], true);
  socket.writeAll(frame({{"id", 2}, {"op", "openTunnel"}, {"udid", "00008110-0000000000000001"},
                         {"connectionType", "Network"}}));
  auto opened = readFrame(socket);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["id"], 2);
  // A Result of 0 alone would not show where the connection leads; the list of services in this
  // answer shows that the tunnel service is at the other end.
  EXPECT_TRUE((*opened)["result"]["services"].contains("com.apple.coredevice.displayservice"));
}

TEST(UsbmuxPeer, ConnectFailuresAnswerResultNumbersAndKeepTheConnection) {
  struct Case {
    const char* name;
    // Fields are given as pairs whose value is text or an integer, so that a case can leave one
    // out or send the wrong type.
    std::vector<std::pair<std::string, std::variant<std::string, std::uint64_t>>> request;
    std::uint64_t number;
  };
  // The default list has devices 1 and 2, so 7 and 0 name none and give 2, a port without a
  // service gives 3, and a malformed or unknown request gives 1. PortNumber holds the port in
  // network byte order: on a little-endian machine 58783 (0xE59F) is sent as 40933 (0x9FE5). 70000
  // exceeds 65535, the highest port.
  const Case cases[] = {
      {"unknown device", {{"MessageType", std::string("Connect")}, {"DeviceID", std::uint64_t{7}}, {"PortNumber", std::uint64_t{htons(58783)}}}, 2},
      {"device 0", {{"MessageType", std::string("Connect")}, {"DeviceID", std::uint64_t{0}}, {"PortNumber", std::uint64_t{htons(58783)}}}, 2},
      {"no service at the port", {{"MessageType", std::string("Connect")}, {"DeviceID", std::uint64_t{1}}, {"PortNumber", std::uint64_t{htons(1234)}}}, 3},
      {"port out of range", {{"MessageType", std::string("Connect")}, {"DeviceID", std::uint64_t{1}}, {"PortNumber", std::uint64_t{70000}}}, 1},
      {"no port", {{"MessageType", std::string("Connect")}, {"DeviceID", std::uint64_t{1}}}, 1},
      {"port as text", {{"MessageType", std::string("Connect")}, {"DeviceID", std::uint64_t{1}}, {"PortNumber", std::string("58783")}}, 1},
      {"unknown message", {{"MessageType", std::string("ReadBUID")}}, 1},
      {"no message type", {{"Something", std::string("else")}}, 1},
  };
  SimulatorFixture simulator;
  // All cases share one connection, so each also shows that the failure before it left the
  // connection usable.
  RawSocket socket = RawSocket::connect(simulator.usbmuxPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    socket.writeAll(usbmuxMessage(plistBody(c.request, BodyForm::xml), 5));
    auto reply = readUsbmux(socket);
    ASSERT_TRUE(reply);
    EXPECT_EQ(stringItem(reply->plist.root, "MessageType"), "Result");
    EXPECT_EQ(integerItem(reply->plist.root, "Number"), c.number);
  }
  // No case follows the last one, so a plain list request checks the connection after it.
  socket.writeAll(usbmuxMessage(plistBody({{"MessageType", std::string("ListDevices")}}, BodyForm::xml), 6));
  auto list = readUsbmux(socket);
  ASSERT_TRUE(list);
  EXPECT_TRUE(dictItem(list->plist.root, "DeviceList"));
}

TEST(UsbmuxPeer, BadHeadersAndBodies) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::uint64_t> result;  // nullopt: closed without a reply
    // Whether the connection must still answer a correct request after the bad one.
    bool staysOpen;
  };
  std::string shortHeader = usbmuxMessage("", 1);
  // The first byte is the lowest of the little-endian length, which is 16 for an empty body, so
  // this one write makes it 15.
  shortHeader[0] = 15;  // length below the header's own size
  std::string hugeHeader = usbmuxMessage("", 1);
  // This announces a body of 65537 bytes, one more than 64 KiB. The total, 65553, is 0x10011 and
  // goes out as 11 00 01 00. No body follows, so the header alone must lead to the close.
  const std::uint32_t huge = 16 + 65537;
  for (int i = 0; i < 4; ++i) hugeHeader[i] = static_cast<char>(huge >> (8 * i));
  const std::string listBody = plistBody({{"MessageType", std::string("ListDevices")}}, BodyForm::xml);
  // A bad length closes the connection without a reply, and version 0 is answered with 6 and then
  // closed. In the other rows the header's length is sound, so the simulator can find where the
  // next message starts, answers 1 and stays open.
  const Case cases[] = {
      {"length below 16", shortHeader, std::nullopt, false},
      {"length beyond the limit", hugeHeader, std::nullopt, false},
      {"protocol version 0", usbmuxMessage(listBody, 1, 0), 6, false},
      {"message type 7", usbmuxMessage(listBody, 1, 1, 7), 1, true},
      {"empty body", usbmuxMessage("", 1), 1, true},
      {"body that is no property list", usbmuxMessage("<plist><dict><key>", 1), 1, true},
      {"binary garbage", usbmuxMessage(std::string("bplist00\xff\xff\xff", 11), 1), 1, true},
  };
  SimulatorFixture simulator;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own connection, since some of them end with it closed.
    RawSocket socket = RawSocket::connect(simulator.usbmuxPath());
    socket.writeAll(c.bytes);
    if (c.result) {
      auto reply = readUsbmux(socket);
      ASSERT_TRUE(reply);
      EXPECT_EQ(integerItem(reply->plist.root, "Number"), *c.result);
    }
    if (c.staysOpen) {
      // A correct request right after the bad one shows that exactly the bad message was consumed:
      // a byte too many or too few would spoil this header.
      socket.writeAll(usbmuxMessage(listBody, 2));
      auto list = readUsbmux(socket);
      ASSERT_TRUE(list);
      EXPECT_TRUE(dictItem(list->plist.root, "DeviceList"));
    } else {
      // For version 0 this comes after the reply has been read, so the simulator must send its
      // answer before it closes.
      EXPECT_TRUE(socket.peerClosed());
    }
  }
  // The simulator itself carries on.
  RawSocket socket = RawSocket::connect(simulator.usbmuxPath());
  socket.writeAll(usbmuxMessage(listBody, 3));
  // A new connection must be served after all the bad ones.
  EXPECT_TRUE(readUsbmux(socket));
}

}  // namespace
}  // namespace simtest
