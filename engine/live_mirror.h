#pragma once

// The engine core: the services of one phone session in their start order, the control API's
// routes and status, the session file, and the orderly shut-down. Everything runs on one
// io_context thread.
//
// Built with video publishing on, the engine makes the video publisher and puts the direct
// hand-off (or its fallback) in place; with the RTCP feedback patch on it applies it.
//
// Start (run):
//   1. connect the display service, open the media receiver, start the stream; log
//      "live video up: WxH HEVC → FFmpeg BGRA";
//   2. start the background tasks: the RTP receive loop (kept running: a lost stream is started
//      again), the decoder refresh loop, the RTCP loop and "foreground-monitor"
//      (foreground_monitor.h);
//   3. write the session file;
//   4. bind the six input handlers and start the input-socket server; log "HID unix socket P";
//   5. warm up the HID clients, then start the video publisher;
//   6. listen for the control API on 127.0.0.1 at the given port (a port the system chooses when
//      that one is taken, then the session file is written again); log
//      "control http://127.0.0.1:PORT/";
// then serve until stop(). Shut-down, also after a failed start: the control API, the input
// socket (its file removed), the decoder (its thread joined), the video publisher (its socket
// and ring removed), the background tasks (cancelled and waited for), the HID clients, the
// stream; failures there are only logged.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "app_catalogue.h"
#include "app_launch.h"
#include "async_event.h"
#include "control_http.h"
#include "device_services.h"
#include "engine_config.h"
#include "foreground_monitor.h"
#include "hid_delivery.h"
#include "hid_socket.h"
#include "rctl_patch.h"
#include "stream_server.h"
#include "task_group.h"
#include "video_socket.h"

namespace tessaray_engine {

// The body limit of the app launch, refused with 413 above it.
inline constexpr std::size_t openAppBodyLimit = 4096;

class MirrorEngine {
 public:
  // The tunnel outlives the engine. environment gives the framebuffer paths at each write of
  // the session file.
  MirrorEngine(asio::any_io_executor executor, device_services::Tunnel& tunnel, EngineConfig config,
               std::uint16_t httpPort, EnvironmentLookup environment = processEnvironment());
  ~MirrorEngine();
  MirrorEngine(const MirrorEngine&) = delete;
  MirrorEngine& operator=(const MirrorEngine&) = delete;

  // Starts, serves until stop(), shuts down. A failure of the start is rethrown after the
  // shut-down; a stop() during the start cancels it.
  asio::awaitable<void> run();
  void stop();
  // Until the control API is served (or run() has ended).
  asio::awaitable<void> untilServing();

  // The port of the control API once it listens, else 0.
  std::uint16_t httpPort() const;
  // The status route's object.
  nlohmann::ordered_json status() const;

 private:
  asio::awaitable<void> start();
  asio::awaitable<void> shutDown();
  asio::awaitable<void> untilStopRequested();
  asio::awaitable<HttpReply> _handle_http(HttpRequest request);
  static HttpReply _json(int status, const nlohmann::ordered_json& object);
  // 200 once the input went out; 503 "not_delivered" when the phone did not get it.
  static asio::awaitable<HttpReply> delivered(asio::awaitable<void> input);
  void _write_rsd_meta();
  asio::awaitable<void> refreshPicture(bool hard);
  asio::awaitable<void> setMusicSafe(bool on);
  HidHandlers handlers();

  asio::any_io_executor executor_;
  device_services::Tunnel& tunnel_;
  EngineConfig config_;
  std::uint16_t requestedPort_;
  EnvironmentLookup environment_;

  // Declared before the stream server: decoders call into it until the stream server has
  // closed them.
  std::unique_ptr<VideoSocketPublisher> publisher_;
  StreamServer stream_;
  std::unique_ptr<RctlPatch> rctl_;
  HidDelivery hid_;
  std::unique_ptr<HidSocketServer> hidServer_;
  bool hidServerStarted_ = false;
  ControlHttpServer http_;
  ForegroundMonitor foreground_;
  AppCatalogue apps_;
  AppLauncher launcher_;
  TaskGroup background_;
  bool musicSafe_ = false;

  bool stopRequested_ = false;
  bool serving_ = false;
  bool finished_ = false;
  device_services::AsyncEvent changed_;  // stop requested, serving, finished
};

}  // namespace tessaray_engine
