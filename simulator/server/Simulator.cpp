/*
 * Ties the simulated phone to its sockets on one io_context: it accepts clients, advances the
 * phone model on a timer and answers control requests. State changes of the model come back
 * through a listener and are pushed to the subscribed connections. Sessions and connections are
 * listed by weak pointers, so the lists own nothing and are pruned as they are used. Closing a
 * connection changes those lists, so loops that may close one work on a copy. start() sets up the
 * work that run() then serves, and stop() may be called repeatedly.
 */
#include "Simulator.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <algorithm>
#include <asio/post.hpp>
#include <charconv>
#include <chrono>

#include "CaptureService.h"
#include "ControlError.h"
#include "ControlSession.h"
#include "Diagnostic.h"
#include "EchoedText.h"
#include "RegularFile.h"
#include "ServiceConnection.h"
#include "UsbmuxSession.h"

namespace phonesim {
namespace {

PhoneConfig phoneConfig(const SimulatorOptions& options) {
  PhoneConfig config;
  config.width = options.width;
  config.height = options.height;
  config.layout = options.keyboard;
  config.heldClock = options.clock;
  return config;
}

// The largest 64-bit value has 20 digits, so the buffer always suffices. to_chars writes no
// terminating NUL, hence the end pointer.
std::string decimal(std::uint64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// How often the layout file is read: a changed layout is in force before a person types again.
constexpr std::chrono::milliseconds keyboardFileInterval{200};

std::string_view overlayName(Overlay overlay) {
  switch (overlay) {
    case Overlay::none: return "none";
    case Overlay::switcher: return "switcher";
    case Overlay::controlCenter: return "controlCenter";
    case Overlay::search: return "search";
  }
  return "none";
}

// Only a missing key gives absent. The parser stores whole numbers without a minus sign as
// unsigned, so -1, 5.0 and null are all refused.
std::uint64_t wholeArgument(const Json& request, const char* key, std::uint64_t absent,
                            std::uint64_t maximum) {
  auto it = request.find(key);
  if (it == request.end()) return absent;
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > maximum) {
    throw ControlError(std::string("\"") + key + "\" must be a whole number from 0 to " +
                       decimal(maximum));
  }
  return it->get<std::uint64_t>();
}

// The result points into request and must not outlive it. An empty string passes, so a caller that
// needs text has to test for it.
const std::string& textArgument(const Json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) {
    throw ControlError(std::string("\"") + key + "\" must be a string");
  }
  return it->get_ref<const std::string&>();
}

// Removes expired entries and, when given, the one object also. That second test is needed because
// a connection reporting its own closing is still alive, so its weak pointer has not expired yet.
template <typename T>
void prune(std::vector<std::weak_ptr<T>>& list, const T* also = nullptr) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [also](const std::weak_ptr<T>& weak) {
                              auto strong = weak.lock();
                              return !strong || strong.get() == also;
                            }),
             list.end());
}

}  // namespace

// Members are initialised in declaration order, so the header must keep screenFeed_ ahead of
// options_: it reads the parameter that options_ then moves from. The members after options_ read
// the stored copy.
Simulator::Simulator(SimulatorOptions options, std::function<std::uint64_t()> clock)
    : screenFeed_(options.width, options.height, options.fps, monotonicNowNs, options.frameStamp),
      options_(std::move(options)),
      clock_(std::move(clock)),
      devices_(options_.devices),
      phone_(phoneConfig(options_)),
      clipboard_(io_.get_executor(), options_.clipboardDisplay),
      advanceTimer_(io_),
      lifeTimer_(io_),
      keyboardFileTimer_(io_) {
  phone_.setAppStateListener([this](const AppStateEvent& event) { onAppState(event); });
  // Asks for the home screen's pid first, so that it gets the lowest number whichever app is seen
  // later.
  pidOf(std::string(PhoneModel::homeBundleIdentifier));
}

Simulator::~Simulator() {
  stop();
  // Let the closed sockets' handlers finish while everything they touch is still here.
  io_.restart();
  // restart clears the stopped state that stop() left, without which poll would return at once.
  // poll runs handlers that are ready and does not wait for others.
  io_.poll();
}

