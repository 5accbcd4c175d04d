/*
 * Turns input actions into either work on the phone's input socket or JSON posts to the engine,
 * and runs the awaited queries that read JSON back. Each input call takes a snapshot of the route,
 * picks the road from it and hands the work over, so a change of URL or socket path affects later
 * calls only. Touches also pass through one shared finger state, which decides under its own mutex
 * whether they are sent and whose finger is lifted first. Fixed gestures replay a list of points
 * through the same touch call from a pool task. Queries share one request coroutine that turns
 * transport faults, odd replies and engine errors into one error type.
 */
#include "ControlClient.h"

#include "Platform/Http/HttpClient.h"
#include "Support/TextTrim.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

namespace tessaray {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr Nanoseconds inputPostTimeout = std::chrono::seconds(2);
constexpr Nanoseconds foregroundTimeout = std::chrono::seconds(2);
constexpr Nanoseconds openAppTimeout = std::chrono::seconds(8);
// Control replies are small objects; a larger one is not the engine talking.
constexpr std::size_t maxReplyBytes = 1024 * 1024;

// Together with the hold below, the 205 ms that a tap takes on the HTTP road. The hold equals
// tapHoldUs (160'000 µs), so a change to one needs the other changed too if both roads are to
// press equally long.
constexpr std::chrono::milliseconds httpTapFirstGap(45);
constexpr std::chrono::milliseconds httpTapHold(160);

constexpr const char* invalidURLText = "The phone control engine URL is invalid.";
constexpr const char* unavailablePrefix = "Engine app control is unavailable: ";
constexpr const char* predatesLaunchText = "The running phone engine predates direct app launch.";
constexpr const char* noForegroundText = "This phone engine does not expose foreground-app state.";
constexpr const char* emptyAppNameText = "App name must not be empty.";

// The caller a thread names while an Acting lives; 0 for none. Named callers are even and from
// 2 on, delivery groups odd, and the window is 0.
thread_local PhoneFinger::Caller actingCaller = 0;
// Starts at 1 because newCaller() doubles it: the first caller is 2, the next 4, and 0 stays free
// for the window.
std::atomic<PhoneFinger::Caller> nextCaller{1};
constexpr PhoneFinger::Caller windowCaller = 0;

// Odd numbers come from currentCaller() as group * 2 + 1, so group 5 is caller 11, and 11 / 2
// gives the group back.
bool isGroupCaller(PhoneFinger::Caller caller) { return caller % 2 == 1; }

// The pool on which the fixed gestures run unless a test hands in its own.
std::shared_ptr<Executor> globalUserInteractiveQueue() {
    // A function-local static is built once, at first use, even with several threads calling;
    // clients made without an executor of their own share it.
    static const auto queue =
        std::make_shared<WorkerPool>("tessaray.global.userInteractive", 2, QueuePriority::userInteractive);
    return queue;
}

// The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
// room. It writes no terminator, hence the string is built from the start and end pointers.
std::string decimal(long long value) {
    char buffer[24];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// The pointer refers into `object`, so it is valid only while that object lives unchanged. An
// absent key gives null, which the typed readers below accept, so a lookup can be passed straight
// to them.
const json* member(const json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A missing value and one of another type both read as none; nothing is converted, so the number 5
// is not the text "5".
std::optional<std::string> text(const json* value) {
    if (value && value->is_string()) return value->get<std::string>();
    return std::nullopt;
}

// Only a JSON boolean counts: 1 and "true" read as none.
std::optional<bool> truth(const json* value) {
    if (value && value->is_boolean()) return value->get<bool>();
    return std::nullopt;
}

}  // namespace

std::shared_ptr<ControlClient> ControlClient::create(std::string baseURL) {
    return create(std::move(baseURL), globalUserInteractiveQueue());
}

// The constructor is private, so make_shared cannot reach it. The client must be owned by a
// shared_ptr, because gestures and queries call shared_from_this(), which throws otherwise.
std::shared_ptr<ControlClient> ControlClient::create(std::string baseURL, std::shared_ptr<Executor> pathExecutor) {
    return std::shared_ptr<ControlClient>(new ControlClient(std::move(baseURL), std::move(pathExecutor)));
}

// http_ is declared before posts_ and so is ready when the queue's sender copies it. The sender
// captures that pointer and not the client, which lets the queue live on without keeping the
// client alive.
ControlClient::ControlClient(std::string baseURL, std::shared_ptr<Executor> pathExecutor)
    : http_(std::make_shared<HttpClient>()),
      // The queue (and with it the HTTP session) outlives the client until every waiting post has
      // gone: a release queued behind its press must not be lost, or the phone keeps the finger or
      // the button down. Each post ends within its time-out, so this is bounded.
      posts_(InputPostQueue::create([http = http_](HttpRequest request, std::function<void(bool)> done) {
          // A post counts as delivered only on a 2xx status: a transport failure, a redirect or an
          // engine error all report false, and that result ends up in the delivery ledger.
          http->start(std::move(request), [done = std::move(done)](std::exception_ptr failure, HttpResponse response) {
              done(!failure && response.status >= 200 && response.status <= 299);
          });
      })),
      pathExecutor_(std::move(pathExecutor)),
      hidQueue_(std::make_shared<SerialQueue>("tessaray.hid", QueuePriority::userInteractive)),
      inputCutoff_(std::make_shared<InputCutoff>()),
      deliveries_(std::make_shared<InputDeliveryLedger>()),
      lastTouch_(std::make_shared<LastTouchPoint>()),
      baseURL_(std::move(baseURL)) {}

ControlClient::~ControlClient() = default;

PhoneFinger::Caller ControlClient::newCaller() { return nextCaller.fetch_add(1) * 2; }

// Saves the caller that was set before, so Actings can nest. The value is per thread, so each one
// must end on the thread that made it, innermost first.
ControlClient::Acting::Acting(PhoneFinger::Caller caller) : previous_(actingCaller) { actingCaller = caller; }

ControlClient::Acting::~Acting() { actingCaller = previous_; }

// Takes the finger's mutex, since touches on other threads may be reading or changing the same
// state.
void ControlClient::forgetCaller(PhoneFinger::Caller caller) {
    std::lock_guard lock(fingerMutex_);
    finger_.forget(caller);
}

// A named caller wins over a joined group. runTouchPath relies on this: it sets both, and its
// touches must count as those of the caller who started the gesture.
PhoneFinger::Caller ControlClient::currentCaller() const {
    if (actingCaller != 0) return actingCaller;
    if (const std::uint64_t group = deliveries_->joinedGroup()) return group * 2 + 1;
    return windowCaller;
}

// The lifted finger can be the caller's own, as when it taps with its finger still down; only a
// finger of another caller that is a group is noted as taken. The release goes to the point held
// in the decision, not to the new touch's point.
void ControlClient::liftFor(const Route& snapshot, PhoneFinger::Caller caller, const PhoneFinger::Decision& decision) {
    if (!decision.lifted) return;
    if (*decision.lifted != caller && isGroupCaller(*decision.lifted)) deliveries_->noteTaken(*decision.lifted / 2);
    // Leaves the thread's group for the rest of this function, so that the outcome of this extra
    // release is not counted among the inputs of whoever caused it.
    const InputDeliveryLedger::Joining ungrouped(*deliveries_, 0);
    if (snapshot.writer)
        snapshot.writer->touch("release", static_cast<std::uint32_t>(decision.liftX),
                               static_cast<std::uint32_t>(decision.liftY));
    else
        postTouch(snapshot.baseURL, "release", decision.liftX, decision.liftY);
}

void ControlClient::touchAs(const Route& snapshot, PhoneFinger::Caller caller, bool contact, const std::string& type,
                            int x, int y) {
    // The finger state changes here, before anything is sent, so each call must be followed by its
    // sends under the same lock. The lift goes out ahead of the new touch; the other way round, it
    // would end the press just begun.
    const PhoneFinger::Decision decision = contact ? finger_.contact(caller, x, y) : finger_.release(caller);
    liftFor(snapshot, caller, decision);
    if (!decision.send) return;
    if (snapshot.writer)
        snapshot.writer->touch(type, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    else
        postTouch(snapshot.baseURL, type, x, y);
}

// Returns a copy, since a reference would be read after the lock is gone while setBaseURL() may be
// writing.
std::string ControlClient::baseURL() const {
    std::lock_guard lock(routeMutex_);
    return baseURL_;
}

void ControlClient::setBaseURL(std::string url) {
    std::lock_guard lock(routeMutex_);
    baseURL_ = std::move(url);
}

std::optional<std::string> ControlClient::hidSocketPath() const {
    std::lock_guard lock(routeMutex_);
    return hidSocketPath_;
}

// Both roads are cleared because a change of route can leave input waiting on the socket queue and
// on the post queue at once.
void ControlClient::dropQueuedInput() {
    // Every writer of this client shares the cutoff, so work an earlier writer still has queued
    // is dropped too.
    inputCutoff_->cut();
    posts_->dropWaiting();
}

// The writer is made before the lock is taken, so other calls wait only for the swap. With no
// path, the stored path is cleared but writer_ stays, so hidSocketPath() can be empty while input
// still goes to the socket.
void ControlClient::setHidSocketPath(std::optional<std::string> path) {
    std::shared_ptr<HidSocketClient> writer =
        path ? HidSocketClient::create(*path, hidQueue_, inputCutoff_, deliveries_, lastTouch_) : nullptr;
    {
        std::lock_guard lock(routeMutex_);
        hidSocketPath_ = std::move(path);
        if (writer) std::swap(writer_, writer);
    }
    // `writer` now holds the previous one, released here outside the lock; its queued work keeps it
    // until that work is done.
}

// URL and writer are copied under one lock, so a caller never sees half of a concurrent change.
// Availability is asked after the lock is released, on the copy that keeps the writer alive.
ControlClient::Route ControlClient::route() const {
    Route snapshot;
    {
        std::lock_guard lock(routeMutex_);
        snapshot.baseURL = baseURL_;
        snapshot.writer = writer_;
    }
    // Only the snapshot loses its writer. writer_ is kept, so the call falls back to HTTP now and
    // a later one uses the socket again once it is available.
    if (snapshot.writer && !snapshot.writer->isAvailable()) snapshot.writer.reset();
    return snapshot;
}

// Opens one ledger input per post and settles it on every path: at once when the URL does not
// resolve, otherwise when the post ends. Returns without waiting for the engine.
void ControlClient::post(const std::string& baseURL, std::string_view path, const ordered_json& body,
                         InputPostQueue::Kind kind, std::optional<PhoneTouchPoint> touch) {
    const std::uint64_t input = deliveries_->open();
    auto url = HttpClient::resolveURL(baseURL, path);
    if (!url) {
        deliveries_->fail(input, InputDeliveryTexts::socketUnreachable);
        deliveries_->close(input);
        return;
    }
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(*url);
    request.headers.emplace_back("Content-Type", "application/json");
    try {
        request.body = body.dump();
    } catch (const json::exception&) {
        // Not serialisable (invalid UTF-8 in a text): sent without a body, as it stands.
    }
    request.timeout = inputPostTimeout;
    request.maxResponseBytes = maxReplyBytes;
    // The part is registered before the request is queued, because the completion below may run on
    // another thread right after the push and settles that very part.
    deliveries_->addPart(input);
    deliveries_->close(input);
    // A move merged into a later one is settled just before it, so the last touch recorded is the
    // one the phone took.
    posts_->push(std::move(request), kind, [deliveries = deliveries_, lastTouch = lastTouch_, input, touch](bool delivered) {
        if (delivered && touch) lastTouch->record(touch->x, touch->y);
        deliveries->settlePart(input, delivered, InputDeliveryTexts::phoneUnreachable);
    });
}

// The body carries x and y as given; the clamp applies to the recorded point, where narrowing to
// 16 bits would wrap: 70000 is recorded as 65535, not 4464. The kind matters to the queue, which
// may merge waiting contacts but not releases.
void ControlClient::postTouch(const std::string& baseURL, const std::string& type, int x, int y) {
    post(baseURL, "/touch", ordered_json{{"type", type}, {"x", x}, {"y", y}},
         type == "contact" ? InputPostQueue::Kind::contact : InputPostQueue::Kind::release,
         PhoneTouchPoint{static_cast<std::uint16_t>(std::clamp(x, 0, 65535)),
                         static_cast<std::uint16_t>(std::clamp(y, 0, 65535))});
}

// A type such as "move" shows the difference between the roads: on the socket it presses the
// finger, over HTTP it lifts it. The route must therefore be known before the finger state is
// asked.
void ControlClient::touch(const std::string& type, int x, int y) {
    const auto snapshot = route();
    // Each road's own reading of a type: the socket takes any but "release" as a contact, the
    // engine's route any but "contact" as a release.
    const bool contact = snapshot.writer ? type != "release" : type == "contact";
    const PhoneFinger::Caller caller = currentCaller();
    std::lock_guard lock(fingerMutex_);
    touchAs(snapshot, caller, contact, type, x, y);
}

// wholePress() first clears any finger that is down, so the tap starts from a lifted one on either
// road. Over HTTP the lock is let go during both waits, so other callers can touch; the later
// steps then ask the finger state again and may send nothing.
void ControlClient::tap(int x, int y) {
    const auto snapshot = route();
    const PhoneFinger::Caller caller = currentCaller();
    if (snapshot.writer) {
        // The writer sends the tap whole before anything queued after it.
        std::lock_guard lock(fingerMutex_);
        liftFor(snapshot, caller, finger_.wholePress(caller));
        snapshot.writer->tap(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), tapHoldUs);
        return;
    }
    // Three posts with the waits between them: a press of another caller meanwhile takes it.
    {
        std::lock_guard lock(fingerMutex_);
        liftFor(snapshot, caller, finger_.wholePress(caller));
        touchAs(snapshot, caller, true, "contact", x, y);
    }
    // Sleeps without the lock; holding it would stall the touches of all other threads for the
    // length of the tap.
    std::this_thread::sleep_for(httpTapFirstGap);
    {
        std::lock_guard lock(fingerMutex_);
        touchAs(snapshot, caller, true, "contact", x, y);
    }
    std::this_thread::sleep_for(httpTapHold);
    std::lock_guard lock(fingerMutex_);
    touchAs(snapshot, caller, false, "release", x, y);
}

// On the socket road the writer receives the hold and the press stamp, so this thread does not
// sleep; over HTTP the wait happens here. A release the finger state refuses is not sent on either
// road.
void ControlClient::releaseTouch(int x, int y, std::uint32_t minHoldUs, std::uint64_t pressedAt) {
    const auto snapshot = route();
    const PhoneFinger::Caller caller = currentCaller();
    if (snapshot.writer) {
        std::lock_guard lock(fingerMutex_);
        const PhoneFinger::Decision decision = finger_.release(caller);
        liftFor(snapshot, caller, decision);
        if (decision.send)
            snapshot.writer->release(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), minHoldUs, pressedAt);
        return;
    }
    // Unsigned arithmetic: a stamp later than now counts as long ago.
    const std::uint64_t elapsed = monotonicNow() - pressedAt;
    // Microseconds to nanoseconds, widened first so the product cannot overflow 32 bits. With
    // minHoldUs 100'000 and a press 30 ms ago, 100'000'000 - 30'000'000 leaves a sleep of 70 ms.
    const std::uint64_t minimum = std::uint64_t(minHoldUs) * 1000;
    if (minimum > elapsed) std::this_thread::sleep_for(Nanoseconds(minimum - elapsed));
    // Decided once it goes, so that a press made during the hold is not lifted by it.
    std::lock_guard lock(fingerMutex_);
    touchAs(snapshot, caller, false, "release", x, y);
}

// A caller that sends "press" needs no release of its own. On the HTTP road the two go out as
// separate ledger inputs, and the release is queued as controlRelease so that dropping waiting
// input cannot leave the button down.
void ControlClient::button(const std::string& name, const std::string& state) {
    const auto snapshot = route();
    const bool press = state == "press";
    if (snapshot.writer) {
        snapshot.writer->button(name, state);
        if (press) snapshot.writer->button(name, "release");
        return;
    }
    post(snapshot.baseURL, "/button", ordered_json{{"name", name}, {"state", state}},
         press ? InputPostQueue::Kind::other : InputPostQueue::Kind::controlRelease);
    if (press)
        post(snapshot.baseURL, "/button", ordered_json{{"name", name}, {"state", "release"}},
             InputPostQueue::Kind::controlRelease);
}

// A key up is queued as a release and survives dropQueuedInput(); a key down that still waits does
// not. A dropped down with its up still sent is harmless to order, while the reverse would leave
// the key held.
void ControlClient::key(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods) {
    const auto snapshot = route();
    if (snapshot.writer) {
        snapshot.writer->key(down, usage, character, mods);
        return;
    }
    post(snapshot.baseURL, "/key",
         ordered_json{{"down", down}, {"usage", usage}, {"char", character}, {"mods", static_cast<int>(mods)}},
         down ? InputPostQueue::Kind::other : InputPostQueue::Kind::controlRelease);
}

// Posted with the default kind, so it can be dropped while it waits, as musicSafe() below can.
void ControlClient::instant(bool hard) {
    const auto snapshot = route();
    if (snapshot.writer) {
        snapshot.writer->instant(hard);
        return;
    }
    post(snapshot.baseURL, "/instant", ordered_json{{"hard", hard}});
}

void ControlClient::musicSafe(bool on) {
    const auto snapshot = route();
    if (snapshot.writer) {
        snapshot.writer->musicSafe(on);
        return;
    }
    post(snapshot.baseURL, "/music-safe", ordered_json{{"on", on}});
}

// Queued as a release, so that it still reaches the engine after waiting input has been dropped.
void ControlClient::keyboardReset() {
    const auto snapshot = route();
    if (snapshot.writer) {
        snapshot.writer->keyboardReset();
        return;
    }
    post(snapshot.baseURL, "/keyboard-reset", ordered_json::object(), InputPostQueue::Kind::controlRelease);
}

// The post queue is asked only from within the socket queue's task. Asking both at once could call
// `done` while socket input given earlier is still unwritten.
void ControlClient::afterInputSent(std::function<void()> done) {
    // Every writer of this client works on hidQueue_, in call order, so this runs once the socket
    // input before it is written; input that went as posts is then awaited on their queue.
    hidQueue_->post([posts = posts_, done = std::move(done)]() mutable { posts->afterSent(std::move(done)); });
}

// Moves along the middle of the width (32768 of 65535) from y 64000 to 8000. Six points at 20 ms
// spacing put the release 100 ms after the call.
void ControlClient::appsSwitcher() {
    fireTouchPath({{"contact", 32768, 64000},
                   {"contact", 32768, 52000},
                   {"contact", 32768, 40000},
                   {"contact", 32768, 28000},
                   {"contact", 32768, 16000},
                   {"release", 32768, 8000}});
}

void ControlClient::swipeUp() { appsSwitcher(); }

// Keeps x at 50000 and takes y from 1200 to 48000, with the release 100 ms after the call, as
// above.
void ControlClient::controlCenter() {
    fireTouchPath({{"contact", 50000, 1200},
                   {"contact", 50000, 8000},
                   {"contact", 50000, 18000},
                   {"contact", 50000, 30000},
                   {"contact", 50000, 42000},
                   {"release", 50000, 48000}});
}

void ControlClient::swipeDown() { controlCenter(); }

// Returns at once. Group and caller are read here because they belong to the calling thread, and
// the pool thread that runs the path has its own.
void ControlClient::fireTouchPath(std::vector<TouchPoint> points) {
    // One task per gesture, so that its points leave in order however late the pool runs them: two
    // threads taking points of one path at once could send a move after its release.
    // Its points are input of the caller's delivery group, which waits for them meanwhile.
    const std::uint64_t group = deliveries_->joinedGroup();
    // Taken before the task is spawned: the group could otherwise be seen as finished before the
    // first point is sent. runTouchPath gives the hold back.
    deliveries_->hold(group);
    spawnDetached(*pathExecutor_, runTouchPath(shared_from_this(), std::move(points), pathExecutor_->clock().now(),
                                               group, currentCaller()));
}

Task<> ControlClient::runTouchPath(std::shared_ptr<ControlClient> self, std::vector<TouchPoint> points,
                                   std::uint64_t calledAt, std::uint64_t group, PhoneFinger::Caller caller) {
    // Releases the group's hold however the coroutine ends, also when a wait throws; a hold left
    // behind would keep the group waiting.
    struct Held {
        InputDeliveryLedger& ledger;
        std::uint64_t group;
        ~Held() { ledger.unhold(group); }
    } held{*self->deliveries_, group};
    const Clock& clock = (co_await currentExecutor()).clock();
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Due on the schedule from the call; points that a stall made late go at once, still in order.
        const std::uint64_t due = calledAt + static_cast<std::uint64_t>(pathPointSpacing.count()) * i;
        const std::uint64_t now = clock.now();
        if (due > now) co_await sleepFor(Nanoseconds(due - now));
        // Each point chooses its own road.
        const InputDeliveryLedger::Joining joining(*self->deliveries_, group);
        const Acting acting(caller);
        self->touch(points[i].type, points[i].x, points[i].y);
    }
}

