/*
 * Serves one usbmuxd client in a coroutine that reads a header, then its body, and dispatches on
 * MessageType. Before a Listen, replies are written straight to the socket; afterwards listening_
 * routes them through output_, which they share with the messages notify() pushes. A successful
 * Connect moves the socket to the service and ends the coroutine without closing the session.
 * Otherwise the end of the loop closes at once or, while output_ is still busy, sets ending_ so
 * that the queue's callback closes later.
 */
#include "UsbmuxSession.h"

#include <arpa/inet.h>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "EchoedText.h"
#include "Simulator.h"
#include "UsbmuxDeviceRecords.h"
#include "UsbmuxHeader.h"

namespace phonesim {

namespace {

// usbmuxd's tag for messages that answer no request.
constexpr std::uint32_t pushTag = 0;

}  // namespace

UsbmuxSession::UsbmuxSession(Socket socket, Simulator& simulator)
    : socket_(std::move(socket)),
      simulator_(simulator),
      output_(socket_, simulator.outputBudget(), [this](std::error_code error) {
        if (error || ending_) close();
      }) {}

void UsbmuxSession::close() {
  // Closing the socket fails a read still pending in run(), whose catch block calls close() again;
  // the flag makes that second call do nothing.
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
  output_.clear();
}

void UsbmuxSession::start() {
  // shared_from_this() needs a shared_ptr that already owns the session, so this cannot be called
  // from the constructor.
  asio::co_spawn(socket_.get_executor(), run(shared_from_this()), asio::detached);
}

asio::awaitable<void> UsbmuxSession::run([[maybe_unused]] std::shared_ptr<UsbmuxSession> self) {
  try {
    for (;;) {
      std::array<std::uint8_t, UsbmuxHeader::size> raw{};
      co_await asio::async_read(socket_, asio::buffer(raw), asio::use_awaitable);
      const UsbmuxHeader header = UsbmuxHeader::decode(raw);
      // Accepted lengths run from 16, an empty body, to 65552, and are checked before the body is
      // allocated. After a bad length the start of the next message is unknown, so the connection
      // ends instead of reading on.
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
      // The body has been read in full, so the stream is still in step and the client may send
      // another request after this error.
      if (!messageType) {
        simulator_.log("usbmux.badRequest", {{"messageType", header.messageType}});
        co_await replyResult(Result::badCommand, header.tag, binaryRequest);
        continue;
      }
      // A second Listen matches no branch and gets the badCommand reply at the bottom of the loop.
      if (*messageType == "Listen" && !listening_) {
        co_await listen(header.tag, binaryRequest);
        continue;
      }
      if (*messageType == "ListDevices") {
        ++simulator_.counters().listDevices;
        simulator_.log("usbmux.listDevices", {{"binary", binaryRequest}});
        const Plist list = UsbmuxDeviceRecords::deviceList(simulator_.devices(), simulator_.options());
        co_await reply(list, header.tag, binaryRequest);
        continue;
      }
      // A listening connection cannot turn into a service connection: its pushed messages would
      // run into the service's bytes.
      if (*messageType == "Connect" && !listening_) {
        std::uint64_t port = 0;
        const Result result = connect(request, port);
        // The reply is written in full before the socket moves, so the client reads the Result
        // ahead of the service's first bytes.
        co_await replyResult(result, header.tag, binaryRequest);
        if (result == Result::ok) {
          // The lookup can be dereferenced because connect() returns ok only after finding a
          // service at this port, and sets port only then.
          simulator_.openService(std::move(socket_), *deviceServiceAtPort(port));
          co_return;
        }
        continue;
      }
      simulator_.log("usbmux.badRequest", {{"messageType", echoed(*messageType)}});
      co_await replyResult(Result::badCommand, header.tag, binaryRequest);
    }
  } catch (const std::exception&) {
    // The client went away.
    close();
  }
  // A listening connection may still be writing its last reply.
  if (output_.idle()) {
    close();
  } else {
    ending_ = true;
  }
}

UsbmuxSession::Result UsbmuxSession::connect(const Plist& request, std::uint64_t& port) {
  const auto deviceId = request.integerValue("DeviceID");
  // usbmuxd clients send the device port in network byte order.
  const auto wirePort = request.integerValue("PortNumber");
  std::optional<std::uint64_t> portNumber;
  // On a little-endian host a client that wants port 62078 (0xF27E) sends 32498 (0x7EF2), and
  // ntohs swaps it back. A value above 65535 leaves portNumber unset, which is answered with
  // badCommand, instead of being cut to 16 bits.
  if (wirePort && *wirePort <= 65535) portNumber = ntohs(static_cast<std::uint16_t>(*wirePort));
  Result result = Result::ok;
  std::optional<DeviceService> service;
  // The checks go from the request's form to the device, the port and last the fault, so a refusal
  // is taken only for a connect that would otherwise succeed.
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

asio::awaitable<void> UsbmuxSession::listen(std::uint32_t tag, bool binary) {
  simulator_.log("usbmux.listen", {{"binary", binary}});
  // From the Result on, every message goes through the output queue: the coroutine has no
  // write of its own under way here.
  listening_ = true;
  binaryListen_ = binary;
  co_await replyResult(Result::ok, tag, binary);
  // The client gets the Result first, then an Attached message for each device present, then later
  // changes. No co_await stands between reading the entries and registering as a listener, so the
  // coroutine cannot be suspended there while the list changes.
  const auto& entries = simulator_.devices().entries();
  std::vector<DeviceList::Change> present;
  for (std::size_t i = 0; i < entries.size(); ++i) present.push_back({i + 1, entries[i]});
  notify(present);
  simulator_.addDeviceListener(shared_from_this());
}

void UsbmuxSession::notify(const std::vector<DeviceList::Change>& changes) {
  for (const DeviceList::Change& change : changes) {
    // Checked for each change because send() closes the session when the queue refuses a message.
    if (!isListening()) return;
    const Plist message = change.attached
                              ? UsbmuxDeviceRecords::attached(*change.attached, change.deviceId,
                                                              simulator_.options())
                              : UsbmuxDeviceRecords::detached(change.deviceId);
    send(encode(message, pushTag, binaryListen_));
  }
}

void UsbmuxSession::send(std::string message) {
  if (closed_) return;
  // A refused message ends the session, so a client is not left listening with a gap in its device
  // changes.
  if (!output_.push(message, shared_from_this())) {
    ++simulator_.counters().overflows;
    simulator_.log("usbmux.overflow", {{"unreadBytes", output_.unreadBytes()}});
    close();
  }
}

asio::awaitable<void> UsbmuxSession::replyResult(Result result, std::uint32_t tag, bool binary) {
  Plist body = Plist::dictionary();
  body.set("MessageType", Plist::string("Result"));
  body.set("Number", Plist::integer(static_cast<std::uint64_t>(result)));
  co_await reply(body, tag, binary);
}

asio::awaitable<void> UsbmuxSession::reply(const Plist& body, std::uint32_t tag, bool binary) {
  std::string message = encode(body, tag, binary);
  if (listening_) {
    send(std::move(message));
    co_return;
  }
  // message lives in the coroutine frame, which keeps the buffer valid until the write has
  // finished.
  co_await asio::async_write(socket_, asio::buffer(message), asio::use_awaitable);
}

std::string UsbmuxSession::encode(const Plist& body, std::uint32_t tag, bool binaryRequest) const {
  // Under the automatic format a reply takes the request's form and a pushed message that of the
  // Listen; the other two settings override both.
  bool binary = binaryRequest;
  switch (simulator_.options().plistFormat) {
    case PlistFormat::automatic: break;
    case PlistFormat::xml: binary = false; break;
    case PlistFormat::binary: binary = true; break;
  }
  return UsbmuxHeader::message(binary ? body.toBinary() : body.toXml(), tag);
}

}  // namespace phonesim
