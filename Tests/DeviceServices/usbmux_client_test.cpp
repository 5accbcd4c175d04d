/*
 * Runs UsbmuxClient against a scripted peer that answers with hand-made usbmuxd messages. A test
 * hands a script to serve, which runs it on a second thread, then drives a client call through
 * runTask on its own thread; the two meet at the listener's socket path. The script reads the
 * request first, because its reply has to carry the same tag. There is room for one peer thread at
 * a time, so a test that serves again joins the previous one before that. The free helpers convert
 * between header words, property lists and bytes for both directions.
 */
#include "usbmux_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <asio/read.hpp>
#include <functional>
#include <thread>

#include "scripted_peer.h"
#include "test_support.h"

namespace tessaray_engine::device_services {
namespace {

using asio::awaitable;
using testing::PeerListener;
using testing::PeerSocket;
using testing::runTask;

// Starts at the highest byte and shifts, so 10 01 00 00 in hex gives 0x110, or 272. The cast to
// unsigned char keeps a byte of 0x80 or above from being sign-extended over the upper bits. Four
// bytes must exist from offset on.
std::uint32_t littleEndian(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// The inverse of littleEndian: 272 becomes 10 01 00 00 in hex.
std::string littleEndianBytes(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// The three header words that follow the length, in wire order, and the parsed payload; body is
// null when libplist cannot parse it.
struct Request {
  std::uint32_t version;
  std::uint32_t type;
  std::uint32_t tag;
  plist_t body;
};

// Reads one usbmuxd request; the caller frees body.
Request readRequest(PeerSocket& peer) {
  const std::string header = peer.read(16);
  // The length word counts the header as well: a length of 300 means 284 bytes of body. The
  // subtraction is unsigned, so it relies on a length of at least 16.
  const std::string body = peer.read(littleEndian(header, 0) - 16);
  plist_t parsed = nullptr;
  plist_from_memory(body.data(), static_cast<std::uint32_t>(body.size()), &parsed);
  return {littleEndian(header, 4), littleEndian(header, 8), littleEndian(header, 12), parsed};
}

// A length of 0 stands for the true one, 16 plus the body size; another value is sent as given,
// which lets a test announce a size that does not match the body.
void writeMessage(PeerSocket& peer, const std::string& body, std::uint32_t tag, std::uint32_t version = 1,
                  std::uint32_t length = 0) {
  peer.write(littleEndianBytes(length ? length : static_cast<std::uint32_t>(16 + body.size())) +
             littleEndianBytes(version) + littleEndianBytes(8) + littleEndianBytes(tag) + body);
}

// Takes over node and frees it with all its children, so the caller must not touch it afterwards.
// The bytes are copied before libplist's buffer is released.
std::string binaryPlist(plist_t node) {
  char* data = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node, &data, &length);
  std::string bytes(data, length);
  plist_to_bin_free(data);
  plist_free(node);
  return bytes;
}

// A binary property list of arrays, each holding the next, depth levels deep; written by hand,
// since libplist itself recurses through such a list.
std::string nestedBinaryPlist(std::uint32_t depth) {
  // Appends the low width bytes of value, highest first: 258 at width 3 gives 00 01 02.
  const auto bigEndian = [](std::string& out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  std::string bytes = "bplist00";
  std::vector<std::uint64_t> offsets;
  // Object i is an array whose one element is a three-byte reference to object i + 1, and the last
  // is an empty array. For depth 2 that is A1 00 00 01 at offset 8 and A0 at offset 12.
  for (std::uint32_t i = 0; i < depth; ++i) {
    offsets.push_back(bytes.size());
    if (i + 1 < depth) {
      bytes += '\xA1';
      bigEndian(bytes, i + 1, 3);
    } else {
      bytes += '\xA0';
    }
  }
  const std::uint64_t offsetTable = bytes.size();
  // Three bytes are enough at depth 100000: the last object starts at 8 + 99999 * 4 = 400004, far
  // below 2^24.
  for (const std::uint64_t offset : offsets) bigEndian(bytes, offset, 3);
  // The trailer is 32 bytes long: these six, the two widths, then three numbers of eight bytes.
  bytes.append(6, '\0');
  bytes += '\x03';  // offset width
  bytes += '\x03';  // reference width
  bigEndian(bytes, depth, 8);
  bigEndian(bytes, 0, 8);  // the top object
  bigEndian(bytes, offsetTable, 8);
  return bytes;
}

// The answer to a Connect request. reply owns the nodes set in it, so binaryPlist releases them
// together.
std::string resultPlist(std::uint64_t number) {
  plist_t reply = plist_new_dict();
  plist_dict_set_item(reply, "MessageType", plist_new_string("Result"));
  plist_dict_set_item(reply, "Number", plist_new_uint(number));
  return binaryPlist(reply);
}

// libplist returns a copy of the string that the caller has to free. A missing key leaves value
// null and gives an empty string.
std::string text(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  char* value = nullptr;
  if (node) plist_get_string_val(node, &value);
  std::string out = value ? value : "";
  free(value);
  return out;
}

// A missing key gives 0, so comparing with a non-zero number also proves that the key was sent.
std::uint64_t number(plist_t dict, const char* key) {
  std::uint64_t value = 0;
  if (plist_t node = plist_dict_get_item(dict, key)) plist_get_uint_val(node, &value);
  return value;
}

class UsbmuxClientTest : public ::testing::Test {
 protected:
  // Serves one connection with script on a thread of its own.
  void serve(std::function<void(PeerSocket&)> script) {
    // runTask blocks the test's thread, so the peer needs its own. Assigning over a thread that is
    // still joinable terminates the program, hence the join between two calls of serve.
    peer_ = std::thread([this, script = std::move(script)] {
      try {
        PeerSocket peer = listener.accept();
        script(peer);
      } catch (const std::exception& error) {
        // An exception that left the thread function would end the whole test program, so it is
        // turned into a test failure.
        ADD_FAILURE() << "peer: " << error.what();
      }
    });
  }
  void TearDown() override {
    // The thread uses listener, so it has to end before the fixture's members are destroyed. A
    // test that has joined it already leaves nothing to do here.
    if (peer_.joinable()) peer_.join();
  }

  asio::io_context io;
  PeerListener listener;
  // Declared after io and listener, since members are initialised in order of declaration and this
  // one reads both.
  UsbmuxClient client{io.get_executor(), listener.path()};
  std::thread peer_;
};

TEST_F(UsbmuxClientTest, DeviceListKeepsEntriesWithAnIdentifier) {
  serve([](PeerSocket& peer) {
    const Request request = readRequest(peer);
    EXPECT_EQ(request.version, 1u);
    EXPECT_EQ(request.type, 8u);
    EXPECT_EQ(text(request.body, "MessageType"), "ListDevices");
    plist_free(request.body);

    plist_t list = plist_new_array();
    // A null type or serial leaves that key out of the entry.
    auto entry = [&](std::uint64_t id, plist_t type, const char* serial) {
      plist_t properties = plist_new_dict();
      if (type) plist_dict_set_item(properties, "ConnectionType", type);
      if (serial) plist_dict_set_item(properties, "SerialNumber", plist_new_string(serial));
      plist_t device = plist_new_dict();
      plist_dict_set_item(device, "DeviceID", plist_new_uint(id));
      plist_dict_set_item(device, "Properties", properties);
      plist_array_append_item(list, device);
    };
    entry(1, plist_new_string("USB"), "phone");
    // The number 1 in place of a string must be read as a network connection, and the missing
    // serial as no value.
    entry(2, plist_new_uint(1), nullptr);
    // An unknown connection type leaves the field empty but keeps the entry, even though its
    // serial repeats that of entry 1.
    entry(3, plist_new_string("Bluetooth"), "phone");
    // Larger than the 32-bit maximum of 4294967295: the entry must be dropped, not cut down to
    // 705032704.
    entry(5000000000, plist_new_string("USB"), "too-large-id");
    plist_array_append_item(list, plist_new_string("not a device"));
    plist_t reply = plist_new_dict();
    plist_dict_set_item(reply, "DeviceList", list);
    writeMessage(peer, binaryPlist(reply), request.tag);
  });
  const std::vector<UsbmuxDevice> devices = runTask(io, client.listDevices());
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].deviceId, 1u);
  EXPECT_EQ(devices[0].serialNumber, "phone");
  EXPECT_EQ(devices[0].connectionType, ConnectionType::usb);
  EXPECT_EQ(devices[1].serialNumber, std::nullopt);
  EXPECT_EQ(devices[1].connectionType, ConnectionType::network);
  EXPECT_EQ(devices[2].connectionType, std::nullopt);
}

// Entries as a real daemon and the simulator give them: besides the identifier and the kind, USB
// entries carry their location, product and speed, Network entries a socket address (data), a
// service name and an interface; none of it may cost the entry.
TEST_F(UsbmuxClientTest, DeviceListReadsTheEntriesOfARealDaemon) {
  serve([](PeerSocket& peer) {
    const Request request = readRequest(peer);
    plist_free(request.body);
    plist_t list = plist_new_array();
    const auto entry = [&](std::uint64_t id, bool network) {
      plist_t properties = plist_new_dict();
      plist_dict_set_item(properties, "ConnectionType", plist_new_string(network ? "Network" : "USB"));
      plist_dict_set_item(properties, "DeviceID", plist_new_uint(id));
      if (network) {
        const char address[16] = {16, 2, 0, 0, 127, 0, 0, 1};
        plist_dict_set_item(properties, "NetworkAddress", plist_new_data(address, sizeof address));
        plist_dict_set_item(properties, "EscapedFullServiceName",
                            plist_new_string("02:7e:55:00:00:01@fe80::7e:55ff:fe00:1._apple-mobdev2._tcp.local."));
        plist_dict_set_item(properties, "InterfaceIndex", plist_new_uint(1));
      } else {
        plist_dict_set_item(properties, "ConnectionSpeed", plist_new_uint(480000000));
        plist_dict_set_item(properties, "LocationID", plist_new_uint(0x14100000));
        plist_dict_set_item(properties, "ProductID", plist_new_uint(0x12A8));
        plist_dict_set_item(properties, "USBSerialNumber", plist_new_string("00008110000000000000001"));
      }
      // Both entries share one serial number, so the client must not merge them into one device.
      plist_dict_set_item(properties, "SerialNumber", plist_new_string("00008110-0000000000000001"));
      plist_t device = plist_new_dict();
      plist_dict_set_item(device, "DeviceID", plist_new_uint(id));
      plist_dict_set_item(device, "MessageType", plist_new_string("Attached"));
      plist_dict_set_item(device, "Properties", properties);
      plist_array_append_item(list, device);
    };
    entry(3, false);
    entry(4, true);
    plist_t reply = plist_new_dict();
    plist_dict_set_item(reply, "DeviceList", list);
    writeMessage(peer, binaryPlist(reply), request.tag);
  });
  const std::vector<UsbmuxDevice> devices = runTask(io, client.listDevices());
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].deviceId, 3u);
  EXPECT_EQ(devices[0].connectionType, ConnectionType::usb);
  EXPECT_EQ(devices[1].deviceId, 4u);
  EXPECT_EQ(devices[1].connectionType, ConnectionType::network);
  for (const UsbmuxDevice& device : devices) EXPECT_EQ(device.serialNumber, "00008110-0000000000000001");
}