// Returns a non-empty JSON object from a 2xx reply or throws. The engine's address is read when
// the coroutine runs, and queries use HTTP even when a socket is in use.
Task<json> ControlClient::requestJSON(std::shared_ptr<ControlClient> self, std::string method, std::string path,
                                      std::optional<ordered_json> body, Nanoseconds timeout) {
    const auto snapshot = self->route();
    auto url = HttpClient::resolveURL(snapshot.baseURL, path);
    if (!url) throw ControlClientRequestError::endpointUnavailable(invalidURLText);
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(*url);
    request.timeout = timeout;
    request.maxResponseBytes = maxReplyBytes;
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = body->dump();
    }

    // Fetched before the request so that cancellation can be checked right after it, ahead of the
    // failure: a cancelled request may end as a transport error and must not be reported as an
    // unreachable engine.
    const std::stop_token stop = co_await currentStopToken();
    std::optional<HttpResponse> response;
    std::optional<std::string> failure;
    try {
        response = co_await self->http_->perform(std::move(request));
    } catch (const HttpTransportError& error) {
        failure = error.description();
    }
    if (stop.stop_requested()) throw CancellationError();
    if (failure) throw ControlClientRequestError::endpointUnavailable(unavailablePrefix + *failure);
    if (response->status < 100 || response->status > 999) throw ControlClientRequestError::invalidResponse();

    // With exceptions off, a malformed body gives a discarded value, which is no object. It is
    // then treated like an empty one: invalid on success, while on an error status the fallback
    // message still applies.
    auto parsed = json::parse(response->body, nullptr, false);
    const json reply = parsed.is_object() ? std::move(parsed) : json::object();
    const auto status = static_cast<int>(response->status);
    if (status >= 200 && status <= 299) {
        if (reply.empty()) throw ControlClientRequestError::invalidResponse();
        co_return reply;
    }

    // Accepts an error as an object, {"error": {"code": ..., "message": ...}}, or as text beside
    // the code, {"error": "...", "code": "..."}. The nested fields win, then the top-level ones.
    // These pointers refer into `reply`, which must stay alive until the throw.
    const json* errorValue = member(reply, "error");
    const json* errorObject = errorValue && errorValue->is_object() ? errorValue : nullptr;
    std::optional<std::string> code = errorObject ? text(member(*errorObject, "code")) : std::nullopt;
    if (!code) code = text(member(reply, "code"));
    std::optional<std::string> message = errorObject ? text(member(*errorObject, "message")) : std::nullopt;
    if (!message) message = text(errorValue);
    if (!message) message = text(member(reply, "message"));
    if (!message) message = "Phone control request failed with HTTP " + decimal(status) + ".";
    // A bare 404 "Not Found" means the engine does not know the route. A 404 with a code is an
    // answer about the request itself and stays a rejection, as does one with an empty body, whose
    // message is the fallback text ending in "HTTP 404."
    if (status == 404 && !code && asciiLowercased(*message) == "not found")
        throw ControlClientRequestError::endpointUnavailable(predatesLaunchText);
    throw ControlClientRequestError::rejected(status, std::move(code), std::move(*message));
}

