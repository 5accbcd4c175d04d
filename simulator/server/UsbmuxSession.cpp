#include "UsbmuxSession.h"

#include <arpa/inet.h>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "Simulator.h"
#include "UsbmuxHeader.h"

namespace phonesim {

UsbmuxSession::UsbmuxSession(Socket socket, Simulator& simulator)
    : socket_(std::move(socket)), simulator_(simulator) {}

void UsbmuxSession::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

void UsbmuxSession::start() {
  asio::co_spawn(socket_.get_executor(), run(shared_from_this()), asio::detached);
}

asio::awaitable<void> UsbmuxSession::run([[maybe_unused]] std::shared_ptr<UsbmuxSession> self) {
  try {
    for (;;) {
      std::array<std::uint8_t, UsbmuxHeader::size> raw{};
      co_await asio::async_read(socket_, asio::buffer(raw), asio::use_awaitable);
      const UsbmuxHeader header = UsbmuxHeader::decode(raw);
      if (header.length < UsbmuxHeader::size ||
          header.length - UsbmuxHeader::size > UsbmuxHeader::maxBody) {
        simulator_.log("usbmux.badHeader", {{"length", header.length}});
        break;
      }
      std::string body(header.length - UsbmuxHeader::size, '\0');
      if (!body.empty()) co_await asio::async_read(socket_, asio::buffer(body), asio::use_awaitable);
      ++simulator_.counters().usbmuxRequests;
      const bool binaryRequest = Plist::isBinary(body);

      if (header.version != UsbmuxHeader::protocolVersion) {
        simulator_.log("usbmux.badVersion", {{"version", header.version}});
        co_await replyResult(Result::badVersion, header.tag, binaryRequest);
        break;
      }
      Plist request = header.messageType == UsbmuxHeader::plistMessage ? Plist::parse(body) : Plist();
      const auto messageType = request.stringValue("MessageType");
      if (!messageType) {
        simulator_.log("usbmux.badRequest", {{"messageType", header.messageType}});
        co_await replyResult(Result::badCommand, header.tag, binaryRequest);
        continue;
      }
      if (*messageType == "ListDevices") {
        ++simulator_.counters().listDevices;
        simulator_.log("usbmux.listDevices", {{"binary", binaryRequest}});
        co_await reply(deviceList(), header.tag, binaryRequest);
        continue;
      }
      if (*messageType == "Connect") {
        std::uint64_t port = 0;
        const Result result = connect(request, port);
        co_await replyResult(result, header.tag, binaryRequest);
        if (result == Result::ok) {
          simulator_.openService(std::move(socket_), *deviceServiceAtPort(port));
          co_return;
        }
        continue;
      }
      simulator_.log("usbmux.badRequest", {{"messageType", *messageType}});
      co_await replyResult(Result::badCommand, header.tag, binaryRequest);
    }
  } catch (const std::exception&) {
    // The client went away.
  }
  close();
}

UsbmuxSession::Result UsbmuxSession::connect(const Plist& request, std::uint64_t& port) {
  const auto deviceId = request.integerValue("DeviceID");
  // usbmuxd clients send the device port in network byte order.
  const auto wirePort = request.integerValue("PortNumber");
  std::optional<std::uint64_t> portNumber;
  if (wirePort && *wirePort <= 65535) portNumber = ntohs(static_cast<std::uint16_t>(*wirePort));
  Result result = Result::ok;
  std::optional<DeviceService> service;
  if (!deviceId || !portNumber || *portNumber == 0) {
    result = Result::badCommand;
  } else if (*deviceId == 0 || *deviceId > simulator_.devices().entries().size()) {
    result = Result::badDevice;
  } else if (service = deviceServiceAtPort(*portNumber); !service) {
    result = Result::connectionRefused;
  } else if (simulator_.faults().takeRefusal(*service)) {
    result = Result::connectionRefused;
  }
  if (result == Result::ok) {
    port = *portNumber;
    ++simulator_.counters().connects;
  } else if (result == Result::connectionRefused) {
    ++simulator_.counters().refusedConnects;
  }
  Json fields = {{"result", static_cast<std::uint64_t>(result)}};
  if (portNumber) fields["port"] = *portNumber;
  if (service) fields["service"] = rawValue(*service);
  simulator_.log("usbmux.connect", fields);
  return result;
}

Plist UsbmuxSession::deviceList() const {
  const SimulatorOptions& options = simulator_.options();
  Plist list = Plist::array();
  std::uint64_t deviceId = 0;
  for (const DeviceList::Entry& entry : simulator_.devices().entries()) {
    ++deviceId;
    Plist properties = Plist::dictionary();
    if (entry.integerConnectionType) {
      properties.set("ConnectionType", Plist::integer(entry.network ? 1 : 0));
    } else {
      properties.set("ConnectionType", Plist::string(entry.network ? "Network" : "USB"));
    }
    properties.set("DeviceID", Plist::integer(deviceId));
    if (entry.hasSerialNumber) properties.set("SerialNumber", Plist::string(options.udid));
    properties.set("DeviceName", Plist::string(options.name));
    properties.set("ProductType", Plist::string(options.productType));
    properties.set("ProductVersion", Plist::string(options.productVersion));
    Plist device = Plist::dictionary();
    device.set("DeviceID", Plist::integer(deviceId));
    device.set("MessageType", Plist::string("Attached"));
    device.set("Properties", std::move(properties));
    list.append(std::move(device));
  }
  Plist reply = Plist::dictionary();
  reply.set("DeviceList", std::move(list));
  return reply;
}

asio::awaitable<void> UsbmuxSession::replyResult(Result result, std::uint32_t tag,
                                                 bool binaryRequest) {
  Plist body = Plist::dictionary();
  body.set("MessageType", Plist::string("Result"));
  body.set("Number", Plist::integer(static_cast<std::uint64_t>(result)));
  co_await reply(body, tag, binaryRequest);
}

asio::awaitable<void> UsbmuxSession::reply(const Plist& body, std::uint32_t tag,
                                           bool binaryRequest) {
  bool binary = binaryRequest;
  switch (simulator_.options().plistFormat) {
    case PlistFormat::automatic: break;
    case PlistFormat::xml: binary = false; break;
    case PlistFormat::binary: binary = true; break;
  }
  const std::string message = UsbmuxHeader::message(binary ? body.toBinary() : body.toXml(), tag);
  co_await asio::async_write(socket_, asio::buffer(message), asio::use_awaitable);
}

}  // namespace phonesim