TEST_F(UsbmuxClientTest, ConnectResults) {
  // Serves one reply with the given result and returns the connected socket; runTask rethrows the
  // client's error, which the catch blocks below examine.
  const auto connectAnswering = [&](std::uint64_t result) {
    serve([result](PeerSocket& peer) {
      const Request request = readRequest(peer);
      EXPECT_EQ(text(request.body, "MessageType"), "Connect");
      EXPECT_EQ(number(request.body, "DeviceID"), 7u);
      // 58783 is 0xE59F, so a little-endian host sends the number 0x9FE5, or 40933.
      EXPECT_EQ(number(request.body, "PortNumber"), htons(58783));  // network byte order
      plist_free(request.body);
      writeMessage(peer, resultPlist(result), request.tag);
      // These bytes directly follow the reply on the same connection, so the client must not
      // swallow them while reading the reply.
      if (result == 0) peer.write("service bytes");
    });
    return runTask(io, client.connect(7, 58783));
  };

  {
    auto socket = connectAnswering(0);
    std::string carried(13, '\0');
    // The captures live in the temporary closure, which lasts until the end of this statement, and
    // runTask returns after the coroutine has finished. async_read completes once all 13 bytes are
    // in.
    runTask(io, [&]() -> awaitable<void> {
      co_await asio::async_read(socket, asio::buffer(carried), asio::use_awaitable);
    }());
    EXPECT_EQ(carried, "service bytes");
    peer_.join();
  }
  try {
    connectAnswering(2);
    ADD_FAILURE();
  } catch (const DeviceServicesError& error) {
    EXPECT_EQ(error.kind(), DeviceServicesErrorKind::deviceNotFound);
  }
  peer_.join();
  try {
    // Result 3 arrives as Asio's connection_refused code, while 2 and 1 become kinds of
    // DeviceServicesError.
    connectAnswering(3);
    ADD_FAILURE();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::connection_refused);
  }
  peer_.join();
  try {
    connectAnswering(1);
    ADD_FAILURE();
  } catch (const DeviceServicesError& error) {
    EXPECT_EQ(error.kind(), DeviceServicesErrorKind::refused);
  }
}

