#pragma once

#include "ControlAppLaunchReceipt.h"
#include "ControlClientRequestError.h"
#include "ControlForegroundAppStatus.h"
#include "HidSocketClient.h"
#include "InputDeliveryLedger.h"
#include "InputPostQueue.h"
#include "PhoneFinger.h"
#include "PhoneInput.h"
#include "Support/Executor.h"
#include "Support/Task.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaray {

class HttpClient;

// The application's one control path to the phone. Each input action goes, at the moment of the
// call, either to the input-socket writer (when a socket path was given and its file exists) or
// as a fire-and-forget JSON post to the engine's HTTP control API. Input actions never wait for
// the engine; what became of each is recorded in deliveries(), from the engine's
// acknowledgements on the socket or its replies to the posts, for the callers that must know.
// The two queries are awaited and throw ControlClientRequestError or CancellationError.
//
// HTTP input posts leave one at a time in call order: each waits for the previous one's reply (at
// most 2 s), so that a button's release can never overtake its press. Moves that wait meanwhile
// are merged (InputPostQueue); releases, keys and buttons never are.
//
// The phone has one finger, and calls are not serialised: each touch is decided in call order by
// who makes it (PhoneFinger). The caller is the delivery group the calling thread has joined (a
// request, a script step), else the one it names while it calls (a viewer), else the window. A
// press that finds another caller's finger down lifts it first; that caller's group is told its
// finger was taken, and the rest of its press is dropped.
//
// Queries and fixed gestures hold the client from the call until they end.
class ControlClient : public PhoneInput, public std::enable_shared_from_this<ControlClient> {
public:
    // A socket tap holds this long (microseconds) after its second contact.
    static constexpr std::uint32_t tapHoldUs = 160'000;
    static constexpr Nanoseconds pathPointSpacing = std::chrono::milliseconds(20);

    static std::shared_ptr<ControlClient> create(std::string baseURL);
    // `pathExecutor` runs the fixed gestures, each as one task that sends its points in order (the
    // process-wide user-interactive pool by default); tests hand in a manual executor.
    static std::shared_ptr<ControlClient> create(std::string baseURL, std::shared_ptr<Executor> pathExecutor);
    ~ControlClient() override;
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // A caller of its own for input that joins no delivery group (a viewer's), and, while an Acting
    // lives, the one that the calling thread's touches come from.
    static PhoneFinger::Caller newCaller();
    class Acting {
    public:
        explicit Acting(PhoneFinger::Caller caller);
        ~Acting();
        Acting(const Acting&) = delete;
        Acting& operator=(const Acting&) = delete;

    private:
        PhoneFinger::Caller previous_;
    };
    // That caller makes no more calls.
    void forgetCaller(PhoneFinger::Caller caller);

    std::string baseURL() const;
    void setBaseURL(std::string url);
    std::optional<std::string> hidSocketPath() const;
    // A path (even the one already held) gets a new writer. The previous one is released but still
    // sends what it had queued, ahead of the new writer's work (all writers of a client share one
    // queue), and closes its connection after. None leaves the current writer in place.
    void setHidSocketPath(std::optional<std::string> path);
    // Input queued on either road and not yet sent is dropped, except releases (touch releases,
    // key ups, button releases, keyboard resets): it was meant for an engine that stopped
    // answering, and must not reach its successor as taps the user made seconds ago.
    void dropQueuedInput();

    // Touch types are "contact" and "release"; x and y are in the 0..65535 touch space.
    void touch(const std::string& type, int x, int y) override;
    // Contact, 45 ms, contact, 160 ms, release. Without a usable socket this blocks the calling
    // thread for those 205 ms.
    void tap(int x, int y);
    // A release held back until `minHoldUs` have passed since `pressedAt` (monotonicNow()
    // nanoseconds). Without a usable socket this blocks the calling thread until then.
    void releaseTouch(int x, int y, std::uint32_t minHoldUs, std::uint64_t pressedAt) override;
    // A "press" is followed at once by a "release" of the same button, on the same road.
    void button(const std::string& name, const std::string& state);
    void key(bool down, std::uint16_t usage, const std::string& character, std::uint8_t mods) override;
    void instant(bool hard);
    void musicSafe(bool on);
    void keyboardReset() override;
    // Calls `done` once the input given before this call has left the client: written on the
    // input socket, or its post ended. On the writer's or the post's thread, or inline.
    void afterInputSent(std::function<void()> done);
    // Which input reached the phone: every input action is one input there, in call order, in the
    // delivery group the calling thread has joined (a fixed gesture's points too).
    const std::shared_ptr<InputDeliveryLedger>& deliveries() const { return deliveries_; }

