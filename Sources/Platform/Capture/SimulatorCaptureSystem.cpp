/*
 * Speaks to the phone simulator over its socket: one lasting connection brings the device list,
 * and each opened device has a connection and a shared pool of frame buffers of its own. A frame
 * travels as a message naming a pool buffer; the input's reader thread wraps that buffer without
 * copying, posts it to the session's queue and sends the index back once the last holder lets go.
 * A session starts and stops the input given to it by replaceInput(), and lends it its queue and
 * handler. Messages are sent and observers called with no lock held, apart from a session's own,
 * so pixel buffers that may send on release are dropped outside the core's lock.
 */
#include "Platform/Capture/SimulatorCaptureSystem.h"

#include "Platform/Capture/CaptureError.h"
#include "Platform/Capture/CaptureSocketChannel.h"
#include "Support/SharedMapping.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <utility>

namespace tessaray {

namespace {

using Json = CaptureSocketChannel::Json;

// Bounds on what a reply may claim. A value past its bound makes the whole reply unusable; nothing
// is clipped to fit.
constexpr std::size_t maxDevices = 64;
constexpr std::size_t maxNameBytes = 256;
constexpr int maxSide = 16384;
constexpr std::uint64_t maxBuffers = 64;
// 4 GiB for a whole pool. Kept in 64 bits, as is the arithmetic in openInput(): at most 2^32 bytes
// times 64 buffers is 2^38, which cannot overflow.
constexpr std::uint64_t maxPoolBytes = std::uint64_t{1} << 32;

// Gives nothing when the member is missing, is no string or is longer than 256 bytes; exactly 256
// passes. The length is looked at through a reference, so an oversized text is not copied first.
std::optional<std::string> boundedText(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().size() > maxNameBytes)
        return std::nullopt;
    return it->get<std::string>();
}

// Accepts a non-negative JSON integer up to and including `maximum`. A parsed -1 or 3.0 is not an
// unsigned number to the JSON library and gives nothing, so callers can cast the result to any
// type that holds `maximum`.
std::optional<std::uint64_t> whole(const Json& object, const char* key, std::uint64_t maximum) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > maximum) return std::nullopt;
    return it->get<std::uint64_t>();
}

// All or nothing: one malformed entry discards the whole list, so the caller keeps the list it
// had. An empty array is a valid answer and means that there are no devices.
std::optional<std::vector<CaptureDevice>> devicesFrom(const Json& result) {
    const auto list = result.find("devices");
    if (list == result.end() || !list->is_array() || list->size() > maxDevices) return std::nullopt;
    std::vector<CaptureDevice> devices;
    for (const auto& entry : *list) {
        if (!entry.is_object()) return std::nullopt;
        CaptureDevice device;
        auto uniqueID = boundedText(entry, "uniqueID");
        auto name = boundedText(entry, "localizedName");
        const auto types = entry.find("mediaTypes");
        if (!uniqueID || !name || types == entry.end() || !types->is_array() || types->size() > 8) return std::nullopt;
        device.uniqueID = std::move(*uniqueID);
        device.localizedName = std::move(*name);
        // A media type this program does not know is passed over and the device stays, so a device
        // can end with no media types at all.
        for (const auto& type : *types)
            if (type.is_string())
                if (const auto known = captureMediaTypeFromRaw(type.get<std::string>())) device.mediaTypes.push_back(*known);
        devices.push_back(std::move(device));
    }
    return devices;
}

}  // namespace

// The device thread's connection, reachable by the destructor so that it can end a blocked read.
struct SimulatorCaptureSystem::Watch {
    // Held by shared_ptr: the device thread reads through its own reference without lock_, while
    // the destructor shuts the same channel down through the member.
    explicit Watch(CaptureSocketChannel c) : channel(std::move(c)) {}
    CaptureSocketChannel channel;
};