Task<ControlForegroundAppStatus> ControlClient::foregroundAppStatus() {
    return runForegroundAppStatus(shared_from_this());
}

// A reply without a foreground object is reported as an unavailable endpoint, whereas an object
// lacking its required fields is an invalid response from the decoder.
Task<ControlForegroundAppStatus> ControlClient::runForegroundAppStatus(std::shared_ptr<ControlClient> self) {
    const json reply = co_await requestJSON(self, "GET", "/status", std::nullopt, foregroundTimeout);
    const json* foreground = member(reply, "foreground");
    if (foreground && foreground->is_object()) co_return decodeForegroundStatus(*foreground);
    throw ControlClientRequestError::endpointUnavailable(noForegroundText);
}

Task<ControlAppLaunchReceipt> ControlClient::openAppDirect(std::string name) {
    return runOpenAppDirect(shared_from_this(), std::move(name));
}

Task<ControlAppLaunchReceipt> ControlClient::runOpenAppDirect(std::shared_ptr<ControlClient> self, std::string name) {
    // " Notes " is asked for as "Notes". A name of blanks only is refused here with the same kind
    // of error an engine rejection gives, and no request is sent.
    const std::string requested(trimWhitespaceAndNewlines(name));
    if (requested.empty()) throw ControlClientRequestError::rejected(400, "invalid_selector", emptyAppNameText);
    ordered_json body = ordered_json::object();
    body["name"] = requested;
    const json reply = co_await requestJSON(self, "POST", "/open-app", std::move(body), openAppTimeout);

    // An empty text counts as absent, so an empty name or bundle identifier fails the check below.
    const auto nonEmptyText = [&](const char* key) {
        auto value = text(member(reply, key));
        return value && !value->empty() ? value : std::nullopt;
    };
    const auto launchedName = nonEmptyText("name");
    const auto bundleIdentifier = nonEmptyText("bundleId");
    // Comparing an optional with true also fails when it is empty, so a missing flag, a false one
    // and one that is not a boolean are all refused.
    if (truth(member(reply, "ok")) != true || truth(member(reply, "launchAccepted")) != true || !launchedName ||
        !bundleIdentifier)
        throw ControlClientRequestError::invalidResponse();

    ControlAppLaunchReceipt receipt;
    // Falls back to the trimmed name when the reply does not repeat it, so the field is filled
    // either way.
    receipt.requested = text(member(reply, "requested")).value_or(requested);
    receipt.name = *launchedName;
    receipt.bundleIdentifier = *bundleIdentifier;
    receipt.processIdentifier = integer(member(reply, "pid"));
    receipt.launchAccepted = true;
    // A missing flag means not confirmed; acceptance of the launch alone says nothing about what
    // is in front.
    receipt.foregroundConfirmed = truth(member(reply, "foregroundConfirmed")).value_or(false);
    if (const json* foreground = member(reply, "foreground"); foreground && foreground->is_object()) {
        try {
            receipt.foreground = decodeForegroundStatus(*foreground);
        } catch (const ControlClientRequestError&) {
            // The launch itself was accepted; an unreadable foreground object only leaves it unknown.
        }
    }
    co_return receipt;
}