void Simulator::start() {
  usbmuxListener_ = std::make_unique<UnixSocketListener>(io_, options_.usbmuxdSocket);
  if (!options_.controlSocket.empty()) {
    controlListener_ = std::make_unique<UnixSocketListener>(io_, options_.controlSocket);
    controlListener_->accept([this](Socket socket) { onControlAccept(std::move(socket)); });
  }
  if (!options_.captureSocket.empty()) {
    capture_ = std::make_unique<CaptureService>(
        io_, *this, options_.captureSocket,
        *CaptureDeviceList::parse(options_.captureDevices, options_.udid, options_.name));
  }
  usbmuxListener_->accept([this](Socket socket) { onUsbmuxAccept(std::move(socket)); });
  screenChanged();
  screenFeed_.start();
  scheduleAdvance();
  if (!options_.keyboardFile.empty()) checkKeyboardFile();
  if (options_.maxSeconds > 0) {
    // Goes through a double so that fractions count: 0.5 becomes 500 ms. When stop() cancels the
    // timer, the handler sees an error and returns without the message.
    lifeTimer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options_.maxSeconds)));
    lifeTimer_.async_wait([this](std::error_code error) {
      if (error) return;
      writeDiagnostic("--max-seconds reached, ending");
      stop();
    });
  }
  writeDiagnostic("usbmuxd socket " + options_.usbmuxdSocket);
  if (controlListener_) writeDiagnostic("control socket " + options_.controlSocket);
  if (capture_) writeDiagnostic("capture socket " + options_.captureSocket);
  writeDiagnostic("phone " + decimal(options_.width) + "x" + decimal(options_.height) + " at " +
                  decimal(options_.fps) + " fps, keyboard " +
                  std::string(keyboardLayoutName(options_.keyboard)) + ", udid " + options_.udid);
  log("simulator.start");
}

void Simulator::run() {
  // A stop() that came before run() must not be followed by entering the loop. The call after it
  // does nothing if the loop was ended by stop() itself.
  if (!stopped_) io_.run();
  stop();
}

// stop() touches sockets, timers and lists without a lock, so a caller on another thread has to go
// through this post, which runs it on the io_context thread.
void Simulator::requestStop() {
  asio::post(io_, [this] { stop(); });
}

// Waits for a single signal. The cancel in stop() completes the wait with an error, which is
// ignored.
void Simulator::stopOnSignals() {
  signals_.emplace(io_, SIGINT, SIGTERM);
  signals_->async_wait([this](std::error_code error, int signal) {
    if (error) return;
    writeDiagnostic(std::string(signal == SIGINT ? "SIGINT" : "SIGTERM") + ", ending");
    stop();
  });
}

// The flag is set first so that a nested or repeated call returns at once. Listeners close before
// the connections, so no new client slips in while the old ones are being ended.
void Simulator::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (usbmuxListener_) usbmuxListener_->close();
  if (controlListener_) controlListener_->close();
  if (capture_) capture_->stop();
  // Connections that are only flushing their last frames end too: a client that stopped
  // reading would otherwise keep its socket past the end.
  std::vector<std::shared_ptr<ServiceConnection>> connections;
  // Strong pointers are gathered before any drop, because drop() leads to connectionClosed, which
  // erases from connections_ and would invalidate this loop's iterators.
  for (auto& weak : connections_) {
    if (auto connection = weak.lock()) connections.push_back(std::move(connection));
  }
  for (auto& connection : connections) connection->drop();
  for (auto& weak : controlSessions_) {
    if (auto session = weak.lock()) session->close();
  }
  for (auto& weak : usbmuxSessions_) {
    if (auto session = weak.lock()) session->close();
  }
  advanceTimer_.cancel();
  lifeTimer_.cancel();
  keyboardFileTimer_.cancel();
  screenFeed_.stop();
  if (signals_) {
    std::error_code ignored;
    signals_->cancel(ignored);
  }
  // Makes run() return even though cancelled operations still have handlers queued; the destructor
  // lets those finish.
  io_.stop();
}

void Simulator::log(std::string_view kind, const Json& fields) { log_.add(now(), kind, fields); }