// One opened device: its connection, its pool mapping and the reader thread.
class SimulatorCaptureSystem::Input final : public CaptureDeviceInput {
public:
    // What the input and its reader thread share. The reader holds a strong reference until its
    // loop ends; buffers handed out hold a weak one.
    struct Core {
        explicit Core(CaptureSocketChannel c) : channel(std::move(c)) {}
        CaptureSocketChannel channel;
        SharedMapping mapping;
        PixelBuffer::Geometry geometry;
        // The distance between two buffers in the mapping: buffer i starts at i * bufferBytes. It
        // may be more than a picture needs.
        std::size_t bufferBytes = 0;
        // At least 1, which openInput() sees to; frame() subtracts one from it to get the highest
        // index.
        std::size_t bufferCount = 0;
        // Weak, since an input may outlive the capture system; its runtime errors then reach
        // nobody.
        std::weak_ptr<CaptureObservers> observers;
        // Guards the members below it. Those above are set before the reader starts and stay as
        // they are, so the reader uses them without it.
        std::mutex lock;
        // Goes to false once, when the reader's loop ends, and never back: a device that returns
        // has to be opened again.
        bool connected = true;
        bool running = false;
        std::shared_ptr<Executor> queue;
        SampleHandler handler;
        // The last picture delivered and the screen's number for it: a frame of the same number
        // shows the same picture, so its buffer goes straight back and the picture is repeated.
        std::optional<std::uint64_t> pictureNumber;
        // Keeps one pool buffer away from the simulator until another picture replaces it, the
        // input stops or the connection ends.
        PixelBuffer picture;
    };

    // The reader runs detached and the input waits for its end: a reader whose phone went away
    // has finished long before its input goes, and a program that ends while something still
    // holds the input must not leave a finished thread unjoined.
    Input(CaptureDevice device, std::shared_ptr<Core> core) : device_(std::move(device)), core_(std::move(core)) {
        // Captures the shared parts and not `this`, because the detached thread may still be
        // running when the input is gone.
        std::thread reader([core = core_, end = end_]() mutable {
            readLoop(core);
            // The input's own reference is the one that lasts: nothing of the core goes here.
            core.reset();
            std::lock_guard guard(end->lock);
            end->finished = true;
            end->done.notify_all();
        });
        // Taken before detach(), after which the thread object no longer knows the id.
        end_->reader = reader.get_id();
        reader.detach();
    }
    ~Input() override {
        // Ends the read the reader may be blocked in; without it the wait below might never
        // finish.
        core_->channel.shutdown();
        // The last owner can let go from inside the reader's own work; it finishes on its own.
        if (std::this_thread::get_id() == end_->reader) return;
        std::unique_lock guard(end_->lock);
        // The predicate covers a reader that finished before this wait began, whose notification
        // nobody heard.
        end_->done.wait(guard, [this] { return end_->finished; });
    }

    const CaptureDevice& device() const override { return device_; }
    bool deviceIsConnected() const override {
        std::lock_guard guard(core_->lock);
        return core_->connected;
    }

    // Set before start() and cleared after stop(). Frames that find no queue or handler are given
    // back undelivered.
    void setSink(std::shared_ptr<Executor> queue, SampleHandler handler) {
        std::lock_guard guard(core_->lock);
        core_->queue = std::move(queue);
        core_->handler = std::move(handler);
    }
    void clearSink() { setSink(nullptr, nullptr); }
    bool running() const {
        std::lock_guard guard(core_->lock);
        return core_->running && core_->connected;
    }
    // Does not wait for the simulator's answer. The reader sees the reply, and a refusal clears
    // `running` there and is reported as a runtime error.
    void start(CaptureFrameDuration duration, bool onlyOnChange) {
        const Json request{{"id", 1},
                           {"op", "start"},
                           {"frameDuration", {{"value", duration.value}, {"timescale", duration.timescale}}},
                           {"onlyOnChange", onlyOnChange}};
        // Running before the request goes: its first frame may arrive before send() returns.
        {
            std::lock_guard guard(core_->lock);
            // On a connection that has already ended this leaves the input not running.
            core_->running = core_->connected;
        }
        if (!core_->channel.send(request)) {
            std::lock_guard guard(core_->lock);
            core_->running = false;
        }
    }
    // Does nothing on an input that does not run, so repeated calls send one request. Forgetting
    // the picture makes the first frame after a new start a fresh one. `held` outlives the lock
    // and the send, so the stop request leaves before any release that dropping it causes.
    void stop() {
        PixelBuffer held;
        {
            std::lock_guard guard(core_->lock);
            if (!core_->running) return;
            core_->running = false;
            held = forgetPicture(*core_);
        }
        core_->channel.send(Json{{"id", 2}, {"op", "stop"}});
    }

private:
    // Under the core's lock; the caller drops the result after it, since its release talks to
    // the simulator.
    static PixelBuffer forgetPicture(Core& core) {
        // The number and the picture go together; a number left behind would name a picture that
        // is no longer held.
        core.pictureNumber.reset();
        return std::exchange(core.picture, PixelBuffer());
    }