// Only `available` and `fresh` are required. The other fields stay empty when absent or of another
// type, so a partial status is still usable.
ControlForegroundAppStatus ControlClient::decodeForegroundStatus(const json& object) {
    const auto available = truth(member(object, "available"));
    const auto fresh = truth(member(object, "fresh"));
    if (!available || !fresh) throw ControlClientRequestError::invalidResponse();
    ControlForegroundAppStatus status;
    status.available = *available;
    status.fresh = *fresh;
    // The monitor may come as text or as a boolean. Text is kept as it is, true becomes
    // "connected", false "disconnected", and anything else, null included, "unknown".
    const json* monitor = member(object, "monitor");
    if (monitor && monitor->is_string())
        status.monitor = monitor->get<std::string>();
    else if (monitor && monitor->is_boolean())
        status.monitor = monitor->get<bool>() ? "connected" : "disconnected";
    else
        status.monitor = "unknown";
    status.bundleIdentifier = text(member(object, "bundleId"));
    status.name = text(member(object, "name"));
    status.state = text(member(object, "state"));
    status.timestamp = number(member(object, "timestamp"));
    status.ageMilliseconds = number(member(object, "ageMs"));
    return status;
}

// Integers are accepted too and converted, so 12 reads as 12.0.
std::optional<double> ControlClient::number(const json* value) {
    if (value && value->is_number()) return value->get<double>();
    return std::nullopt;
}

std::optional<std::int64_t> ControlClient::integer(const json* value) {
    if (!value) return std::nullopt;
    // Asked first because is_number_integer() is true for unsigned values as well, and one above
    // the signed maximum would turn negative in the cast. Such a value gives none.
    if (value->is_number_unsigned()) {
        const auto raw = value->get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(raw);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_float()) {
        // Fractions are cut towards zero: 12.9 gives 12 and -12.9 gives -12. The lower bound,
        // -2^63, fits and is allowed; the upper, 2^63, is one too many and is excluded. A NaN
        // fails both comparisons, which is why the test is written as a negation.
        const double raw = std::trunc(value->get<double>());
        // Out of range (or not finite) has no integer value.
        if (!(raw >= -9.2233720368547758e18 && raw < 9.2233720368547758e18)) return std::nullopt;
        return static_cast<std::int64_t>(raw);
    }
    return std::nullopt;
}

}  // namespace tessaray
