// Glass to glass: from the phone simulator's drawing of a frame (the stamp in its corner) to the
// mirror window's drawing of it, p50 and p95, by each frame source, at the test size (390×844,
// the simulator's default) or the full size (1170×2532), both at 30 fps. The simulator, the
// engine and the controller run as in the application, on the offscreen platform (raster
// drawing):
//   - screen capture: the simulator's capture socket on, so the capture draws and the engine's
//     frames are only acknowledged; the time is taken when the window's paint that draws the
//     capture frame has ended, whose stamp is read from the frame the view holds as it begins;
//   - engine video: no capture socket; the time is taken when the view has uploaded the engine
//     frame (inside the paint), whose stamp is read from its slot in the engine's ring.
// Each road's parts are printed beside the whole, and the goal the project holds for its p95
// (under 35 ms at the test size, under 50 ms at the full size):
//   - screen capture: the phone's copy (drawn → its event sent: the wait for the capture period
//     and the copy into a buffer, the mean from the simulator's counters), the socket (sent → on
//     the capture's sample queue, where the application's capture system hands the sample on:
//     the mean of drawn → there, less the copy) and the program (sample queue → painted, p50 and
//     p95: the capture queue, the draw timer and the whole paint);
//   - engine video: drawn → in the engine's ring (the simulator's encode, RTP over loopback, the
//     engine's decode and conversion, the publish), ring → uploaded (the notification, the
//     application's wait for its main thread, the upload).
// The simulator's frame interval is printed beside them: a frame waits up to one interval for the
// simulator's next tick, so it is the scale the figures compare with. Each road also gives the
// longest time between two pictures that reached the window (a stream that stalls shows there),
// and the engine road the simulator's own part: the mean time from the start of a picture's
// drawing to the start of its encoding, of the encoding and of the sending, its key pictures and
// the receiver's picture-loss requests. On the engine road each frame is also split where the
// simulator's sending of it ended (its newest pictures sent, read through its control socket):
// the phone's part and the program's (the engine and the application), p50 and p95 each.
//
// With "apart" the simulator runs on the machine's other cores, as a phone on its own processor.
//
//   bench_glass_to_glass [seconds per source, default 10] [test | full | WIDTHxHEIGHT, default test] [apart]

#include "BenchCores.h"
#include "BenchMachine.h"
#include "BenchSupport.h"
#include "Platform/Capture/SimulatorCaptureSystem.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/FakeBeeper.h"
#include "Platform/Desktop/FakeSleepWakeSource.h"
#include "Platform/Desktop/FakeWorkspace.h"
#include "Support/Clock.h"
#include "Support/Environment.h"
#include "TessarayApp/App/AppDelegate.h"
#include "TessarayApp/App/LiveVideoSources.h"
#include "TessarayApp/App/QtMainExecutor.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/FreePort.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include "PhoneModel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QThread>

#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace tessaray;
using bench::number;
using bench::say;