    // Has no id and expects no reply. Callers must not hold the core's lock while it sends.
    static void giveBack(const std::shared_ptr<Core>& core, std::uint64_t index) {
        core->channel.send(Json{{"op", "release"}, {"index", index}});
    }

    // Runs until the channel has no more messages. A message without "event" is the answer to a
    // start or stop; an event of the wrong shape is skipped and the connection goes on. The end of
    // the connection is not reported as a runtime error here: the departure of devices is
    // announced by the device thread.
    static void readLoop(std::shared_ptr<Core> core) {
        for (;;) {
            auto message = core->channel.read();
            if (!message) break;
            const auto event = message->find("event");
            if (event == message->end()) {
                // A refused start or stop: the session does not run.
                if (!message->value("ok", false)) failed(core, "the capture device refused the request");
                continue;
            }
            if (!event->is_string()) continue;
            const auto data = message->find("data");
            if (data == message->end() || !data->is_object()) continue;
            if (*event == "frame") frame(core, *data);
            else if (*event == "still") still(core, *data);
            else if (*event == "runtimeError") failed(core, data->value("message", std::string("runtime error")));
        }
        // Declared before the guard and so destroyed after it, with the lock already free when the
        // picture's release runs.
        PixelBuffer held;
        std::lock_guard guard(core->lock);
        core->connected = false;
        core->running = false;
        held = forgetPicture(*core);
    }

    // Clears `running` before telling the observers, so that one who asks the session from its
    // callback hears that it has stopped.
    static void failed(const std::shared_ptr<Core>& core, const std::string& message) {
        {
            std::lock_guard guard(core->lock);
            core->running = false;
        }
        if (const auto observers = core->observers.lock()) observers->sessionRuntimeError(message.substr(0, maxNameBytes));
    }

    // The picture delivered last, again with a new time, when `number` names it: a frame of the
    // same number shows the same picture, and so does a still screen's word. False when the
    // session does not run or holds another picture.
    static bool repeatPicture(const std::shared_ptr<Core>& core, std::optional<std::uint64_t> number,
                              std::optional<std::uint64_t> presentation) {
        // The sink is copied under the lock and used after it, so the queue's own locking never
        // nests inside the core's. With picture 7 held, a frame numbered 7 delivers the held
        // buffer again with the new time, while a frame numbered 8 returns false and takes the
        // full path in frame().
        std::shared_ptr<Executor> queue;
        SampleHandler handler;
        CaptureSample sample;
        sample.presentationTimeNs = presentation;
        {
            std::lock_guard guard(core->lock);
            // `number` is tested by itself because two empty optionals compare equal: an
            // unnumbered frame must not match an unnumbered picture.
            if (!core->running || !core->queue || !core->handler || !number || core->pictureNumber != number ||
                !core->picture)
                return false;
            queue = core->queue;
            handler = core->handler;
            // A missing time stays missing in the sample, while the buffer itself carries 0.
            sample.imageBuffer = core->picture.repeated(presentation.value_or(0));
        }
        post(std::move(queue), std::move(handler), std::move(sample));
        return true;
    }

    // The result can be ignored: this event lends no buffer, so when the picture does not match
    // there is nothing to give back.
    static void still(const std::shared_ptr<Core>& core, const Json& data) {
        repeatPicture(core, whole(data, "frameNumber", std::numeric_limits<std::uint64_t>::max()),
                      whole(data, "presentationTimeNs", std::numeric_limits<std::uint64_t>::max()));
    }

