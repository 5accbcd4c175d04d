/*
 * Asks the usbmuxd daemon over its Unix socket which devices are attached and turns the reply into
 * DeviceInfo values. A request goes out as an XML property list behind a 16-byte binary header;
 * the reply comes back through a length check, a property-list parse and a decode. listDevices
 * runs that whole exchange, and the other lookups filter its result, so each sees the list as it
 * was at that call. Nothing is kept between calls.
 */
#include "Usbmux.h"

#include "PropertyList.h"
#include "Support/Environment.h"
#include "Support/SocketWrite.h"
#include "Support/UnixSocket.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <utility>

namespace tessaray {

namespace {

constexpr std::string_view defaultSocketPath = "/var/run/usbmuxd";
constexpr std::string_view socketAddressVariable = "USBMUXD_SOCKET_ADDRESS";
constexpr std::string_view unixAddressPrefix = "UNIX:";

// Four little-endian 32-bit fields: total length, version, message and tag. The length counts
// these 16 bytes as well as the body.
constexpr std::size_t headerBytes = 16;
constexpr std::uint32_t protocolVersion = 1;
constexpr std::uint32_t plistMessage = 8;
// One connection carries one request, so a fixed tag is enough.
constexpr std::uint32_t requestTag = 1;
// A reply has a body of at least one byte and at most 16 MB.
constexpr std::uint32_t minReplyLength = 17;
// Both limits apply to the header's length field, so the longest accepted body is 16,000,015 - 16
// = 15,999,999 bytes.
constexpr std::uint32_t maxReplyLength = 16'000'015;
constexpr timeval ioTimeout{2, 0};

// An unset or empty variable gives the default path. None means the variable holds a form that is
// not followed, which listDevices reports as usbmuxUnavailable. "UNIX:/tmp/mux" gives "/tmp/mux",
// while a bare "UNIX:" gives none.
std::optional<std::string> socketPath() {
    const auto address = Environment::get(std::string(socketAddressVariable));
    if (!address || address->empty()) return std::string(defaultSocketPath);
    // Only the Unix-socket form is ours to follow; another form must not reach some other daemon.
    if (!address->starts_with(unixAddressPrefix) || address->size() == unixAddressPrefix.size()) return std::nullopt;
    return address->substr(unixAddressPrefix.size());
}

// The XML property-list text of a dictionary of strings. Keys and values are our own constants and
// are written as they are, without escaping.
std::string plistXML(std::initializer_list<std::pair<std::string_view, std::string_view>> dictionary) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict>";
    for (const auto& [key, value] : dictionary) {
        body.append("<key>").append(key).append("</key><string>").append(value).append("</string>");
    }
    body.append("</dict></plist>");
    return body;
}

// Shifting writes the low byte first whatever the host's byte order: 300 (0x12C) becomes 2C 01 00
// 00. The caller keeps at + 3 inside the header.
void putLittleEndian(std::array<unsigned char, headerBytes>& header, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) header[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t littleEndian(const std::array<unsigned char, headerBytes>& header, std::size_t at) {
    std::uint32_t value = 0;
    // Goes from the highest byte down. Testing before the decrement lets the unsigned index take
    // 3, 2, 1, 0 and stop without wrapping.
    for (std::size_t i = 4; i-- > 0;) value = (value << 8) | header[at + i];
    return value;
}

void sendAll(int fd, const void* data, std::size_t size) {
    if (!writeAll(fd, data, size)) throw DeviceKitError::sendFailed();
}

void sendPacket(int fd, std::uint32_t message, std::uint32_t tag, std::string_view payload) {
    std::array<unsigned char, headerBytes> header{};
    // A payload of 300 bytes is announced as 316.
    putLittleEndian(header, 0, static_cast<std::uint32_t>(headerBytes + payload.size()));
    putLittleEndian(header, 4, protocolVersion);
    putLittleEndian(header, 8, message);
    putLittleEndian(header, 12, tag);
    sendAll(fd, header.data(), header.size());
    sendAll(fd, payload.data(), payload.size());
}

// Loops because a stream socket may hand over fewer bytes than asked. The receive time-out applies
// to each recv, not to the whole read.
void receiveExactly(int fd, void* data, std::size_t size) {
    auto* next = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::recv(fd, next, size, 0);
        if (got < 0 && errno == EINTR) continue;
        // A close before the end, a read error, or nothing within the receive time-out.
        if (got <= 0) throw DeviceKitError::recvFailed();
        next += got;
        size -= static_cast<std::size_t>(got);
    }
}

std::string recvPacket(int fd) {
    std::array<unsigned char, headerBytes> header{};
    receiveExactly(fd, header.data(), header.size());
    const std::uint32_t length = littleEndian(header, 0);
    // Must come before the body is sized: a length under 16 would wrap the unsigned subtraction
    // below into a huge allocation.
    if (length < minReplyLength || length > maxReplyLength) {
        char digits[16];
        // to_chars adds no terminator, so the text is built from the end pointer. A 32-bit value
        // has at most 10 digits, which fit.
        const auto end = std::to_chars(digits, digits + sizeof(digits), length).ptr;
        throw DeviceKitError::badResponse("len " + std::string(digits, end));
    }
    std::string body(length - headerBytes, '\0');
    receiveExactly(fd, body.data(), body.size());
    return body;
}

std::optional<std::string> stringItem(const PropertyList::Node& dictionary, const char* key) {
    const auto value = dictionary.item(key);
    return value ? value->string() : std::nullopt;
}

// The type may arrive as text, which is passed on unchanged, or as a number, where 1 means
// Network. Anything else, including a missing entry, counts as USB, so usbDevices and pick still
// see the device.
std::string connectionTypeOf(const PropertyList::Node& properties) {
    const auto value = properties.item("ConnectionType");
    if (!value) return "USB";
    if (auto text = value->string()) return *text;
    if (auto number = value->integer()) return *number == 1 ? "Network" : "USB";
    return "USB";
}

std::vector<DeviceInfo> decodeDeviceList(std::string_view body) {
    const auto plist = PropertyList::parse(body);
    const auto list = plist ? plist->root().item("DeviceList") : std::nullopt;
    if (!list || !list->isArray()) throw DeviceKitError::badResponse("no DeviceList");
    const std::size_t count = list->count();
    // Checked for the whole list before decoding: a single element that is not a dictionary
    // rejects the reply, whereas an entry without usable properties or a serial number is merely
    // skipped below.
    for (std::size_t i = 0; i < count; ++i) {
        if (!list->element(i).isDictionary()) throw DeviceKitError::badResponse("no DeviceList");
    }
    std::vector<DeviceInfo> devices;
    for (std::size_t i = 0; i < count; ++i) {
        const auto properties = list->element(i).item("Properties");
        if (!properties || !properties->isDictionary()) continue;
        auto serial = stringItem(*properties, "SerialNumber");
        if (!serial) continue;
        // Name, product type and version are optional and stay empty when the entry lacks them or
        // holds something other than a string.
        devices.push_back(DeviceInfo{std::move(*serial), connectionTypeOf(*properties),
                                     stringItem(*properties, "DeviceName"), stringItem(*properties, "ProductType"),
                                     stringItem(*properties, "ProductVersion")});
    }
    return devices;
}

}  // namespace

