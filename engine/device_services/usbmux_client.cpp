/*
 * Talks to usbmuxd over its Unix socket in property-list messages behind a 16-byte binary header.
 * Each call opens a connection of its own, builds a request dictionary, and passes it through one
 * shared exchange that checks the reply's header, size and nesting before the call reads it. A
 * listing drops its connection afterwards, while a successful connect hands the same socket to the
 * caller as the channel to the device. The calls share a tag counter that pairs each reply with
 * its request.
 */
#include "usbmux_client.h"

#include <arpa/inet.h>
#include <plist/plist.h>

#include <array>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <limits>
#include <memory>
#include <system_error>

#include "decimal_text.h"
#include "plist_bounds.h"

namespace tessaray_engine::device_services {

using asio::awaitable;
using asio::use_awaitable;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Four 32-bit little-endian fields: total length at offset 0, protocol version at 4, message type
// at 8 and tag at 12. The length counts the header too.
constexpr std::uint32_t headerBytes = 16;
// Replies are a few hundred bytes per device; anything near this bound is not usbmuxd.
constexpr std::uint32_t maximumBodyBytes = 1u << 20;
constexpr std::uint32_t protocolVersion = 1;
constexpr std::uint32_t plistMessageType = 8;

// Values of "Number" in the reply to Connect. Any value besides these three is reported as a
// general refusal.
constexpr std::uint64_t resultConnected = 0;
constexpr std::uint64_t resultBadDevice = 2;
constexpr std::uint64_t resultConnectionRefused = 3;

// Freeing a root frees every node below it, so a Plist may hold roots only. Nodes fetched from a
// dictionary or array are borrowed and die with their root.
struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

[[noreturn]] void badReply(std::string message) {
  throw DeviceServicesError(DeviceServicesErrorKind::badReply, "usbmuxd: " + std::move(message));
}

// Writes the lowest byte first whatever the host's byte order: 300 (0x12C) becomes 2C 01 00 00.
// The string must already reach offset + 4.
void putLittleEndian(std::string& out, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Starts at the highest byte and shifts it up as the lower ones follow. The unsigned bytes matter:
// a signed 0x80 would extend its sign over the upper bits.
std::uint32_t getLittleEndian(const std::array<unsigned char, headerBytes>& header, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | header[offset + i];
  return value;
}

std::string encodeMessage(plist_t body, std::uint32_t tag) {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(body, &xml, &length);
  if (xml == nullptr) throw std::runtime_error("usbmuxd: request could not be encoded");
  // libplist allocated this buffer, so its own free function releases it. Taking ownership before
  // the string is built keeps it from leaking if that allocation throws.
  std::unique_ptr<char, void (*)(char*)> owned(xml, plist_to_xml_free);
  std::string message(headerBytes, '\0');
  // A body of 400 bytes is announced as 416.
  putLittleEndian(message, 0, headerBytes + length);
  putLittleEndian(message, 4, protocolVersion);
  putLittleEndian(message, 8, plistMessageType);
  putLittleEndian(message, 12, tag);
  message.append(xml, length);
  return message;
}

// One request and its reply on a usbmuxd connection; the reply's root is a dictionary.
awaitable<Plist> exchange(Socket& socket, plist_t request, std::uint32_t tag) {
  // Kept as a local so the bytes stay in the coroutine frame until the write has finished; the
  // asio buffer merely points at them.
  const std::string message = encodeMessage(request, tag);
  co_await asio::async_write(socket, asio::buffer(message), use_awaitable);

  std::array<unsigned char, headerBytes> header{};
  co_await asio::async_read(socket, asio::buffer(header), use_awaitable);
  const std::uint32_t length = getLittleEndian(header, 0);
  // Testing against the header size first keeps the unsigned subtraction from wrapping. Accepted
  // lengths run from 16 to 1,048,592, and the body is allocated only after this check.
  if (length < headerBytes || length - headerBytes > maximumBodyBytes) badReply("reply length out of bounds");
  if (getLittleEndian(header, 4) != protocolVersion) badReply("unexpected protocol version");
  if (getLittleEndian(header, 8) != plistMessageType) badReply("reply is not a property list");
  if (getLittleEndian(header, 12) != tag) badReply("reply tag does not match the request");

  std::string body(length - headerBytes, '\0');
  co_await asio::async_read(socket, asio::buffer(body), use_awaitable);
  // Measured on the raw bytes, before libplist builds a tree from them.
  if (!plistWithinBounds(body)) badReply("reply nests too deep or holds too many objects");
  plist_t parsed = nullptr;
  plist_from_memory(body.data(), static_cast<std::uint32_t>(body.size()), &parsed);
  // Owns the tree before its type is checked, so the throw below frees it. A failed parse leaves
  // parsed null, which the first half of the condition catches.
  Plist reply(parsed);
  if (!reply || plist_get_node_type(parsed) != PLIST_DICT) badReply("reply is not a dictionary");
  co_return reply;
}

// Copies the text, since the pointer belongs to the node and would dangle once the reply is freed.
// A missing key and a value of another type both give none.
std::optional<std::string> stringItem(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::nullopt;
  return std::string(text, length);
}

std::optional<std::uint64_t> unsignedItem(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return value;
}

// Accepts the type as text or as a number. Text decides alone: an unknown word doesn't fall
// through to the numeric form. Of the numbers, 0 is USB, 1 is network and 2 or more gives none.
std::optional<ConnectionType> connectionTypeOf(plist_t properties) {
  if (auto text = stringItem(properties, "ConnectionType")) return connectionTypeFromRaw(*text);
  if (auto number = unsignedItem(properties, "ConnectionType")) {
    if (*number == 0) return ConnectionType::usb;
    if (*number == 1) return ConnectionType::network;
  }
  return std::nullopt;
}

Plist request(const char* messageType) {
  Plist dict(plist_new_dict());
  // The dictionary takes over each new node, so freeing the dictionary is enough.
  plist_dict_set_item(static_cast<plist_t>(dict.get()), "MessageType", plist_new_string(messageType));
  plist_dict_set_item(static_cast<plist_t>(dict.get()), "ProgName", plist_new_string("TessarayEngine"));
  return dict;
}

}  // namespace

// "UNIX:/tmp/mux" gives "/tmp/mux". An empty value counts as unset, but a bare "UNIX:" is refused,
// and the prefix is case-sensitive.
std::string usbmuxSocketPath(const char* environmentValue) {
  if (environmentValue == nullptr || *environmentValue == '\0') return std::string(defaultUsbmuxSocketPath);
  const std::string_view value(environmentValue);
  constexpr std::string_view unixPrefix = "UNIX:";
  if (!value.starts_with(unixPrefix) || value.size() == unixPrefix.size()) {
    throw DeviceServicesError(DeviceServicesErrorKind::serviceUnavailable,
                              "USBMUXD_SOCKET_ADDRESS must name a Unix socket as UNIX:/path");
  }
  return std::string(value.substr(unixPrefix.size()));
}

UsbmuxClient::UsbmuxClient(const asio::any_io_executor& executor, std::string socketPath)
    : executor_(executor), socketPath_(std::move(socketPath)) {}

awaitable<std::vector<UsbmuxDevice>> UsbmuxClient::listDevices() {
  Socket socket(executor_);
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(socketPath_), use_awaitable);
  const Plist message = request("ListDevices");
  // The tag is taken when the exchange starts. It need only match within this connection, so
  // wrapping past 32 bits does no harm.
  const Plist reply = co_await exchange(socket, static_cast<plist_t>(message.get()), nextTag_++);