    // Every path past the index check returns the lent buffer at some time: at once for a repeat
    // or when nobody listens, otherwise through the wrapped buffer's release. A path that missed
    // it would leave the simulator one buffer short until the connection ends.
    static void frame(const std::shared_ptr<Core>& core, const Json& data) {
        // With 4 buffers, 0 to 3 are accepted.
        const auto index = whole(data, "index", core->bufferCount - 1);
        const auto presentation = whole(data, "presentationTimeNs", std::numeric_limits<std::uint64_t>::max());
        const auto number = whole(data, "frameNumber", std::numeric_limits<std::uint64_t>::max());
        if (!index) return;  // not a buffer of this pool: nothing to give back either
        if (repeatPicture(core, number, presentation)) {
            giveBack(core, *index);
            return;
        }
        std::shared_ptr<Executor> queue;
        SampleHandler handler;
        {
            std::lock_guard guard(core->lock);
            // Frames still on their way when the input stopped find it not running, leave the sink
            // empty and go back below.
            if (core->running) {
                queue = core->queue;
                handler = core->handler;
            }
        }
        if (!queue || !handler) {
            giveBack(core, *index);
            return;
        }
        // Weak, because the core holds the last picture and that picture's release would hold the
        // core: with a strong reference neither would ever go.
        std::weak_ptr<Core> weak = core;
        // With buffers of 1000 bytes, index 2 starts at byte 2000. openInput() has checked that a
        // picture fits in one buffer and that the mapping covers them all, so the last index stays
        // inside as well.
        auto* base = core->mapping.data() + *index * core->bufferBytes;
        // The release keeps the mapping alive and hands the buffer back while the connection
        // lasts; the simulator frees the whole pool when it ends.
        auto buffer = PixelBuffer::wrap(base, core->geometry, presentation.value_or(0),
                                        [weak, mapping = core->mapping, i = *index] {
                                            if (const auto owner = weak.lock()) giveBack(owner, i);
                                        });
        if (!buffer) return;  // given back already
        CaptureSample sample;
        sample.presentationTimeNs = presentation;
        sample.imageBuffer = std::move(*buffer);
        // Takes the earlier picture out from under the lock. If this was its last reference, its
        // release sends a message when the function returns.
        PixelBuffer replaced;
        {
            std::lock_guard guard(core->lock);
            replaced = std::exchange(core->picture, sample.imageBuffer);
            // A frame without a number empties this, so its picture is kept but cannot be
            // repeated.
            core->pictureNumber = number;
        }
        post(std::move(queue), std::move(handler), std::move(sample));
    }

    // The task owns copies of the handler and the sample, so clearing the sink does not take the
    // handler away from a sample already queued.
    static void post(std::shared_ptr<Executor> queue, SampleHandler handler, CaptureSample sample) {
        queue->post([handler = std::move(handler), sample = std::move(sample)] { handler(sample); });
    }

    // Kept apart from the core so that the thread can drop its core first and still have something
    // to signal through.
    struct End {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;  // under lock
        std::thread::id reader;
    };

    const CaptureDevice device_;
    const std::shared_ptr<Core> core_;
    const std::shared_ptr<End> end_ = std::make_shared<End>();
};

// Ties one input at a time to the queue and handler given at creation. Its lock is taken before
// the core's, never the other way round.
class SimulatorCaptureSystem::Session final : public CaptureSession {
public:
    Session(std::shared_ptr<Executor> queue, SampleHandler handler, bool onlyOnChange)
        : queue_(std::move(queue)), handler_(std::move(handler)), onlyOnChange_(onlyOnChange) {}
    // Others may still hold the input, so it is stopped and loses the sink here; otherwise it
    // would go on feeding this session's handler.
    ~Session() override {
        if (input_) {
            input_->stop();
            input_->clearSink();
        }
    }

    // The previous input is stopped and let go even when the new one is refused. Null, or an input
    // made by another capture system, fails the cast and returns false, leaving the session
    // without an input. The new input is not started; that takes a call to startRunning().
    bool replaceInput(std::shared_ptr<CaptureDeviceInput> input) override {
        std::lock_guard guard(lock_);
        if (input_) {
            input_->stop();
            input_->clearSink();
            input_.reset();
        }
        auto ours = std::dynamic_pointer_cast<Input>(input);
        if (!ours) return false;
        ours->setSink(queue_, handler_);
        input_ = std::move(ours);
        return true;
    }
    // Refused while there is no input. An input that already runs is not told: the duration goes
    // out with the next startRunning().
    bool setFrameDuration(CaptureFrameDuration duration) override {
        std::lock_guard guard(lock_);
        if (!input_) return false;
        duration_ = duration;
        return true;
    }
    void startRunning() override {
        std::lock_guard guard(lock_);
        if (input_) input_->start(duration_, onlyOnChange_);
    }
    void stopRunning() override {
        std::lock_guard guard(lock_);
        if (input_) input_->stop();
    }
    // Asks the input rather than keeping a flag here, so a lost connection or a refused start
    // shows at once.
    bool isRunning() const override {
        std::lock_guard guard(lock_);
        return input_ && input_->running();
    }

private:
    const std::shared_ptr<Executor> queue_;
    const SampleHandler handler_;
    const bool onlyOnChange_;
    mutable std::mutex lock_;
    std::shared_ptr<Input> input_;
    // Value 1 over timescale 30, used until a duration is set; it stays when the input is
    // replaced.
    CaptureFrameDuration duration_{1, 30};
};

