/*
 * Offers the services of a simulated phone through a usbmux socket. Opening a tunnel finds the
 * device, greets the tunnel service on a fixed port and asks it for a table of service names and
 * ports; the tunnel then opens a separate connection for each service a caller wants. The service
 * classes turn typed calls into named JSON requests on their connection and close it when
 * destroyed. Asynchronous methods pass copies of what they need to static coroutines, so a started
 * operation does not touch the object that began it.
 */
#include "simulator_backend.h"

#include <asio/ip/address_v4.hpp>
#include <limits>
#include <utility>

#include "service_connection.h"
#include "usbmux_client.h"

namespace tessaray_engine::device_services {

using asio::awaitable;
using nlohmann::json;

// Coroutines below take what they use by value (shared pointers, copies of the arguments), so
// an operation still waiting when its object is dropped ends cleanly. Arguments of a co_await are
// named first: GCC 12 destroys braced temporaries of a co_await expression twice when it throws.

namespace {

// Has to be known beforehand; the ports of the other services come from the answer to openTunnel.
constexpr std::uint16_t tunnelPort = 58783;
constexpr std::string_view tunnelServiceName = "tunnel";
constexpr std::string_view appServiceName = "com.apple.coredevice.appservice";
constexpr std::string_view instrumentsServiceName = "com.apple.instruments.dtservicehub";
// The simulator streams over loopback whatever address its tunnel reports.
constexpr std::string_view mediaAddress = "127.0.0.1";

using Connection = std::shared_ptr<ServiceConnection>;

// Gives an empty string for a value that is no object, a missing member or one of another type, so
// callers can try one key after another.
std::string textMember(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto member = object.find(key);
  return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

// Accepts 1 to 65535. The number is read as 64 bits first, so 65537 is refused instead of being
// cut down to 1; negative and fractional numbers fail the unsigned test.
std::optional<std::uint16_t> portOf(const json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto port = value.get<std::uint64_t>();
  if (port == 0 || port > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// One malformed entry rejects the whole answer, so a tunnel never starts with half a table.
// peerAddress may be missing or null, but services must be there, if only as an empty object.
ServiceDiscovery discoveryOf(const json& answer) {
  ServiceDiscovery discovery;
  if (const auto peer = answer.find("peerAddress"); peer != answer.end() && !peer->is_null()) {
    // The order matters: the size is tested before elements 0 and 1 are read. Elements after the
    // second are ignored.
    if (!peer->is_array() || peer->size() < 2 || !(*peer)[0].is_string() || !portOf((*peer)[1])) {
      badReply(tunnelServiceName, "peerAddress is not [host, port]");
    }
    discovery.peerAddress = PeerAddress{(*peer)[0].get<std::string>(), *portOf((*peer)[1])};
  }
  const auto services = answer.find("services");
  if (services == answer.end() || !services->is_object()) badReply(tunnelServiceName, "no services in the answer");
  for (const auto& [name, port] : services->items()) {
    const std::optional<std::uint16_t> number = portOf(port);
    if (!number) badReply(tunnelServiceName, "service " + name + " has no valid port");
    discovery.ports.emplace(name, *number);
  }
  return discovery;
}

// Owns the connection of one service. Operations still waiting hold the connection themselves, so
// when this object closes it they wake with a failure and need nothing of the object. The service
// classes inherit it privately, which keeps the connection out of their public interface.
class SimulatorService {
 public:
  explicit SimulatorService(Connection connection) : connection_(std::move(connection)) {}
  // A copy would share the connection, and the first of the two to be destroyed would close it for
  // the other.
  SimulatorService(const SimulatorService&) = delete;
  SimulatorService& operator=(const SimulatorService&) = delete;
  // Does nothing after an explicit close(), as closing a connection twice has no further effect.
  ~SimulatorService() { connection_->close(); }

 protected:
  // Ending a service is closing its connection; the phone needs no word for it.
  static awaitable<void> closeConnection(Connection connection) {
    // Being a coroutine, this runs only when awaited: calling close() and dropping the result
    // closes nothing.
    connection->close();
    co_return;
  }

  // These services push no events: the wait ends only with the connection.
  static awaitable<void> waitForEnd(Connection connection) {
    try {
      // An event that comes all the same is read and dropped, and the wait goes on.
      for (;;) co_await connection->nextEvent();
    } catch (const std::exception&) {
    }
  }

  Connection connection_;
};

// The connection carries only control messages; media arrives at the MediaTransport that
// openMediaReceiver() makes. startStream() sends the receiver's address and port to the phone, so
// both must be known by then.
class SimulatorDisplayService final : public DisplayService, SimulatorService {
 public:
  SimulatorDisplayService(Connection connection, asio::any_io_executor executor)
      : SimulatorService(std::move(connection)), executor_(std::move(executor)) {}

  std::string senderAddress() const override { return std::string(mediaAddress); }

  awaitable<std::unique_ptr<MediaTransport>> openMediaReceiver(std::size_t receiveBufferBytes,
                                                               std::size_t sendBufferBytes) override {
    return openReceiver(executor_, receiveBufferBytes, sendBufferBytes);
  }
  awaitable<json> startStream(const StreamRequest& request) override { return start(connection_, request); }
  awaitable<void> untilEnded() override { return waitForEnd(connection_); }
  awaitable<void> close() override { return closeConnection(connection_); }

 private:
  static awaitable<std::unique_ptr<MediaTransport>> openReceiver(asio::any_io_executor executor,
                                                                 std::size_t receiveBufferBytes,
                                                                 std::size_t sendBufferBytes) {
    // Built inside the coroutine, so a failure to set up the transport shows at the co_await and
    // not at the call.
    co_return std::make_unique<MediaTransport>(executor, asio::ip::make_address(mediaAddress), receiveBufferBytes,
                                               sendBufferBytes);
  }

  // The request is taken by value: the copy is made at the call, before the coroutine first runs,
  // so the caller's object may be gone while the reply is awaited.
  static awaitable<json> start(Connection connection, StreamRequest request) {
    // The keys belong to the phone's protocol and do not all match the struct: sessionIdentifier
    // goes out as sessionId.
    const json arguments{{"receiverAddress", request.receiverAddress},      {"receiverPort", request.receiverPort},
                         {"senderAddress", request.senderAddress},          {"displayId", request.displayId},
                         {"sessionId", request.sessionIdentifier},          {"rtcpFeedback", request.rtcpFeedback},
                         {"longTermReferences", request.longTermReferences}};
    co_return co_await connection->request("startStream", arguments);
  }

  asio::any_io_executor executor_;
};

// Touches and keyboard reports share one connection, so they go out in the order in which their
// requests were queued. Each call returns only when the phone has answered it.
class SimulatorTouchKeyboardClient final : public TouchKeyboardClient, SimulatorService {
 public:
  using SimulatorService::SimulatorService;

  awaitable<void> touch(TouchKind kind, std::uint16_t x, std::uint16_t y) override {
    return sendTouch(connection_, kind, x, y);
  }
  awaitable<KeyboardServiceId> createKeyboardService() override { return createKeyboard(connection_); }
  awaitable<void> sendKeyboardReport(KeyboardServiceId service, const std::set<std::uint16_t>& held) override {
    return sendReport(connection_, service, held);
  }
  awaitable<void> untilEnded() override { return waitForEnd(connection_); }
  awaitable<void> close() override { return closeConnection(connection_); }

 private:
  static awaitable<void> sendTouch(Connection connection, TouchKind kind, std::uint16_t x, std::uint16_t y) {
    // Anything but a contact is sent as a release. The coordinates go out as given, without
    // scaling or a range check.
    const json arguments{
        {"phase", kind == TouchKind::contact ? "contact" : "release"}, {"x", x}, {"y", y}, {"surface", "main"}};
    co_await connection->request("touch", arguments);
  }

  static awaitable<KeyboardServiceId> createKeyboard(Connection connection) {
    const json arguments = json::object();
    const json answer = co_await connection->request("createKeyboardService", arguments);
    const auto service = answer.find("serviceId");
    if (service == answer.end() || !service->is_number_unsigned()) {
      badReply(universalHidServiceName, "no serviceId in the answer");
    }
    // The client does not keep this id; the caller must pass it to each sendKeyboardReport().
    co_return service->get<KeyboardServiceId>();
  }

  static awaitable<void> sendReport(Connection connection, KeyboardServiceId service, std::set<std::uint16_t> held) {
    // The whole set goes out each time as an array, empty when no key is held; no difference from
    // the report before is worked out.
    const json arguments{{"serviceId", service}, {"usages", held}};
    co_await connection->request("keyboardReport", arguments);
  }
};

// Nothing here records which buttons are down. The caller has to send the call with down set to
// false itself, as close() and the destructor release nothing.
class SimulatorButtonClient final : public ButtonClient, SimulatorService {
 public:
  using SimulatorService::SimulatorService;

  awaitable<void> button(std::uint16_t page, std::uint16_t usage, bool down) override {
    return sendButton(connection_, page, usage, down);
  }
  awaitable<void> untilEnded() override { return waitForEnd(connection_); }
  awaitable<void> close() override { return closeConnection(connection_); }

 private:
  static awaitable<void> sendButton(Connection connection, std::uint16_t page, std::uint16_t usage, bool down) {
    const json arguments{{"page", page}, {"usage", usage}, {"down", down}};
    co_await connection->request("button", arguments);
  }
};

// Lists and launches apps, one request per call. Answers are passed on with little checking, so
// callers have to test the members they read.
class SimulatorAppService final : public AppService, SimulatorService {
 public:
  using SimulatorService::SimulatorService;

  awaitable<json> listApps(const AppListOptions& options) override { return list(connection_, options); }
  awaitable<json> launchApp(std::string_view bundleIdentifier, const LaunchOptions& options) override {
    // Turned into a string at once, because the text behind the view may be gone before the
    // coroutine runs.
    return launch(connection_, std::string(bundleIdentifier), options);
  }
  awaitable<void> close() override { return closeConnection(connection_); }

 private:
  static awaitable<json> list(Connection connection, AppListOptions options) {
    // All five flags are sent each time, false ones too, so the phone never has to fall back on a
    // default.
    const json arguments{{"includeAppClips", options.appClips},
                         {"includeRemovableApps", options.removableApps},
                         {"includeHiddenApps", options.hiddenApps},
                         {"includeInternalApps", options.internalApps},
                         {"includeDefaultApps", options.defaultApps}};
    const json answer = co_await connection->request("listApps", arguments);
    // The catalogue itself; its shape is the caller's to judge.
    const auto apps = answer.find("apps");
    // A missing member gives null, which the caller can tell from an empty list.
    co_return apps == answer.end() ? json() : *apps;
  }

  static awaitable<json> launch(Connection connection, std::string bundleIdentifier, LaunchOptions options) {
    const json arguments{{"bundleIdentifier", bundleIdentifier},
                         {"terminateExisting", options.killExisting},
                         {"startSuspended", options.startSuspended}};
    co_return co_await connection->request("launchApp", arguments);
  }
};

// Passes on changes of application state. Events that arrive while nobody waits stay in the
// connection's bounded queue, and the end of the stream reaches the caller as an exception from
// nextEvent().
class SimulatorInstrumentsService final : public InstrumentsService, SimulatorService {
 public:
  using SimulatorService::SimulatorService;

  awaitable<void> setApplicationStateNotifications(bool on) override { return setNotifications(connection_, on); }
  awaitable<json> nextEvent() override { return next(connection_); }
  awaitable<void> close() override { return closeConnection(connection_); }

 private:
  static awaitable<void> setNotifications(Connection connection, bool on) {
    const json arguments{{"enabled", on}};
    co_await connection->request("setApplicationStateNotifications", arguments);
  }

  static awaitable<json> next(Connection connection) {
    for (;;) {
      json event = co_await connection->nextEvent();
      // The connection queues only messages whose event member is a string, so this conversion
      // cannot fail on the type.
      const std::string name = event["event"].get<std::string>();
      // An event without data counts as one with an empty object. Data of another type is passed
      // on as it is, and textMember() copes with it below.
      json data = event.contains("data") ? std::move(event["data"]) : json::object();
      if (name == "applicationStateChanged") co_return data;
      // An end announced by the phone is reported with the error asio gives when the peer closes
      // the socket, so callers can treat both alike.
      if (name == "streamEnded") throw std::system_error(asio::error::eof);
      if (name == "streamError") {
        std::string message = textMember(data, "message");
        // The code serves when there is no message, and a fixed sentence when both are missing.
        if (message.empty()) message = textMember(data, "code");
        if (message.empty()) message = "application-state notifications failed";
        throw DeviceServicesError(DeviceServicesErrorKind::serviceUnavailable, std::move(message));
      }
      // Events of later protocol revisions are not ours to act on.
    }
  }
};

// Holds the connection on which the tunnel was opened, plus what it takes to reach further
// services: the usbmux client, the device id and the table of ports. Service objects have
// connections of their own and keep no link to the tunnel, so on this side destroying it does not
// close them.
class SimulatorTunnel final : public Tunnel {
 public:
  SimulatorTunnel(asio::any_io_executor executor, std::shared_ptr<UsbmuxClient> usbmux, std::uint32_t deviceId,
                  Connection connection, ServiceDiscovery discovery)
      : executor_(std::move(executor)),
        usbmux_(std::move(usbmux)),
        deviceId_(deviceId),
        connection_(std::move(connection)),
        discovery_(std::move(discovery)) {}
  // A destructor cannot wait for a reply, so this only drops the connection; the closeTunnel
  // request is sent by close() alone.
  ~SimulatorTunnel() override { connection_->close(); }

  const ServiceDiscovery& discovery() const override { return discovery_; }

  awaitable<std::unique_ptr<DisplayService>> connectDisplay() override {
    // The port is looked up now, while the tunnel surely exists. A service without one is reported
    // later, when the coroutine is awaited.
    return connectDisplayService(usbmux_, deviceId_, discovery_.port(displayServiceName), executor_);
  }
  awaitable<std::unique_ptr<TouchKeyboardClient>> connectTouchKeyboard() override {
    return connectTo<TouchKeyboardClient, SimulatorTouchKeyboardClient>(usbmux_, deviceId_, universalHidServiceName,
                                                                        discovery_.port(universalHidServiceName));
  }
  awaitable<std::unique_ptr<ButtonClient>> connectButtons() override {
    return connectTo<ButtonClient, SimulatorButtonClient>(usbmux_, deviceId_, indigoServiceName,
                                                          discovery_.port(indigoServiceName));
  }
  awaitable<std::unique_ptr<AppService>> connectAppService() override {
    return connectTo<AppService, SimulatorAppService>(usbmux_, deviceId_, appServiceName,
                                                      discovery_.port(appServiceName));
  }
  awaitable<std::unique_ptr<InstrumentsService>> connectInstruments() override {
    return connectTo<InstrumentsService, SimulatorInstrumentsService>(usbmux_, deviceId_, instrumentsServiceName,
                                                                      discovery_.port(instrumentsServiceName));
  }

  awaitable<void> close() override { return closeTunnel(connection_); }

 private:
  // name stays a view while the connection is being made, so it must refer to text that lives on,
  // as appServiceName and instrumentsServiceName do.
  static awaitable<Connection> connectService(std::shared_ptr<UsbmuxClient> usbmux, std::uint32_t deviceId,
                                              std::string_view name, std::optional<std::uint16_t> port) {
    if (!port) {
      throw DeviceServicesError(DeviceServicesErrorKind::serviceUnavailable,
                                "the phone does not offer " + std::string(name));
    }
    // usbmux only makes the channel to the port; open() then greets the far side and throws unless
    // the named service answers there.
    auto socket = co_await usbmux->connect(deviceId, *port);
    co_return co_await ServiceConnection::open(std::move(socket), std::string(name));
  }

  // Implementation must be constructible from a connection alone. The display service needs an
  // executor as well and therefore has its own function below.
  template <typename Interface, typename Implementation>
  static awaitable<std::unique_ptr<Interface>> connectTo(std::shared_ptr<UsbmuxClient> usbmux, std::uint32_t deviceId,
                                                         std::string_view name, std::optional<std::uint16_t> port) {
    Connection connection = co_await connectService(usbmux, deviceId, name, port);
    // From here the service object owns the connection and closes it when destroyed.
    co_return std::make_unique<Implementation>(std::move(connection));
  }

  static awaitable<std::unique_ptr<DisplayService>> connectDisplayService(std::shared_ptr<UsbmuxClient> usbmux,
                                                                          std::uint32_t deviceId,
                                                                          std::optional<std::uint16_t> port,
                                                                          asio::any_io_executor executor) {
    Connection connection = co_await connectService(usbmux, deviceId, displayServiceName, port);
    co_return std::make_unique<SimulatorDisplayService>(std::move(connection), std::move(executor));
  }

  static awaitable<void> closeTunnel(Connection connection) {
    // A second close() ends here quietly; without this test the request would throw on the closed
    // connection.
    if (connection->isClosed()) co_return;
    // The connection is closed however the phone takes the request.
    struct Closer {
      Connection& connection;
      // Runs when the request returns, when it throws and when the waiting coroutine is destroyed,
      // since its locals are destroyed in each case.
      ~Closer() { connection->close(); }
    } closer{connection};
    const json arguments = json::object();
    // A failure still reaches the caller, but only after the closer has shut the connection.
    co_await connection->request("closeTunnel", arguments);
  }

  asio::any_io_executor executor_;
  // Shared, so that a connect still under way keeps the client when the tunnel is gone.
  std::shared_ptr<UsbmuxClient> usbmux_;
  std::uint32_t deviceId_;
  Connection connection_;
  ServiceDiscovery discovery_;
};

// Goes from device list to tunnel in a fixed order: the device id is needed to connect, and the
// greeting must succeed before openTunnel is sent. A failure at any step throws, and no tunnel is
// returned.
awaitable<std::unique_ptr<Tunnel>> openSimulatorTunnel(asio::any_io_executor executor, std::string socketPath,
                                                       TunnelRequest request) {
  auto usbmux = std::make_shared<UsbmuxClient>(executor, std::move(socketPath));
  const std::vector<UsbmuxDevice> devices = co_await usbmux->listDevices();
  const UsbmuxDevice* device = nullptr;
  for (const UsbmuxDevice& candidate : devices) {
    // Both must match, so a phone listed over two connection types is taken over the one
    // requested. The first match wins.
    if (candidate.serialNumber == request.udid && candidate.connectionType == request.connectionType) {
      device = &candidate;
      break;
    }
  }
  if (device == nullptr) {
    throw DeviceServicesError(DeviceServicesErrorKind::deviceNotFound,
                              "no device " + request.udid + " over " + std::string(rawValue(request.connectionType)));
  }
  // Only the id is needed from here on; device itself points into the list.
  const std::uint32_t deviceId = device->deviceId;

  auto socket = co_await usbmux->connect(deviceId, tunnelPort);
  const std::string serviceName(tunnelServiceName);
  Connection connection = co_await ServiceConnection::open(std::move(socket), serviceName);
  // Declared outside the try block so that it is still there when the tunnel is built.
  ServiceDiscovery discovery;
  try {
    const json arguments{{"udid", request.udid},
                         {"connectionType", rawValue(request.connectionType)},
                         {"autoPair", request.automaticPairing}};
    const json answer = co_await connection->request("openTunnel", arguments);
    discovery = discoveryOf(answer);
  } catch (...) {
    // Covers a refused request as well as an answer that discoveryOf() rejects. The reader
    // coroutine would otherwise keep the connection open with no tunnel to close it.
    connection->close();
    throw;
  }
  // The connection stays with the tunnel, as closeTunnel is later sent on it.
  co_return std::make_unique<SimulatorTunnel>(executor, std::move(usbmux), deviceId, std::move(connection),
                                              std::move(discovery));
}

}  // namespace

SimulatorDeviceServices::SimulatorDeviceServices(const asio::any_io_executor& executor, std::string usbmuxSocketPath)
    : executor_(executor), usbmuxSocketPath_(std::move(usbmuxSocketPath)) {}

// Each call gets its own usbmux client and connection, so tunnels share neither. The path and the
// request are copied at the call, so neither this object nor request has to outlive the wait.
awaitable<std::unique_ptr<Tunnel>> SimulatorDeviceServices::openTunnel(const TunnelRequest& request) {
  return openSimulatorTunnel(executor_, usbmuxSocketPath_, request);
}

}  // namespace tessaray_engine::device_services