std::vector<DeviceInfo> Usbmux::listDevices() {
    const auto path = socketPath();
    if (!path) throw DeviceKitError::usbmuxUnavailable();
    const UniqueFd socket = makeUnixStreamSocket();
    if (!socket) throw DeviceKitError::usbmuxUnavailable();
    // The send time-out also bounds a connect that waits for room in a full listen backlog.
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &ioTimeout, sizeof(ioTimeout)) != 0 ||
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &ioTimeout, sizeof(ioTimeout)) != 0)
        throw DeviceKitError::usbmuxUnavailable();
    if (!connectUnixSocket(socket.get(), *path)) throw DeviceKitError::usbmuxUnavailable();
    sendPacket(socket.get(), plistMessage, requestTag, plistXML({{"MessageType", "ListDevices"}}));
    return decodeDeviceList(recvPacket(socket.get()));
}

std::vector<DeviceInfo> Usbmux::usbDevices() {
    std::vector<DeviceInfo> usb;
    for (auto& device : listDevices()) {
        if (device.connectionType == "USB") usb.push_back(std::move(device));
    }
    return usb;
}

DeviceInfo Usbmux::pick(const std::optional<std::string>& udid) {
    for (auto& device : usbDevices()) {
        // Only an absent udid matches every entry; an empty string is compared like any other. The
        // move avoids a copy, since the list is a temporary of this call.
        if (!udid || device.udid == *udid) return std::move(device);
    }
    throw DeviceKitError::noDevice();
}

DeviceInfo Usbmux::controlPeer(const std::string& udid) {
    const auto devices = listDevices();
    // The type is the outer loop so that a Network entry wins wherever it stands: for USB then
    // Network entries of the same udid, the second is returned.
    for (const char* type : {"Network", "USB"}) {
        for (const auto& device : devices) {
            if (device.udid == udid && device.connectionType == type) return device;
        }
    }
    throw DeviceKitError::noDevice();
}

}  // namespace tessaray
