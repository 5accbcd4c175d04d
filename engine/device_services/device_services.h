#pragma once

// The engine's interface to the phone.
//
// Everything here runs on the engine's one io_context thread: every operation is an
// asio::awaitable that the engine's coroutines co_await, and every operation may throw.
//   - std::system_error for transport failures, with the operating system's error (a connection
//     the phone closed is a broken pipe or a reset, a reply cut short is asio::error::eof), so
//     the engine's transport-loss test sees the real error;
//   - DeviceServicesError for a service that refused or answered something unusable.
// Cancelling an awaiting operation (asio's per-operation cancellation, as the awaitable
// operators do on a time-out) throws std::system_error with asio::error::operation_aborted; the
// object stays usable: a request abandoned before it was sent is not sent, and a late answer to
// one is dropped.
//
// Objects returned by an operation belong to the caller. Close them (co_await close()) before
// dropping them; destroying one closes its connection at once and fails what still waits on it.
// A service stays usable after its tunnel is closed only until the phone notices: its next
// operation then fails with a transport error.
//
// Two backends implement this: the simulator client (simulator_backend.h) and the in-process
// fake for unit tests (fake_backend.h). A real phone's backend would plug in as a third.
//
// The video road builds on this interface and lives beside it: the RTP header reader
// (rtp_packet.h), the HEVC depacketiser (hevc_depacketiser.h), the NAL tests (hevc_nal.h), the
// reference tracker (reference_tracker.h) and the decoder that emits BGRA pixel buffers on a
// thread of its own (hevc_decoder.h, behind video_decoder.h). The engine's stream server
// (engine/stream_server.h) owns a DisplayService, the MediaTransport it opened and the answer of
// startStream, and feeds them from MediaTransport::receive.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "media_transport.h"

namespace tessaray_engine::device_services {

// Services the engine looks up by name in the discovery handle.
inline constexpr std::string_view displayServiceName = "com.apple.coredevice.displayservice";
inline constexpr std::string_view universalHidServiceName = "com.apple.coredevice.hid.universalhidservice";
inline constexpr std::string_view indigoServiceName = "com.apple.coredevice.hid.indigo";

// Socket buffer sizes of the local media receiver: the phone sends key frames in bursts.
inline constexpr std::size_t mediaReceiveBufferBytes = 8388608;
inline constexpr std::size_t mediaSendBufferBytes = 4194304;

// The usbmux connection type the tunnel runs over.
enum class ConnectionType { usb, network };
std::string_view rawValue(ConnectionType type);  // "USB" or "Network"
std::optional<ConnectionType> connectionTypeFromRaw(std::string_view raw);

enum class DeviceServicesErrorKind {
  deviceNotFound,      // no device with this identifier and connection type
  serviceUnavailable,  // the phone does not offer the service, or cannot serve it for now
  refused,             // the service refused the request (its message says why)
  badReply,            // the service answered something that cannot be used
};

class DeviceServicesError : public std::runtime_error {
 public:
  DeviceServicesError(DeviceServicesErrorKind kind, std::string message);

  DeviceServicesErrorKind kind() const noexcept { return kind_; }
  // The text the engine logs: the service's own message, or ours when it gave none.
  std::string description() const { return what(); }

 private:
  DeviceServicesErrorKind kind_;
};

// A request that went to the phone whole, on a connection that ended (closed by the phone or by
// us) before its answer came: the phone may have acted on it. A request that fails in any other
// way never reached the phone.
class RequestUnanswered : public std::system_error {
 public:
  using std::system_error::system_error;
};

struct TunnelRequest {
  std::string udid;
  ConnectionType connectionType = ConnectionType::usb;
  bool automaticPairing = true;
};

// Where the tunnel's peer is and which port each service listens on.
struct PeerAddress {
  std::string host;
  std::uint16_t port = 0;
};

struct ServiceDiscovery {
  std::optional<PeerAddress> peerAddress;  // none when the phone reported no address
  std::map<std::string, std::uint16_t, std::less<>> ports;

  // None when the phone does not offer the service.
  std::optional<std::uint16_t> port(std::string_view serviceName) const;
};

struct StreamRequest {
  std::string receiverAddress;  // the media receiver's local address and port
  std::uint16_t receiverPort = 0;
  std::string senderAddress;  // DisplayService::senderAddress()
  int displayId = 1;
  std::string sessionIdentifier;  // fresh for every stream, see makeSessionIdentifier()
  bool rtcpFeedback = true;
  bool longTermReferences = false;
};

// A random UUID in the usual 8-4-4-4-12 upper-case hexadecimal form.
std::string makeSessionIdentifier();

class DisplayService {
 public:
  virtual ~DisplayService() = default;