  plist_t list = plist_dict_get_item(static_cast<plist_t>(reply.get()), "DeviceList");
  if (list == nullptr || plist_get_node_type(list) != PLIST_ARRAY) badReply("no DeviceList in the reply");
  std::vector<UsbmuxDevice> devices;
  const std::uint32_t count = plist_array_get_size(list);
  for (std::uint32_t i = 0; i < count; ++i) {
    plist_t entry = plist_array_get_item(list, i);
    // A malformed entry is skipped rather than failing the listing, so one odd device doesn't hide
    // the others.
    if (entry == nullptr || plist_get_node_type(entry) != PLIST_DICT) continue;
    plist_t properties = plist_dict_get_item(entry, "Properties");
    if (properties == nullptr || plist_get_node_type(properties) != PLIST_DICT) continue;
    // The identifier beside "Properties" wins; the one inside is a fallback.
    std::optional<std::uint64_t> deviceId = unsignedItem(entry, "DeviceID");
    if (!deviceId) deviceId = unsignedItem(properties, "DeviceID");
    // Narrowing a larger value could name another device: 4294967296 would become 0.
    if (!deviceId || *deviceId > std::numeric_limits<std::uint32_t>::max()) continue;
    devices.push_back(UsbmuxDevice{static_cast<std::uint32_t>(*deviceId), stringItem(properties, "SerialNumber"),
                                   connectionTypeOf(properties)});
  }
  co_return devices;
}

// The exchange reads exactly the header and the announced body, so bytes the service sends right
// after the reply stay in the socket for the caller. On a little-endian host, port 80 (0x0050) is
// sent as 20480 (0x5000).
awaitable<Socket> UsbmuxClient::connect(std::uint32_t deviceId, std::uint16_t port) {
  Socket socket(executor_);
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(socketPath_), use_awaitable);
  const Plist message = request("Connect");
  plist_dict_set_item(static_cast<plist_t>(message.get()), "DeviceID", plist_new_uint(deviceId));
  // usbmuxd takes the device port in network byte order.
  plist_dict_set_item(static_cast<plist_t>(message.get()), "PortNumber", plist_new_uint(htons(port)));
  const Plist reply = co_await exchange(socket, static_cast<plist_t>(message.get()), nextTag_++);

  const std::optional<std::uint64_t> result = unsignedItem(static_cast<plist_t>(reply.get()), "Number");
  if (!result) badReply("no result number in the reply");
  switch (*result) {
    case resultConnected:
      // Moves the open socket out to the caller. On the throwing paths it is destroyed here, which
      // closes the connection.
      co_return socket;
    case resultBadDevice:
      throw DeviceServicesError(DeviceServicesErrorKind::deviceNotFound,
                                "usbmuxd knows no device " + decimalText(deviceId));
    // Has the same form as a refusal from an ordinary asio connect, so callers can handle both
    // alike.
    case resultConnectionRefused:
      throw std::system_error(asio::error::connection_refused);
    default:
      throw DeviceServicesError(DeviceServicesErrorKind::refused,
                                "usbmuxd refused the connection (result " + decimalText(*result) + ")");
  }
}

}  // namespace tessaray_engine::device_services