namespace {

struct PhoneSize {
    int width = 390;
    int height = 844;
};
constexpr int phoneFps = 30;

// "test", "full" or WIDTHxHEIGHT; none for anything else.
std::optional<PhoneSize> phoneSizeNamed(std::string_view name) {
    if (name == "test") return PhoneSize{};
    if (name == "full") return PhoneSize{1170, 2532};
    const auto cross = name.find('x');
    if (cross == std::string_view::npos) return std::nullopt;
    PhoneSize size;
    const auto [w, we] = std::from_chars(name.data(), name.data() + cross, size.width);
    const auto [h, he] = std::from_chars(name.data() + cross + 1, name.data() + name.size(), size.height);
    if (we != std::errc() || he != std::errc() || w != name.data() + cross || h != name.data() + name.size() ||
        size.width < 64 || size.height < 64 || size.width > 4096 || size.height > 4096)
        return std::nullopt;
    return size;
}
constexpr std::size_t ringHeaderBytes = 4096;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

std::optional<phonesim::FrameStamp> stampOf(const std::byte* bgra, int width, int height, std::size_t stride) {
    return phonesim::PhoneModel::readFrameStamp(reinterpret_cast<const std::uint8_t*>(bgra), width, height,
                                                static_cast<int>(stride));
}

// When each capture sample reached the capture's sample queue, by its presentation time (the
// moment the phone drew it, unique per drawing).
class ArrivalLog {
public:
    void note(std::uint64_t presentationNs, std::uint64_t arrivedNs) {
        std::lock_guard guard(lock_);
        arrivals_.try_emplace(presentationNs, arrivedNs);
    }
    std::optional<std::uint64_t> arrival(std::uint64_t presentationNs) const {
        std::lock_guard guard(lock_);
        const auto found = arrivals_.find(presentationNs);
        if (found == arrivals_.end()) return std::nullopt;
        return found->second;
    }

private:
    mutable std::mutex lock_;
    std::unordered_map<std::uint64_t, std::uint64_t> arrivals_;
};

// The simulator's capture system as the application gets it, its samples' arrival noted first.
class TimedCaptureSystem final : public CaptureSystem {
public:
    TimedCaptureSystem(std::shared_ptr<CaptureSystem> inner, std::shared_ptr<ArrivalLog> arrivals)
        : inner_(std::move(inner)), arrivals_(std::move(arrivals)) {}
    std::vector<CaptureDevice> externalDevices() override { return inner_->externalDevices(); }
    std::shared_ptr<CaptureDeviceInput> openInput(const CaptureDevice& device) override { return inner_->openInput(device); }
    std::unique_ptr<CaptureSession> makeSession(std::shared_ptr<Executor> sampleQueue, SampleHandler handler) override {
        return inner_->makeSession(std::move(sampleQueue), [arrivals = arrivals_, handler = std::move(handler)](const CaptureSample& sample) {
            if (sample.presentationTimeNs) arrivals->note(*sample.presentationTimeNs, monotonicNow());
            handler(sample);
        });
    }
    ObserverToken addObserver(CaptureNotifications notifications) override { return inner_->addObserver(std::move(notifications)); }
    void removeObserver(ObserverToken token) override { inner_->removeObserver(token); }
    CameraAuthorization& cameraAuthorization() override { return inner_->cameraAuthorization(); }

private:
    std::shared_ptr<CaptureSystem> inner_;
    std::shared_ptr<ArrivalLog> arrivals_;
};

// Glass-to-glass samples in nanoseconds, one per frame number, the first draw of each, split at
// the moment the frame reached the road's middle (the capture's copy, the engine's ring).
struct Samples {
    std::vector<std::uint64_t> nanoseconds;
    std::vector<std::uint64_t> firstPart;
    std::vector<std::uint64_t> secondPart;
    std::uint64_t lastFrame = 0;
    std::uint64_t lastDrawnNs = 0;
    std::uint64_t longestGapNs = 0;
    // Each frame measured: its frame number and when it reached the window.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> shownByFrame;
    // An engine run's pictures as the simulator sent them: frame number → the end of its sending.
    std::unordered_map<std::uint64_t, std::uint64_t> sentByFrame;
    // The simulator's video counters at the end of an engine run.
    nlohmann::json video;
    // The capture's counters before and after a capture run's span.
    nlohmann::json captureBefore;
    nlohmann::json captureAfter;
    void note(const phonesim::FrameStamp& stamp, std::uint64_t middleNs, std::uint64_t drawnNs) {
        if (stamp.frameNumber == lastFrame || stamp.stampNs == 0 || drawnNs < stamp.stampNs) return;
        lastFrame = stamp.frameNumber;
        if (lastDrawnNs != 0) longestGapNs = std::max(longestGapNs, drawnNs - lastDrawnNs);
        lastDrawnNs = drawnNs;
        shownByFrame.emplace_back(stamp.frameNumber, drawnNs);
        nanoseconds.push_back(drawnNs - stamp.stampNs);
        if (middleNs >= stamp.stampNs && middleNs <= drawnNs) {
            firstPart.push_back(middleNs - stamp.stampNs);
            secondPart.push_back(drawnNs - middleNs);
        }
    }
};

// Times each paint of the view's surface that draws a capture frame not drawn before, when the
// paint has ended: the filter has the surface handle the paint itself and takes the time after.
class CapturePaintWatch final : public QObject {
public:
    CapturePaintWatch(FrameView& view, Samples& samples, const ArrivalLog& arrivals)
        : view_(view), samples_(samples), arrivals_(arrivals) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        // The frame the paint draws: the view's newest when the paint begins.
        const auto frame = view_.lastPixelBuffer();
        // QObject's event() is public; the surface's own handler runs, as it would after the filter.
        watched->event(event);
        const std::uint64_t now = monotonicNow();
        if (frame) {
            const auto arrived = arrivals_.arrival(frame->presentationTimeNs());
            const auto stamp = stampOf(frame->data(), frame->width(), frame->height(), frame->bytesPerRow());
            if (stamp && arrived) samples_.note(*stamp, *arrived, now);
        }
        return true;
    }

private:
    FrameView& view_;
    Samples& samples_;
    const ArrivalLog& arrivals_;
};