TEST_F(UsbmuxClientTest, MalformedRepliesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(PeerSocket&, std::uint32_t tag)> answer;
  };
  // The first two cases send no body, so the length word alone has to be refused: 8 is less than
  // the header, and 1048593 is one more than 16 + 2^20. The version and tag cases carry a
  // successful result, so nothing but the altered header word can cause the refusal.
  const std::vector<Case> cases{
      {"length below the header", [](PeerSocket& p, std::uint32_t tag) { writeMessage(p, "", tag, 1, 8); }},
      {"length above the bound",
       [](PeerSocket& p, std::uint32_t tag) { writeMessage(p, "", tag, 1, 16 + (1u << 20) + 1); }},
      {"other version", [](PeerSocket& p, std::uint32_t tag) { writeMessage(p, resultPlist(0), tag, 2); }},
      {"other tag", [](PeerSocket& p, std::uint32_t tag) { writeMessage(p, resultPlist(0), tag + 1); }},
      {"not a property list", [](PeerSocket& p, std::uint32_t tag) { writeMessage(p, "garbage", tag); }},
      {"no result number",
       [](PeerSocket& p, std::uint32_t tag) { writeMessage(p, binaryPlist(plist_new_dict()), tag); }},
      // About 700 kB, inside the length bound; libplist alone overflows its stack on it.
      {"nested 100000 deep",
       [](PeerSocket& p, std::uint32_t tag) { writeMessage(p, nestedBinaryPlist(100000), tag); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve([&](PeerSocket& peer) {
      const Request request = readRequest(peer);
      plist_free(request.body);
      c.answer(peer, request.tag);
    });
    try {
      // One client serves all cases, so a bad reply must not spoil the next connection.
      runTask(io, client.connect(1, 49152));
      ADD_FAILURE();
    } catch (const DeviceServicesError& error) {
      EXPECT_EQ(error.kind(), DeviceServicesErrorKind::badReply);
    }
    // The script refers to c, so it has to end before the loop moves on.
    peer_.join();
  }
}

// Null and an empty value both select the default path; otherwise the prefix is removed.
TEST(UsbmuxSocketPathTest, EnvironmentValue) {
  EXPECT_EQ(usbmuxSocketPath(nullptr), "/var/run/usbmuxd");
  EXPECT_EQ(usbmuxSocketPath(""), "/var/run/usbmuxd");
  EXPECT_EQ(usbmuxSocketPath("UNIX:/tmp/x/usbmuxd"), "/tmp/x/usbmuxd");
  // A prefix without a path, a TCP address and a lower-case prefix must throw rather than fall
  // back to the default.
  for (const char* refused : {"UNIX:", "127.0.0.1:27015", "unix:/tmp/x"}) {
    EXPECT_THROW(usbmuxSocketPath(refused), DeviceServicesError) << refused;
  }
}

}  // namespace
}  // namespace tessaray_engine::device_services