void Simulator::onUsbmuxAccept(Socket socket) {
  prune(usbmuxSessions_);
  // Sessions and open service connections share one limit, tested before the new session is added.
  // Connections that are only flushing their last output are not counted.
  if (usbmuxSessions_.size() + liveConnections().size() >= maxConnections) {
    log("usbmux.rejected");
    return;  // the socket closes here
  }
  auto session = std::make_shared<UsbmuxSession>(std::move(socket), *this);
  usbmuxSessions_.push_back(session);
  session->start();
}

void Simulator::onControlAccept(Socket socket) {
  prune(controlSessions_);
  if (controlSessions_.size() >= maxControlSessions) return;
  auto session = std::make_shared<ControlSession>(std::move(socket), *this);
  controlSessions_.push_back(session);
  session->start();
}

void Simulator::openService(Socket socket, DeviceService service) {
  auto connection = std::make_shared<ServiceConnection>(std::move(socket), service, *this);
  connections_.push_back(connection);
  connection->start();
}

void Simulator::connectionClosed(const ServiceConnection& connection) {
  log("service.close", {{"service", rawValue(connection.service())}});
  prune(connections_, &connection);
  prune(appStateSubscribers_, &connection);
}

// Returns strong pointers in a separate vector, so callers can drop connections while looping
// although each drop prunes connections_. Connections that are ending are left out.
std::vector<std::shared_ptr<ServiceConnection>> Simulator::liveConnections() {
  prune(connections_);
  std::vector<std::shared_ptr<ServiceConnection>> live;
  for (auto& weak : connections_) {
    if (auto connection = weak.lock(); connection && connection->isOpen()) live.push_back(connection);
  }
  return live;
}

void Simulator::addDeviceListener(const std::shared_ptr<UsbmuxSession>& session) {
  prune(deviceListeners_);
  deviceListeners_.push_back(session);
}

// Pruning the connection itself first means that subscribing twice moves its entry to the end
// instead of delivering each event twice.
void Simulator::subscribeAppState(const std::shared_ptr<ServiceConnection>& connection) {
  prune(appStateSubscribers_, connection.get());
  appStateSubscribers_.push_back(connection);
}

void Simulator::unsubscribeAppState(const ServiceConnection& connection) {
  prune(appStateSubscribers_, &connection);
}

// An app keeps its pid for the simulator's life. If nextPid_ is 100, the first new app gets 100,
// the next 101, and asking for the first again gives 100 without using up a number.
int Simulator::pidOf(const std::string& bundleIdentifier) {
  auto [it, inserted] = pids_.try_emplace(bundleIdentifier, nextPid_);
  if (inserted) ++nextPid_;
  return it->second;
}

std::string Simulator::appName(const std::string& bundleIdentifier) const {
  if (bundleIdentifier == PhoneModel::homeBundleIdentifier) return std::string(PhoneModel::homeName);
  for (const PhoneApp& app : phone_.apps())
    if (app.bundleIdentifier == bundleIdentifier) return app.name;
  return bundleIdentifier;
}

Json Simulator::appStateData(const std::string& bundleIdentifier, const std::string& name,
                             const std::string& description, int state, std::uint64_t timeNs) {
  return Json{{"bundleIdentifier", bundleIdentifier},
              {"displayID", bundleIdentifier},
              {"appName", name},
              {"state_description", description},
              {"state", state},
              {"pid", pidOf(bundleIdentifier)},
              {"timestampNs", timeNs}};
}

// Describes the present front app in the shape of an event. The timestamp is the time of the call,
// not the time at which the app came to the front.
Json Simulator::frontAppStateData() {
  const std::string front = phone_.frontBundleIdentifier();
  return appStateData(front, appName(front), "Foreground Running", AppStateEvent::foregroundState,
                      now());
}

void Simulator::onAppState(const AppStateEvent& event) {
  log("app.state", {{"bundleIdentifier", event.bundleIdentifier}, {"state", event.stateDescription}});
  const Json data = appStateData(event.bundleIdentifier, event.appName, event.stateDescription,
                                 event.state, event.timeNs);
  prune(appStateSubscribers_);
  // A copy: a push that overflows closes its connection, which unsubscribes it meanwhile.
  const auto subscribers = appStateSubscribers_;
  for (auto& weak : subscribers) {
    auto connection = weak.lock();
    if (!connection || !connection->isOpen()) continue;
    connection->pushEvent("applicationStateChanged", data);
    ++counters_.notificationEvents;
  }
}