// Any step that fails leaves the list empty and no watch connection, and the device thread then
// keeps trying. No lock is needed, as the thread starts last, when everything it uses is in place.
SimulatorCaptureSystem::SimulatorCaptureSystem(Options options)
    : options_(std::move(options)), observers_(std::make_shared<CaptureObservers>()) {
    if (auto channel = CaptureSocketChannel::connect(options_.socketPath, requestTimeout)) {
        if (auto result = channel->request("watch", Json::object())) {
            if (auto devices = devicesFrom(*result)) {
                devices_ = std::move(*devices);
                channel->prepareForReader();
                watch_ = std::make_shared<Watch>(std::move(*channel));
            }
        }
    }
    thread_ = std::thread([this] { watchLoop(); });
}

// The flag and the shutdown happen under one lock, so the loop either sees the flag before it
// stores a new connection or has its connection shut down here. The wake-up cuts the retry pause
// short; a connect or request in progress is waited for by join().
SimulatorCaptureSystem::~SimulatorCaptureSystem() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        if (watch_) watch_->channel.shutdown();
    }
    wake_.notify_all();
    thread_.join();
}

// Compares by unique ID: going from A, B to B, C announces A as gone and then C as arrived. A
// device whose name changed under the same ID is updated without a notification. The device thread
// is the sole caller, so the notifications of two changes cannot mix.
void SimulatorCaptureSystem::setDevices(std::vector<CaptureDevice> devices) {
    std::vector<CaptureDevice> gone, arrived;
    {
        std::lock_guard guard(lock_);
        const auto listedIn = [](const std::vector<CaptureDevice>& list, const CaptureDevice& device) {
            return std::any_of(list.begin(), list.end(), [&](const auto& d) { return d.uniqueID == device.uniqueID; });
        };
        for (const auto& device : devices_)
            if (!listedIn(devices, device)) gone.push_back(device);
        for (const auto& device : devices)
            if (!listedIn(devices_, device)) arrived.push_back(device);
        devices_ = std::move(devices);
    }
    // Sent without lock_, with the new list already in place, so an observer may call
    // externalDevices() and sees the state it is being told about.
    for (const auto& device : gone) observers_->deviceDisconnected(device);
    for (const auto& device : arrived) observers_->deviceConnected(device);
}

// Alternates between two phases: reading changes while there is a connection, and trying to get
// one after each pause. The first round uses the connection the constructor made, if any.
void SimulatorCaptureSystem::watchLoop() {
    for (;;) {
        // A reference of its own, because read() blocks without the lock.
        std::shared_ptr<Watch> watch;
        {
            std::lock_guard guard(lock_);
            if (stopping_) return;
            watch = watch_;
        }
        if (watch) {
            // Each change carries the whole list, so the order stays the simulator's.
            while (auto message = watch->channel.read()) {
                const auto data = message->find("data");
                if (!message->contains("event") || data == message->end() || !data->is_object()) continue;
                if (auto devices = devicesFrom(*data)) setDevices(std::move(*devices));
            }
            {
                std::lock_guard guard(lock_);
                // Shutting down is no departure of devices: observers hear nothing more.
                if (stopping_) return;
                watch_.reset();
            }
            // The simulator went: so did its devices.
            setDevices({});
        }
        {
            std::unique_lock guard(lock_);
            // Comes before every attempt, including the first after a lost connection. The
            // failures below go back to the top with no connection and so end up here again.
            wake_.wait_for(guard, options_.retryInterval, [this] { return stopping_; });
            if (stopping_) return;
        }
        auto channel = CaptureSocketChannel::connect(options_.socketPath, requestTimeout);
        if (!channel) continue;
        auto result = channel->request("watch", Json::object());
        if (!result) continue;
        auto devices = devicesFrom(*result);
        if (!devices) continue;
        channel->prepareForReader();
        {
            std::lock_guard guard(lock_);
            // The destructor may have run during the connect and found no connection to shut down.
            // Storing one now would leave the next read() blocked and join() waiting for it.
            if (stopping_) return;
            watch_ = std::make_shared<Watch>(std::move(*channel));
        }
        // The list was empty while there was no connection, so each device is announced as
        // connected, also one that was there before.
        setDevices(std::move(*devices));
    }
}

