/*
 * Runs one phone session from start to orderly end and answers its control API. run() races
 * start() against a stop request, serves until stop() is called, and goes through shutDown()
 * whichever way the start ended. Three flags carry the state, and a single event, changed_, wakes
 * whoever waits on one of them, so waiters test their flag again after each wake. Input reaches
 * hid_ by two ways, the HTTP routes and the input socket's handlers. A failure in start() ends the
 * session and is rethrown, while shut-down steps that throw are logged and passed over.
 */
#include "live_mirror.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <string>

#include "deadline.h"
#include "engine_log.h"
#include "failure_trace.h"
#include "json_text.h"
#include "request_values.h"
#include "session_file.h"
#include "text_format.h"
#include "vt_direct.h"

namespace tessaray_engine {

using asio::awaitable;
using nlohmann::ordered_json;

namespace {

// Shut-down goes on whatever one step does.
awaitable<void> ignoringFailure(const char* step, awaitable<void> operation) {
  // An asio awaitable does not run until it is awaited, so the whole step runs inside this try,
  // and what it throws is caught here.
  try {
    co_await std::move(operation);
  } catch (const std::exception& error) {
    engine_log::debug(std::string(step) + " failed: " + error.what());
  }
}

// ordered_json keeps insertion order, so "ok" comes first and fields added by a route follow it,
// as in {"ok":true,"hard":false}.
ordered_json okObject() {
  ordered_json object = ordered_json::object();
  object["ok"] = true;
  return object;
}

}  // namespace

// Members are initialised in the order the header declares them, not the order of this list:
// config_ must come before hid_, which reads it, and foreground_ and apps_ before launcher_. The
// parameter config has been moved from, so everything after that reads config_.
MirrorEngine::MirrorEngine(asio::any_io_executor executor, device_services::Tunnel& tunnel, EngineConfig config,
                           std::uint16_t httpPort, EnvironmentLookup environment)
    : executor_(executor),
      tunnel_(tunnel),
      config_(std::move(config)),
      requestedPort_(httpPort),
      environment_(std::move(environment)),
      stream_(executor),
      hid_(executor, tunnel, HidDeliveryTiming{.attemptSeconds = config_.hid.jobSeconds}, {}, config_.lastTouch),
      http_(executor, [this](HttpRequest request) { return _handle_http(std::move(request)); },
            HttpLimits{.pathBodyLimits = {{"/open-app", openAppBodyLimit}}}),
      foreground_(executor, tunnel),
      apps_(tunnel),
      launcher_(tunnel, apps_, foreground_),
      background_(executor),
      changed_(executor) {
  // With publishing off publisher_ stays null, and each later use tests for that. onAttached is a
  // plain callback that cannot await, so the key frame request is spawned into background_.
  if (config_.videoPublishing) {
    publisher_ = std::make_unique<VideoSocketPublisher>(
        executor, VideoPublisherConfig{.socketPath = config_.videoSocketPath,
                                       .shmPath = config_.videoShmPath,
                                       .credits = static_cast<int>(config_.rakoCredits),
                                       .slots = static_cast<int>(config_.rakoSlots),
                                       .onAttached = [this] { background_.spawn(stream_.requestPictureLoss()); },
                                       .onResting = [this](bool resting) { stream_.setResting(resting); }});
    // The fallback hook goes in both when the direct hand-off is switched off and when applying it
    // returns false.
    const bool direct = config_.directHandOff && apply_direct_frames(stream_, *publisher_);
    if (!direct) install_frame_hook_fallback(stream_, *publisher_);
  }
  if (config_.rtcpFeedbackPatch) rctl_ = apply_rctl(stream_);
}

MirrorEngine::~MirrorEngine() = default;

awaitable<void> MirrorEngine::run() {
  using namespace asio::experimental::awaitable_operators;
  // The || operator waits for the first success, so an exception thrown by start() would leave it
  // waiting for a stop. settled() turns the failure into a value, and a failed start ends the race
  // at once.
  auto race = co_await (settled(start()) || untilStopRequested());
  // A start cancelled by stop() ends quietly.
  std::exception_ptr failure;
  // Index 0 means start() ended, well or badly; index 1 means the stop request came first, and
  // failure stays null.
  if (race.index() == 0) failure = std::get<0>(race).failure();
  // A stop can arrive just as the start completes, so the flag is tested even when start() won the
  // race.
  if (!failure && !stopRequested_) {
    serving_ = true;
    changed_.notify();
    co_await untilStopRequested();
  }
  serving_ = false;
  co_await shutDown();
  // Set before the rethrow below, so that untilServing() also returns after a failed start.
  finished_ = true;
  changed_.notify();
  if (failure) std::rethrow_exception(failure);
}

// Only leaves the request and returns; run() does the shut-down. The flag is not cleared again, so
// a stop() made before run() still counts, and a second call changes nothing.
void MirrorEngine::stop() {
  stopRequested_ = true;
  changed_.notify();
}

awaitable<void> MirrorEngine::untilStopRequested() {
  while (!stopRequested_) co_await changed_.wait();
}

// Returning does not prove that the API is up: finished_ ends the wait too.
awaitable<void> MirrorEngine::untilServing() {
  while (!serving_ && !finished_) co_await changed_.wait();
}

std::uint16_t MirrorEngine::httpPort() const { return http_.listening() ? http_.port() : 0; }

// Steps run strictly in sequence, and an exception leaves the later ones undone. shutDown() must
// therefore cope with a session that stopped at any point in here.
awaitable<void> MirrorEngine::start() {
  std::string step = "starting the video stream";
  const nlohmann::json config = co_await during(std::move(step), stream_.start(tunnel_));
  engine_log::info("live video up: " + integerText(StreamServer::configInteger(config, "CustomWidth")) + "x" +
                   integerText(StreamServer::configInteger(config, "CustomHeight")) + " HEVC → FFmpeg BGRA");

  // The receive loop is chosen inside the lambda, at each call: the patched one if rctl_ exists,
  // else the stream's own. The lambda holds this, so the task must have ended before the engine is
  // destroyed; shutDown() waits for it.
  background_.spawn(stream_.keepStreaming(tunnel_, [this] { return rctl_ ? rctl_->receiveLoop() : stream_.receiveLoop(); }));
  background_.spawn(stream_.decoderRefreshLoop());
  background_.spawn(stream_.rtcpLoop());
  background_.spawn(foreground_.run());  // "foreground-monitor"

  _write_rsd_meta();

  hidServer_ = std::make_unique<HidSocketServer>(executor_, config_.hidSocketPath, config_.hid, handlers());
  try {
    hidServer_->start();
  } catch (...) {
    // Keeps the original exception nested inside one that names the step, so the report shows
    // both.
    std::throw_with_nested(StepFailure("starting the input socket at " + config_.hidSocketPath));
  }
  // Set only once the server has started. hidServer_ is already non-null when its start() throws,
  // so the pointer could not tell shutDown() whether there is something to stop.
  hidServerStarted_ = true;
  engine_log::info("HID unix socket " + hidServer_->path());

  co_await hid_.warm();

  if (publisher_) {
    try {
      publisher_->start();
    } catch (...) {
      std::throw_with_nested(StepFailure("starting the video socket at " + config_.videoSocketPath));
    }
  }

  bool fellBack = false;
  try {
    fellBack = http_.listen(requestedPort_);
  } catch (...) {
    std::throw_with_nested(StepFailure("listening for the control API"));
  }
  if (fellBack) _write_rsd_meta();
  http_.start();
  // Logs the port really bound, which differs from requestedPort_ after a fallback.
  engine_log::info("control http://127.0.0.1:" + integerText(http_.port()) + "/");
}

// The two entrances for input close first, so that no new request reaches a service being taken
// down.
awaitable<void> MirrorEngine::shutDown() {
  if (http_.listening()) co_await ignoringFailure("stopping the control API", http_.stop());
  if (hidServerStarted_) {
    hidServerStarted_ = false;
    co_await ignoringFailure("stopping the input socket", hidServer_->stop());
  }
  // The decoder's thread writes into the ring: it stops, for good, before the ring goes.
  stream_.stopDecoding();
  // Stopped before the background tasks because its onAttached callback spawns into background_.
  if (publisher_) co_await ignoringFailure("stopping the video socket", publisher_->stop());
  // Cancelling only asks the tasks to end. The wait lets them unwind while the HID clients and the
  // stream they may be using are still open.
  background_.cancel();
  co_await background_.wait();
  co_await ignoringFailure("closing the HID clients", hid_.close());
  co_await ignoringFailure("closing the stream", stream_.close());
}

// The socket server gets the bare operations, so their exceptions go to it; the HTTP routes wrap
// the same hid_ calls in delivered().
HidHandlers MirrorEngine::handlers() {
  HidHandlers bound;
  bound.touch = [this](std::string kind, int x, int y) { return hid_.touch(std::move(kind), x, y); };
  bound.button = [this](std::string name, std::string state) { return hid_.button(std::move(name), std::move(state)); };
  bound.instant = [this](bool hard) { return refreshPicture(hard); };
  bound.music = [this](bool on) { return setMusicSafe(on); };
  bound.key = [this](bool down, int usage, std::string character, int mods) {
    return hid_.key(down, usage, std::move(character), mods);
  };
  bound.keyboardReset = [this] { return hid_.keyboardReset(); };
  bound.link = [this] { return hid_.link(); };
  return bound;
}

// A hard refresh drops the decoder so that the next key frame builds a new one; a soft one
// asks the phone for a key frame.
awaitable<void> MirrorEngine::refreshPicture(bool hard) {
  if (hard) {
    stream_.closeDecoder();
  } else {
    co_await stream_.requestPictureLoss();
  }
}

// Pauses or resumes video publishing; the tunnel and the stream keep running.
awaitable<void> MirrorEngine::setMusicSafe(bool on) {
  // Recorded even without a publisher, so status() reports the mode either way. As this is a
  // coroutine, nothing changes until the caller awaits it.
  musicSafe_ = on;
  if (publisher_) publisher_->set_paused(on);
  co_return;
}

ordered_json MirrorEngine::status() const {
  ordered_json object = ordered_json::object();
  object["ok"] = true;
  // Derived from the width: while that is 0, the object says "video":false with "w":0.
  object["video"] = stream_.frameWidth() > 0;
  object["w"] = stream_.frameWidth();
  object["h"] = stream_.frameHeight();
  object["music_safe"] = musicSafe_;
  object["frames_emitted"] = stream_.framesEmitted();
  object["packets_received"] = stream_.datagramsReceived();
  object["frames_decoded"] = stream_.framesDecoded();
  object["resting"] = stream_.resting();
  object["foreground"] = foreground_.object();
  if (publisher_) object["native"] = publisher_->metrics();
  return object;
}

HttpReply MirrorEngine::_json(int status, const ordered_json& object) { return {status, jsonText(object)}; }

// An input the phone did not get is answered as such, not as done.
awaitable<HttpReply> MirrorEngine::delivered(awaitable<void> input) {
  std::optional<std::string> failure;
  try {
    co_await std::move(input);
  } catch (const InputNotDelivered& error) {
    // Only this exception type becomes a reply. Others pass through to the caller, which the /key
    // route relies on.
    failure = error.what();
  }
  if (failure) co_return errorReply(503, "not_delivered", *failure);
  co_return _json(200, okObject());
}

// A route needs both its method and its exact path, so GET /touch falls through to the 404 at the
// end. The static values are the defaults for members a body leaves out.
awaitable<HttpReply> MirrorEngine::_handle_http(HttpRequest request) {
  static const ordered_json falseValue = false;
  static const ordered_json trueValue = true;
  static const ordered_json zero = 0;
  static const ordered_json emptyText = "";
  static const ordered_json contact = "contact";
  static const ordered_json press = "press";

  const std::string& path = request.path;
  if (request.method == "GET" && path == "/status") co_return _json(200, status());
  if (request.method == "POST") {
    if (path == "/open-app") {
      // The body goes to the launcher unparsed, and the launcher also picks the status code.
      awaitable<AppLaunchReply> launching = launcher_.openApp(std::move(request.body));
      const AppLaunchReply reply = co_await std::move(launching);
      co_return _json(reply.status, reply.object);
    }
    if (path == "/touch") {
      const ordered_json body = jsonObjectBody(request.body);
      // A body of {"x":10,"y":20} becomes a "contact" at 10, 20; coordinates left out count as 0.
      std::string kind = textValue(memberOr(body, "type", contact));
      const int x = integerValue(memberOr(body, "x", zero));
      const int y = integerValue(memberOr(body, "y", zero));
      auto touching = hid_.touch(std::move(kind), x, y);
      auto answering = delivered(std::move(touching));
      co_return co_await std::move(answering);
    }
    if (path == "/button") {
      const ordered_json body = jsonObjectBody(request.body);
      std::string name = textValue(memberOr(body, "name", emptyText));
      // A body giving only a name is taken as a "press".
      std::string state = textValue(memberOr(body, "state", press));
      auto pressing = hid_.button(std::move(name), std::move(state));
      auto answering = delivered(std::move(pressing));
      co_return co_await std::move(answering);
    }
    if (path == "/instant") {
      const ordered_json body = jsonObjectBody(request.body);
      // Without "hard" the refresh is soft; the answer repeats the value that was applied.
      const bool hard = truthValue(memberOr(body, "hard", falseValue));
      co_await refreshPicture(hard);
      ordered_json answer = okObject();
      answer["hard"] = hard;
      co_return _json(200, answer);
    }
    if (path == "/music-safe") {
      const ordered_json body = jsonObjectBody(request.body);
      const bool on = truthValue(memberOr(body, "on", falseValue));
      co_await setMusicSafe(on);
      ordered_json answer = okObject();
      answer["on"] = on;
      co_return _json(200, answer);
    }
    if (path == "/key") {
      const ordered_json body = jsonObjectBody(request.body);
      // A body of {"char":"a"} is a key down with usage 0 and no modifiers. Releasing it takes
      // another request with "down" false.
      const bool down = truthValue(memberOr(body, "down", trueValue));
      const int usage = integerValue(memberOr(body, "usage", zero));
      std::string character = textValue(memberOr(body, "char", emptyText));
      const int mods = integerValue(memberOr(body, "mods", zero));
      // A key the phone refused is not held; the caller hears why instead of a closed connection.
      std::optional<HttpReply> reply;
      auto typing = hid_.key(down, usage, std::move(character), mods);
      auto answering = delivered(std::move(typing));
      try {
        reply = co_await std::move(answering);
      } catch (const device_services::DeviceServicesError& error) {
        // An undelivered key has already become a 503 inside delivered(); this 502 is for an error
        // raised by the device services.
        reply = errorReply(502, "key_refused", error.description());
      }
      // One of the two branches has filled reply by now, since any other exception has left the
      // function.
      co_return *reply;
    }
    if (path == "/keyboard-reset") {
      auto resetting = hid_.keyboardReset();
      auto answering = delivered(std::move(resetting));
      co_return co_await std::move(answering);
    }
  }
  ordered_json notFound = ordered_json::object();
  notFound["error"] = "not found";
  co_return _json(404, notFound);
}

// Failing to write the file is logged at debug level and does not stop the start. start() calls
// this a second time when the control port fell back.
void MirrorEngine::_write_rsd_meta() {
  try {
    const FramebufferPaths framebuffer = FramebufferPaths::fromEnvironment(environment_);
    const SessionFilePaths paths{config_.hidSocketPath, config_.videoSocketPath, config_.videoShmPath,
                                 framebuffer.path, framebuffer.metaPath};
    writeSessionFile(config_.sessionFilePath, sessionFileText(tunnel_.discovery(), paths));
  } catch (const std::exception& error) {
    engine_log::debug(std::string("rsd meta write failed: ") + error.what());
  }
}

}  // namespace tessaray_engine