// The engine's ring file, mapped read-only, to read the stamps of its slots.
class RingView {
public:
    explicit RingView(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && static_cast<std::size_t>(info.st_size) > ringHeaderBytes) {
            size_ = static_cast<std::size_t>(info.st_size);
            void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
            if (mapped != MAP_FAILED) base_ = static_cast<const std::byte*>(mapped);
        }
        ::close(fd);
        if (!base_) return;
        const auto little = [this](std::size_t at, int bytes) {
            std::uint32_t value = 0;
            for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(base_[at + i]);
            return value;
        };
        slotCount_ = static_cast<int>(little(4, 4));
        stride_ = little(8, 4);
        slotBytes_ = little(12, 4);
        width_ = static_cast<int>(little(16, 2));
        height_ = static_cast<int>(little(18, 2));
        if (ringHeaderBytes + static_cast<std::size_t>(slotCount_) * slotBytes_ > size_) slotCount_ = 0;
    }
    ~RingView() {
        if (base_) ::munmap(const_cast<std::byte*>(base_), size_);
    }
    bool valid() const { return slotCount_ > 0; }

    // The stamp of the frame produced at `producedNs`: the newest one drawn before it. A newer
    // frame may sit in another slot already, but it was drawn after the production of this one.
    std::optional<phonesim::FrameStamp> stampProducedAt(std::uint64_t producedNs) const {
        std::optional<phonesim::FrameStamp> best;
        for (int slot = 0; slot < slotCount_; ++slot) {
            const auto stamp = stampOf(base_ + ringHeaderBytes + static_cast<std::size_t>(slot) * slotBytes_, width_, height_, stride_);
            if (stamp && stamp->stampNs <= producedNs && (!best || stamp->stampNs > best->stampNs)) best = stamp;
        }
        return best;
    }

private:
    const std::byte* base_ = nullptr;
    std::size_t size_ = 0;
    int slotCount_ = 0;
    std::size_t stride_ = 0;
    std::size_t slotBytes_ = 0;
    int width_ = 0;
    int height_ = 0;
};

// One run of the application's road for the phone; the samples of `seconds` of frames.
std::optional<Samples> measure(bool withCapture, int seconds, PhoneSize phone,
                               const std::shared_ptr<QtMainExecutor>& mainExecutor,
                               const std::optional<cpu_set_t>& simulatorCores) {
    testing::TempDir folder;
    const std::string captureSocket = folder.file("capture");
    std::vector<std::string> arguments{"--width", std::to_string(phone.width), "--height", std::to_string(phone.height),
                                       "--fps", std::to_string(phoneFps)};
    if (withCapture) arguments.insert(arguments.end(), {"--capture-socket", captureSocket});
    testing::SimulatorProcess simulator(arguments);
    if (simulatorCores) bench::moveToCores(simulator.pid(), *simulatorCores);
    Environment::set("USBMUXD_SOCKET_ADDRESS", simulator.usbmuxSocketAddress());
    Environment::set("TESSARAY_ENGINE", testing::tessarayEnginePath());
    Environment::set("TESSARAY_RSD_PATH", folder.file("rsd.json"));
    Environment::set("TESSARAY_HID_SOCK", folder.file("hid.sock"));
    Environment::set("TESSARAY_VIDEO_SOCK", folder.file("video.sock"));
    Environment::set("TESSARAY_VIDEO_SHM", folder.file("video.shm"));

    FakeWorkspace workspace;
    FakeSleepWakeSource sleepWake;
    FakeBeeper beeper;
    const auto bootQueue = std::make_shared<SerialQueue>("bench.boot");
    const auto sources = LiveVideoSources::make();
    AppDelegate::Dependencies dependencies;
    dependencies.workspace = &workspace;
    dependencies.sleepWake = &sleepWake;
    dependencies.beeper = &beeper;
    dependencies.mainExecutor = mainExecutor;
    dependencies.bootExecutor = bootQueue;
    dependencies.video = sources;
    const auto arrivals = std::make_shared<ArrivalLog>();
    if (withCapture)
        dependencies.captureSystem = std::make_shared<TimedCaptureSystem>(
            std::make_shared<SimulatorCaptureSystem>(SimulatorCaptureSystem::Options{captureSocket}), arrivals);
    AppArgs args;
    args.udid = std::string(testing::SimulatorProcess::udid);
    args.httpPort = testing::freeLoopbackPortPair();
    auto app = AppDelegate::create(args, std::move(dependencies));
    app->applicationDidFinishLaunching();

    std::optional<Samples> result;
    Samples samples;
    if (waitUntil([&] { return app->didRevealMirror() && sources->reader(); }, std::chrono::seconds(40))) {
        FrameView& view = *app->mirrorView();
        // The renderer's surface is the view's first child: it paints the picture.
        QWidget* surface = view.findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        CapturePaintWatch watch(view, samples, *arrivals);
        std::optional<RingView> ring;
        if (withCapture) {
            surface->installEventFilter(&watch);
        } else {
            ring.emplace(folder.file("video.shm"));
            // Inside the paint, right after the upload and before the slot goes back to the engine.
            view.setOnDisplayed([&samples, &ring, reader = sources->reader()](std::uint32_t seq, std::uint64_t producedNs) {
                const std::uint64_t now = monotonicNow();
                if (ring->valid()) {
                    if (const auto stamp = ring->stampProducedAt(producedNs)) samples.note(*stamp, producedNs, now);
                }
                reader->acknowledge(seq, producedNs);
            });
        }
        const auto captureCounters = [&] { return simulator.control({{"op", "captureState"}})["capture"]["counters"]; };
        if (withCapture) samples.captureBefore = captureCounters();
        // The simulator keeps its newest 64 pictures sent: read often enough to miss none.
        std::atomic<bool> spanEnded{false};
        std::thread sentReader;
        if (!withCapture) {
            sentReader = std::thread([&] {
                while (!spanEnded.load()) {
                    const auto recent = simulator.control({{"op", "state"}})["state"]["video"]["recentSent"];
                    // Only this thread touches sentByFrame until it is joined.
                    for (const auto& entry : recent)
                        samples.sentByFrame[entry[0].get<std::uint64_t>()] = entry[2].get<std::uint64_t>();
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                }
            });
        }
        waitUntil([] { return false; }, std::chrono::seconds(seconds));
        spanEnded = true;
        if (sentReader.joinable()) sentReader.join();
        if (withCapture) samples.captureAfter = captureCounters();
        surface->removeEventFilter(&watch);
        // The callback above refers to this run's locals; the reader is stopped next anyway.
        view.setOnDisplayed({});
        if (!withCapture) samples.video = simulator.control({{"op", "state"}})["state"]["video"];
        result = samples;
    }
    app->applicationWillTerminate();
    bootQueue->shutdown();
    app.reset();
    return result;
}