std::vector<CaptureDevice> SimulatorCaptureSystem::externalDevices() {
    std::lock_guard guard(lock_);
    return devices_;
}

// Opens a connection that belongs to this input alone; any failure throws and closes it again. The
// steps are to ask for the device, take the pool's descriptor, check its numbers, map it and then
// start the reader.
std::shared_ptr<CaptureDeviceInput> SimulatorCaptureSystem::openInput(const CaptureDevice& device) {
    auto channel = CaptureSocketChannel::connect(options_.socketPath, requestTimeout);
    if (!channel) throw CaptureError(CaptureError::Kind::serviceUnavailable, options_.socketPath);
    std::string error;
    const auto result = channel->request("open", {{"uniqueID", device.uniqueID}}, &error);
    if (!result) {
        // These two codes tell a device that is gone and a broken connection apart from a refusal;
        // any other text is passed on as the reason.
        if (error == "no_device") throw CaptureError(CaptureError::Kind::deviceUnavailable, device.localizedName);
        if (error == "transport") throw CaptureError(CaptureError::Kind::serviceUnavailable, options_.socketPath);
        throw CaptureError(CaptureError::Kind::openFailed, error);
    }
    UniqueFd pool = channel->takeDescriptor();
    // The bounds come before the casts further down: 16384 fits an int, and a row is limited to
    // 16384 * 16 = 262144 bytes.
    const auto width = whole(*result, "width", maxSide);
    const auto height = whole(*result, "height", maxSide);
    const auto bytesPerRow = whole(*result, "bytesPerRow", std::uint64_t{maxSide} * 16);
    const auto bufferBytes = whole(*result, "bufferBytes", maxPoolBytes);
    const auto bufferCount = whole(*result, "bufferCount", maxBuffers);
    const auto format = result->find("pixelFormat");
    if (!pool || !width || !height || !bytesPerRow || !bufferBytes || !bufferCount || *bufferCount == 0 ||
        format == result->end() || *format != "BGRA")
        throw CaptureError(CaptureError::Kind::openFailed, "bad pool");
    const PixelBuffer::Geometry geometry{static_cast<int>(*width), static_cast<int>(*height),
                                         static_cast<std::size_t>(*bytesPerRow), PixelBuffer::formatBGRA};
    // The product needs a check of its own: three buffers of 2 GiB each pass the single limit, but
    // their 6 GiB exceed the pool's.
    if (!geometry.valid() || geometry.planeBytes() > *bufferBytes || *bufferBytes * *bufferCount > maxPoolBytes)
        throw CaptureError(CaptureError::Kind::openFailed, "bad pool");
    // The mapping refuses a pool larger than its file, so a frame can never touch pages past it.
    auto mapping = SharedMapping::map(pool.get(), static_cast<std::size_t>(*bufferBytes * *bufferCount),
                                      SharedMapping::Access::readOnly);
    if (!mapping) throw CaptureError(CaptureError::Kind::openFailed, "bad pool");
    channel->prepareForReader();

    // Everything is filled in before the Input is made, since its constructor starts the reader,
    // which uses these fields without the lock.
    auto core = std::make_shared<Input::Core>(std::move(*channel));
    core->mapping = std::move(*mapping);
    core->geometry = geometry;
    core->bufferBytes = static_cast<std::size_t>(*bufferBytes);
    core->bufferCount = static_cast<std::size_t>(*bufferCount);
    core->observers = observers_;
    return std::make_shared<Input>(device, std::move(core));
}

std::unique_ptr<CaptureSession> SimulatorCaptureSystem::makeSession(std::shared_ptr<Executor> sampleQueue,
                                                                   SampleHandler handler) {
    return std::make_unique<Session>(std::move(sampleQueue), std::move(handler), options_.onlyOnChange);
}

CaptureSystem::ObserverToken SimulatorCaptureSystem::addObserver(CaptureNotifications notifications) {
    return observers_->add(std::move(notifications));
}

void SimulatorCaptureSystem::removeObserver(ObserverToken token) { observers_->remove(token); }

}  // namespace tessaray