    // The point of the last touch the phone took (answered as delivered on the input socket or to
    // its post), none before the first: where a finger an engine left down is. Any thread.
    std::optional<PhoneTouchPoint> lastTouchSent() const { return lastTouch_->get(); }

    // Fixed touch paths, one point every 20 ms.
    void appsSwitcher();
    void swipeUp();
    void controlCenter();
    void swipeDown();

    // The "foreground" object of the engine's status.
    Task<ControlForegroundAppStatus> foregroundAppStatus();
    // Launches the app with that display name (trimmed) through the engine.
    Task<ControlAppLaunchReceipt> openAppDirect(std::string name);

private:
    struct TouchPoint {
        const char* type;
        int x;
        int y;
    };
    // What one call works with, read once under the lock.
    struct Route {
        std::string baseURL;
        std::shared_ptr<HidSocketClient> writer;
    };

    ControlClient(std::string baseURL, std::shared_ptr<Executor> pathExecutor);
    Route route() const;
    // Who makes the calls on this thread (see the class comment).
    PhoneFinger::Caller currentCaller() const;
    // One touch of `caller` on `snapshot`'s road, as the finger's owner decides; with
    // fingerMutex_ held.
    void touchAs(const Route& snapshot, PhoneFinger::Caller caller, bool contact, const std::string& type, int x, int y);
    // Lifts the finger that a decision takes from its caller, as input of no group; with
    // fingerMutex_ held.
    void liftFor(const Route& snapshot, PhoneFinger::Caller caller, const PhoneFinger::Decision& decision);
    // `touch`: the point of a touch post, recorded as the last touch once the engine answers it.
    void post(const std::string& baseURL, std::string_view path, const nlohmann::ordered_json& body,
              InputPostQueue::Kind kind = InputPostQueue::Kind::other,
              std::optional<PhoneTouchPoint> touch = std::nullopt);
    // A touch on the HTTP road: the engine's route takes any type but "contact" as a release.
    void postTouch(const std::string& baseURL, const std::string& type, int x, int y);
    // The coroutines take their client as a parameter, so that it is held from the call on, not
    // only once they start.
    static Task<nlohmann::json> requestJSON(std::shared_ptr<ControlClient> self, std::string method, std::string path,
                                            std::optional<nlohmann::ordered_json> body, Nanoseconds timeout);
    static Task<ControlForegroundAppStatus> runForegroundAppStatus(std::shared_ptr<ControlClient> self);
    static Task<ControlAppLaunchReceipt> runOpenAppDirect(std::shared_ptr<ControlClient> self, std::string name);
    void fireTouchPath(std::vector<TouchPoint> points);
    static Task<> runTouchPath(std::shared_ptr<ControlClient> self, std::vector<TouchPoint> points,
                               std::uint64_t calledAt, std::uint64_t group, PhoneFinger::Caller caller);
    static ControlForegroundAppStatus decodeForegroundStatus(const nlohmann::json& object);
    static std::optional<double> number(const nlohmann::json* value);
    static std::optional<std::int64_t> integer(const nlohmann::json* value);

    const std::shared_ptr<HttpClient> http_;
    const std::shared_ptr<InputPostQueue> posts_;
    const std::shared_ptr<Executor> pathExecutor_;
    // The one queue of every writer this client makes.
    const std::shared_ptr<SerialQueue> hidQueue_;
    // Shared by every writer on that queue.
    const std::shared_ptr<InputCutoff> inputCutoff_;
    const std::shared_ptr<InputDeliveryLedger> deliveries_;
    // Shared by every writer, and set by the HTTP road's touches as they are answered.
    const std::shared_ptr<LastTouchPoint> lastTouch_;
    // Held from a touch's decision until it is queued on its road, so that the phone gets the
    // touches in the order they were decided.
    std::mutex fingerMutex_;
    PhoneFinger finger_;
    mutable std::mutex routeMutex_;
    std::string baseURL_;
    std::optional<std::string> hidSocketPath_;
    std::shared_ptr<HidSocketClient> writer_;
};

}  // namespace tessaray