void Simulator::setKeyboard(KeyboardLayout layout, std::string_view source) {
  phone_.setKeyboardLayout(layout);
  log("keyboard", {{"layout", keyboardLayoutName(layout)}, {"source", source}});
}

// Acts only when the content differs from the last read, so a layout set through the control
// socket stays until the file changes, and a bad name is logged once rather than at each check. A
// read that yields nothing is remembered too, so the same text appearing again afterwards counts
// as a change.
void Simulator::checkKeyboardFile() {
  auto content = RegularFile::read(options_.keyboardFile, 64);
  if (content != keyboardFileContent_) {
    keyboardFileContent_ = content;
    if (content) {
      // Trims the end only: "fr\r\n" becomes "fr", while leading spaces stay and make the name
      // unknown.
      std::string_view name(*content);
      while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) name.remove_suffix(1);
      // A layout that sends key positions is typed with the phone's US layout.
      const auto layout = name == "physical" ? std::optional(KeyboardLayout::us) : parseKeyboardLayout(name);
      if (layout) {
        setKeyboard(*layout, "file");
      } else {
        log("keyboard", {{"error", "the keyboard file names no layout: " + echoed(name)}});
      }
    }
  }
  // Rearmed after the work is done, so checks cannot overlap.
  keyboardFileTimer_.expires_after(keyboardFileInterval);
  keyboardFileTimer_.async_wait([this](std::error_code error) {
    if (!error && !stopped_) checkKeyboardFile();
  });
}