std::string percentiles(const std::vector<std::uint64_t>& nanoseconds) {
    if (nanoseconds.empty()) return "none";
    return "p50 " + number(bench::percentileUs(nanoseconds, 0.50) / 1000.0) + " ms, p95 " +
           number(bench::percentileUs(nanoseconds, 0.95) / 1000.0) + " ms";
}

double averageMs(const std::vector<std::uint64_t>& nanoseconds) {
    if (nanoseconds.empty()) return 0;
    double sum = 0;
    for (const std::uint64_t value : nanoseconds) sum += static_cast<double>(value);
    return sum / static_cast<double>(nanoseconds.size()) / 1e6;
}

// The goal the project holds for a road's p95 at this phone size; none for other sizes.
std::string goalText(PhoneSize phone) {
    const auto full = phoneSizeNamed("full");
    const PhoneSize test;
    if (phone.width == full->width && phone.height == full->height) return " (goal p95 < 50 ms at the full size)";
    if (phone.width == test.width && phone.height == test.height) return " (goal p95 < 35 ms at the test size)";
    return " (the goals are for the test and full sizes)";
}

// The capture road's three parts: the phone's copy (the mean of the simulator's counters over the
// span), the socket (the mean of drawn to the sample queue, less the copy) and the program.
std::string captureParts(const Samples& samples) {
    const auto delta = [&](const char* key) {
        const auto value = [&](const nlohmann::json& counters) {
            return counters.is_object() ? counters.value(key, std::uint64_t{0}) : std::uint64_t{0};
        };
        const std::uint64_t before = value(samples.captureBefore);
        const std::uint64_t after = value(samples.captureAfter);
        return after > before ? after - before : 0;
    };
    const std::uint64_t sent = delta("framesSent");
    if (sent == 0) return "the phone's counters saw no frame sent";
    const double copy = static_cast<double>(delta("drawnToSentNs")) / static_cast<double>(sent) / 1e6;
    return "the phone's copy (drawn to sent) mean " + number(copy) + " ms over " + std::to_string(sent) +
           " frames sent; the socket (sent to the capture's sample queue) mean " +
           number(std::max(0.0, averageMs(samples.firstPart) - copy)) + " ms (drawn to the sample queue " +
           percentiles(samples.firstPart) + "); the program (sample queue to painted) " + percentiles(samples.secondPart);
}