  // The address the phone's stream is sent from: the stream request's sender address, and with
  // the answer's "SourcePort" the destination of RTCP feedback.
  virtual std::string senderAddress() const = 0;

  // Binds a UDP receiver on the local address the phone streams to, port chosen by the system.
  virtual asio::awaitable<std::unique_ptr<MediaTransport>> openMediaReceiver(std::size_t receiveBufferBytes,
                                                                             std::size_t sendBufferBytes) = 0;

  // Starts the display stream towards the receiver. Answers the service's reply object; the
  // engine reads "connection" → "streamConfig" → "SourcePort", "RemoteSSRC", "LocalSSRC",
  // "CustomWidth", "CustomHeight", each of which may be absent.
  virtual asio::awaitable<nlohmann::json> startStream(const StreamRequest& request) = 0;

  // Completes when the service's connection has ended (the phone closed or reset it, or it
  // failed): the stream it started ends with it.
  virtual asio::awaitable<void> untilEnded() = 0;

  virtual asio::awaitable<void> close() = 0;
};

enum class TouchKind { contact, release };

using KeyboardServiceId = std::uint64_t;

// The touch-screen and virtual-keyboard client.
class TouchKeyboardClient {
 public:
  virtual ~TouchKeyboardClient() = default;

  // One event on the main touch surface; x and y span the screen as 0..65535.
  virtual asio::awaitable<void> touch(TouchKind kind, std::uint16_t x, std::uint16_t y) = 0;

  // Registers a virtual keyboard and answers its service identifier.
  virtual asio::awaitable<KeyboardServiceId> createKeyboardService() = 0;

  // One keyboard report: the whole set of usages held now (empty releases everything).
  virtual asio::awaitable<void> sendKeyboardReport(KeyboardServiceId service,
                                                   const std::set<std::uint16_t>& heldUsages) = 0;

  // Completes when the client's connection has ended (the phone closed or reset it, or it failed).
  virtual asio::awaitable<void> untilEnded() = 0;

  virtual asio::awaitable<void> close() = 0;
};

// The hardware-button client.
class ButtonClient {
 public:
  virtual ~ButtonClient() = default;

  // One button event: usage page (12 for the consumer page), usage, down or up.
  virtual asio::awaitable<void> button(std::uint16_t page, std::uint16_t usage, bool down) = 0;

  // Completes when the client's connection has ended.
  virtual asio::awaitable<void> untilEnded() = 0;

  virtual asio::awaitable<void> close() = 0;
};

struct AppListOptions {
  bool appClips = false;
  bool removableApps = true;
  bool hiddenApps = false;
  bool internalApps = false;
  bool defaultApps = true;
};

struct LaunchOptions {
  bool killExisting = false;
  bool startSuspended = false;
};

class AppService {
 public:
  virtual ~AppService() = default;

  // The catalogue as the phone sends it: normally a list of records with "name" and
  // "bundleIdentifier"; the caller checks its shape.
  virtual asio::awaitable<nlohmann::json> listApps(const AppListOptions& options) = 0;

  // Answers the launch reply; the process identifier is nested in it as "processIdentifier"
  // or "pid".
  virtual asio::awaitable<nlohmann::json> launchApp(std::string_view bundleIdentifier,
                                                    const LaunchOptions& options) = 0;

  virtual asio::awaitable<void> close() = 0;
};

// The instruments provider with its application-state notification service.
class InstrumentsService {
 public:
  virtual ~InstrumentsService() = default;

  virtual asio::awaitable<void> setApplicationStateNotifications(bool on) = 0;

  // Waits for the next notification. Its records, nested at any depth, carry "displayID" or
  // "bundleIdentifier", "state_description" or "elevated_state_description", "state" or
  // "elevated_state", "appName" or "name". A stream the phone ended throws like a lost
  // transport.
  virtual asio::awaitable<nlohmann::json> nextEvent() = 0;

  virtual asio::awaitable<void> close() = 0;
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;

  virtual const ServiceDiscovery& discovery() const = 0;

  virtual asio::awaitable<std::unique_ptr<DisplayService>> connectDisplay() = 0;
  virtual asio::awaitable<std::unique_ptr<TouchKeyboardClient>> connectTouchKeyboard() = 0;
  virtual asio::awaitable<std::unique_ptr<ButtonClient>> connectButtons() = 0;
  virtual asio::awaitable<std::unique_ptr<AppService>> connectAppService() = 0;
  virtual asio::awaitable<std::unique_ptr<InstrumentsService>> connectInstruments() = 0;

  virtual asio::awaitable<void> close() = 0;
};

// A backend: the way to the phones.
class DeviceServices {
 public:
  virtual ~DeviceServices() = default;

  virtual asio::awaitable<std::unique_ptr<Tunnel>> openTunnel(const TunnelRequest& request) = 0;
};

}  // namespace tessaray_engine::device_services