// Integer division rounds the period down: 60 fps gives 16,666,666 ns; fps must be at least 1.
// Each round starts after the previous one's work, so rounds can drift, but the model is given the
// current time rather than a step and does not fall behind.
void Simulator::scheduleAdvance() {
  advanceTimer_.expires_after(std::chrono::nanoseconds(1'000'000'000 / options_.fps));
  advanceTimer_.async_wait([this](std::error_code error) {
    if (error || stopped_) return;
    phone_.advance(now());
    screenChanged();
    scheduleAdvance();
  });
}

// Sends a last event to each open subscriber and then ends its connection, returning how many were
// ended.
std::size_t Simulator::endStreams(std::string_view event, const Json& data) {
  std::size_t ended = 0;
  // The list is emptied before the loop, because a push that overflows closes its connection,
  // which prunes appStateSubscribers_. The clear is needed since a moved-from vector has no
  // guaranteed content.
  auto subscribers = std::move(appStateSubscribers_);
  appStateSubscribers_.clear();
  for (auto& weak : subscribers) {
    auto connection = weak.lock();
    if (!connection || !connection->isOpen()) continue;
    // Must come before endAfterFlush, after which the connection ignores messages.
    connection->pushEvent(event, data);
    connection->endAfterFlush();
    ++ended;
  }
  return ended;
}

// Takes a group name or the raw name of one service. An unknown target throws before any
// connection is touched.
std::size_t Simulator::resetTransport(const std::string& target) {
  bool services = false;
  bool tunnel = false;
  std::optional<DeviceService> only;
  if (target == "services") {
    services = true;
  } else if (target == "tunnel") {
    tunnel = true;
  } else if (target == "all") {
    services = tunnel = true;
  } else if (auto service = deviceServiceFromRaw(target)) {
    only = service;
  } else {
    throw ControlError("unknown target \"" + target + "\"");
  }
  std::size_t closed = 0;
  for (auto& connection : liveConnections()) {
    const DeviceService service = connection->service();
    const bool isTunnel = service == DeviceService::tunnel;
    // True means keep this connection. For "services", tunnel is false, so a tunnel connection
    // gives !tunnel = true and is skipped, while a display connection gives !services = false and
    // is dropped. With a single service named, only the comparison counts.
    if (only ? service != *only : (isTunnel ? !tunnel : !services)) continue;
    log("transport.reset", {{"service", rawValue(service)}});
    connection->drop();
    ++closed;
  }
  counters_.transportResets += closed;
  return closed;
}

Json Simulator::stateJson() {
  const PhoneState state = phone_.state();
  Json connections = Json::object();
  // Starts each service at 0 so that those without a connection still appear, and so that the
  // count below always finds a number.
  for (DeviceService service : allDeviceServices()) connections[std::string(rawValue(service))] = 0;
  for (auto& connection : liveConnections()) {
    auto& count = connections[std::string(rawValue(connection->service()))];
    count = count.get<int>() + 1;
  }
  const PhoneCounters& c = state.counters;
  return Json{
      {"frontApp", state.frontBundleIdentifier},
      {"keyboard", keyboardLayoutName(phone_.config().layout)},
      {"screenOn", state.screenOn},
      {"typedText", state.typedText},
      {"finger", {{"down", state.fingerDown}, {"x", state.finger.x}, {"y", state.finger.y}}},
      {"heldUsages", state.heldUsages},
      {"phone",
       {{"pendingLaunch", state.pendingLaunch},
        {"textFieldFocused", state.textFieldFocused},
        {"volume", state.volume},
        {"muted", state.muted},
        {"volumeIndicatorVisible", state.volumeIndicatorVisible},
        {"overlay", overlayName(state.overlay)},
        {"listScrollPx", state.listScrollPx},
        {"selectedListRow", state.selectedListRow},
        {"recentApps", state.recentApps},
        {"searchText", state.searchText},
        {"searchHits", state.searchHits},
        {"searchKeyboard", state.searchKeyboard},
        {"counters",
         {{"touches", c.touches},
          {"keyReports", c.keyReports},
          {"charactersTyped", c.charactersTyped},
          {"keysIgnored", c.keysIgnored},
          {"buttons", c.buttons},
          {"unknownButtons", c.unknownButtons},
          {"launches", c.launches},
          {"pastes", c.pastes},
          {"framesRendered", c.framesRendered}}}}},
      {"counters", counters_.toJson()},
      {"connections", connections},
      {"devices", devices_.entries().size()},
      {"unreadOutputBytes", outputBudget_.used()},
      {"faults", faultsJson()},
      {"video", videoJson()},
  };
}

Json Simulator::faultsJson() const {
  Json faults = faults_.describe();
  // update overwrites equal keys, so a stream fault would win over a fault of the same name.
  faults.update(streamFaults_.describe());
  return faults;
}

Json Simulator::videoJson() {
  Json video = videoCounters_.toJson();
  video["framesDrawn"] = screenFeed_.framesDrawn();
  return video;
}

// Falls back to the configured size when no fault sets one, so calling this after clearing the
// faults restores the screen.
void Simulator::applyScreenSize() {
  const auto size = streamFaults_.screenSize();
  screenFeed_.setSize(size ? size->first : options_.width, size ? size->second : options_.height);
}

Json Simulator::render(const Json& request) {
  const std::string& path = textArgument(request, "path");
  // The length test refuses a bare ".png" and keeps the subtraction from wrapping; "/.png" is the
  // shortest name that passes.
  const bool pngName = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
  // An absolute path does not depend on the simulator's working directory. A JSON string may
  // contain NUL, at which a C path would end early, past the suffix test.
  if (path.empty() || path.front() != '/' || !pngName || path.size() > 4096 ||
      path.find('\0') != std::string::npos) {
    throw ControlError("\"path\" must be an absolute path ending in .png");
  }
  // A frame of the feed that shows every input applied so far.
  screenChanged();
  // Blocks this thread while it waits, so other clients are not served meanwhile. The image below
  // is a reference into the frame, which the local pointer keeps alive.
  const ScreenFeed::FramePtr frame = screenFeed_.freshFrame(std::chrono::seconds(5));
  if (!frame) throw ControlError("no frame was drawn in time");
  const QImage& image = frame->image;
  const std::uint64_t frameNumber = frame->stamp.frameNumber;
  ++counters_.framesRendered;
  // Encoded in memory first, so a failed encoding leaves the file at path untouched.
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) throw ControlError("the frame could not be encoded");
  const std::string_view png(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  if (auto failure = RegularFile::write(path, png)) {
    throw ControlError("cannot write " + path + ": " + *failure);
  }
  log("render", {{"path", path}, {"frameNumber", frameNumber}});
  return Json{{"ok", true},
              {"path", path},
              {"width", image.width()},
              {"height", image.height()},
              {"frameNumber", frameNumber}};
}

Json Simulator::changeDevices(const Json& request) {
  const std::string& spec = textArgument(request, "spec");
  auto list = DeviceList::parse(spec);
  if (!list) throw ControlError("bad device list \"" + spec + "\"");
  // The differences must be taken before devices_ is replaced. The replacement in turn precedes
  // the notifications, so code that reads devices_ during one sees the new list. A bad spec has
  // thrown by now, with nothing changed.
  const auto changes = DeviceList::changes(devices_, *list);
  devices_ = std::move(*list);
  log("devices", {{"spec", spec}});
  prune(deviceListeners_);
  // A copy: a listener that overflows is closed meanwhile.
  const auto listeners = deviceListeners_;
  for (const auto& weak : listeners) {
    if (auto session = weak.lock(); session && session->isListening()) session->notify(changes);
  }
  return Json{{"ok", true}, {"devices", devices_.entries().size()}};
}

// Answers one control request; failures leave as exceptions. For quit it only sets the flag, so
// the caller still has the reply in hand when it decides to end.
Json Simulator::control(const Json& request, bool& quit) {
  const std::string& op = textArgument(request, "op");
  phone_.advance(now());  // every answer reflects the timers due by now
  if (op == "state") return Json{{"ok", true}, {"state", stateJson()}};
  if (op == "events") {
    const std::uint64_t since = wholeArgument(request, "since", 0, UINT64_MAX);
    const std::uint64_t limit = wholeArgument(request, "limit", 1000, EventLog::defaultCapacity);
    Json events = log_.since(since, static_cast<std::size_t>(limit));
    // The caller passes next as its following since. Events ending at seq 42 give 42; an empty
    // answer to since 42 gives 42 again, so no position is lost. It is read before events is moved
    // into the reply.
    const std::uint64_t next = events.empty() ? since
                                              : events.back()["seq"].get<std::uint64_t>();
    return Json{{"ok", true}, {"events", std::move(events)}, {"next", next}};
  }
  if (op == "fault") {
    // Faults live in two stores, and the request itself decides which one takes it. Only stream
    // faults can change the screen size, so only they reapply it.
    if (StreamFaults::handles(request)) {
      streamFaults_.apply(request);
      applyScreenSize();
    } else {
      faults_.apply(request);
    }
    const std::string& name = request["name"].get_ref<const std::string&>();
    log("fault", {{"name", name}});
    // Besides being stored, this fault ends the streams open now: each subscriber gets streamError
    // and then end of file.
    if (name == "notificationsFail") {
      endStreams("streamError", {{"code", "notifications_unavailable"},
                                 {"message", "the notification stream failed (injected)"}});
    }
    return Json{{"ok", true}, {"faults", faultsJson()}};
  }
  // Clears both stores and, if there is one, the capture service. The size is reapplied after the
  // stream faults are gone, as it is derived from them.
  if (op == "clearFaults") {
    faults_.clear();
    streamFaults_.clear();
    applyScreenSize();
    if (capture_) capture_->clearFaults();
    log("fault", {{"name", "clear"}});
    return Json{{"ok", true}, {"faults", faultsJson()}};
  }
  if (op == "resetTransport") {
    // Without a target, tunnel connections stay open and the other services are dropped.
    const std::string target = request.contains("target") ? textArgument(request, "target")
                                                           : std::string("services");
    return Json{{"ok", true}, {"closed", resetTransport(target)}};
  }
  if (op == "endNotifications") {
    return Json{{"ok", true}, {"closed", endStreams("streamEnded", Json::object())}};
  }
  if (op == "devices") return changeDevices(request);
  if (op == "captureDevices" || op == "captureFault" || op == "captureState") {
    if (!capture_) throw ControlError("no capture device: start with --capture-socket");
    return capture_->control(op, request);
  }
  if (op == "render") return render(request);
  if (op == "keyboard") {
    const auto layout = parseKeyboardLayout(textArgument(request, "layout"));
    if (!layout) throw ControlError("\"layout\" must be us, fr or de");
    setKeyboard(*layout, "control");
    return Json{{"ok", true}, {"keyboard", keyboardLayoutName(*layout)}};
  }
  if (op == "quit") {
    log("quit");
    quit = true;
    return Json{{"ok", true}};
  }
  throw ControlError("unknown op \"" + echoed(op) + "\"");
}

}  // namespace phonesim