void report(const char* source, const std::string& parts, const std::string& goal, const std::optional<Samples>& samples) {
    if (!samples || samples->nanoseconds.size() < 2) {
        say(std::string("glass to glass, ") + source + ": no frames measured");
        return;
    }
    say(std::string("glass to glass, ") + source + ": " + percentiles(samples->nanoseconds) + " over " +
        std::to_string(samples->nanoseconds.size()) + " frames" + goal + "; " + parts +
        "; longest gap between pictures " + number(static_cast<double>(samples->longestGapNs) / 1e6) + " ms");
    const nlohmann::json& video = samples->video;
    if (!video.is_object()) return;
    const auto count = [&](const char* key) { return video.value(key, std::uint64_t{0}); };
    const double timed = static_cast<double>(std::max<std::uint64_t>(1, count("picturesTimed")));
    const auto meanMs = [&](const char* key) { return number(static_cast<double>(count(key)) / timed / 1e6); };
    say(std::string("  the simulator's part, mean per picture sent: drawing and the wait for the encoder ") +
        meanMs("drawnToEncodeNs") + " ms, encoding " + meanMs("encodeNs") + " ms, sending " + meanMs("sendNs") +
        " ms; " + std::to_string(count("framesEncoded")) + " pictures encoded, " + std::to_string(count("framesSkipped")) +
        " frames skipped while the encoder was busy, " + std::to_string(count("keyFrames")) + " key pictures, " +
        std::to_string(count("pictureLossRequests")) + " picture-loss requests, " + std::to_string(count("sendErrors")) +
        " datagrams the socket refused");
}

// The engine road per frame: the phone's part (drawn to the end of its sending) and the
// program's (the end of the sending to the upload in the window), for the frames whose sending
// the simulator noted.
std::string engineParts(const Samples& samples) {
    std::vector<std::uint64_t> phonePart;
    std::vector<std::uint64_t> programPart;
    for (std::size_t i = 0; i < samples.shownByFrame.size(); ++i) {
        const auto [frame, shownNs] = samples.shownByFrame[i];
        const auto sent = samples.sentByFrame.find(frame);
        if (sent == samples.sentByFrame.end() || sent->second > shownNs) continue;
        const std::uint64_t drawnNs = shownNs - samples.nanoseconds[i];
        if (sent->second < drawnNs) continue;
        phonePart.push_back(sent->second - drawnNs);
        programPart.push_back(shownNs - sent->second);
    }
    return "drawn to the engine's ring " + percentiles(samples.firstPart) + "; ring to uploaded " +
           percentiles(samples.secondPart) + "; per frame over " + std::to_string(programPart.size()) +
           " frames: the phone (drawn to sent) " + percentiles(phonePart) + ", the program (sent to uploaded) " +
           percentiles(programPart);
}

}  // namespace

int main(int argc, char** argv) {
    tessaray::bench::sayMachine();
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const auto phone = phoneSizeNamed(argc > 2 ? argv[2] : "test");
    if (!phone) {
        say("glass to glass: the phone size is test, full or WIDTHxHEIGHT");
        return 2;
    }
    std::optional<cpu_set_t> simulatorCores;
    if (argc > 3) {
        if (std::string_view(argv[3]) != "apart") {
            say("glass to glass: the third argument is apart or nothing");
            return 2;
        }
        simulatorCores = bench::coresOutsideOurs();
        if (!simulatorCores) {
            say("glass to glass: this process may run on every core, so the simulator has none apart");
            return 2;
        }
    }
    if (testing::tessarayEnginePath().empty() || testing::phoneSimulatorPath().empty()) {
        say("glass to glass: this build has no engine or simulator");
        return 0;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const auto mainExecutor = std::make_shared<QtMainExecutor>();
    MainExecutor::install(mainExecutor);
    UserDefaults::setStandard(UserDefaults::inMemory());

    say("glass to glass at " + std::to_string(phone->width) + "x" + std::to_string(phone->height) + ", " +
        std::to_string(phoneFps) + " fps: the simulator's frame interval is " + number(1000.0 / phoneFps) + " ms" +
        (simulatorCores ? "; the simulator on cores " + bench::coreList(*simulatorCores) : std::string()));
    const std::string goal = goalText(*phone);
    const auto capture = measure(true, seconds, *phone, mainExecutor, simulatorCores);
    report("screen capture", capture ? captureParts(*capture) : std::string(), goal, capture);
    const auto engine = measure(false, seconds, *phone, mainExecutor, simulatorCores);
    report("engine video", engine ? engineParts(*engine) : std::string(), goal, engine);

    UserDefaults::setStandard(nullptr);
    mainExecutor->shutdown();
    return 0;
}
