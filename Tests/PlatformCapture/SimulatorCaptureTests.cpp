#include "DezuzOro/DeviceScreenCapture.h"
#include "Platform/Capture/CaptureError.h"
#include "Platform/Capture/SimulatorCaptureSystem.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include "PhoneModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds run both sides many times slower (a loaded machine under TSan delivered a
// third of the pictures drawn): there the check is that frames flow.
constexpr double mostFrameStep = 10;
#else
// The mean step of the frame numbers of a phone drawing slower than asked: each of its pictures
// goes out but for a few replaced while the machine was busy.
constexpr double mostFrameStep = 1.6;
#endif

// Waits for `predicate` for up to `limit`, polling.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::uint64_t frameNumberOf(const PixelBuffer& buffer) {
    const auto stamp = phonesim::PhoneModel::readFrameStamp(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                                            buffer.width(), buffer.height(),
                                                            static_cast<int>(buffer.bytesPerRow()));
    return stamp ? stamp->frameNumber : 0;
}

// What a session delivered, gathered on its queue.
struct Collected {
    std::mutex lock;
    std::vector<CaptureSample> samples;
    std::vector<std::string> notifications;
    bool keep = false;  // hold every buffer instead of releasing it at once

    CaptureSystem::SampleHandler handler() {
        return [this](const CaptureSample& sample) {
            std::lock_guard guard(lock);
            // The frame number is read while the buffer is ours.
            numbers.push_back(sample.imageBuffer ? frameNumberOf(sample.imageBuffer) : 0);
            samples.push_back(keep ? sample : CaptureSample{PixelBuffer(), sample.presentationTimeNs});
        };
    }
    CaptureNotifications observer() {
        CaptureNotifications n;
        n.deviceConnected = [this](const CaptureDevice& d) { note("connected " + d.localizedName); };
        n.deviceDisconnected = [this](const CaptureDevice& d) { note("disconnected " + d.localizedName); };
        n.sessionRuntimeError = [this](const std::string& m) { note("error " + m); };
        return n;
    }
    void note(std::string text) {
        std::lock_guard guard(lock);
        notifications.push_back(std::move(text));
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return samples.size();
    }
    std::vector<std::string> seen() {
        std::lock_guard guard(lock);
        return notifications;
    }
    std::vector<std::uint64_t> numbers;
};

struct SimulatorCaptureFixture : ::testing::Test {
    testing::TempDir folder;
    std::string socket = folder.file("capture");
    std::unique_ptr<testing::SimulatorProcess> simulator;
    // Outlives the queue and the systems and sessions of the test body, which call into it.
    Collected collected;
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("capture-test.samples");

    void startSimulator(std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"--capture-socket", socket};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        simulator = std::make_unique<testing::SimulatorProcess>(arguments);
    }
    std::unique_ptr<SimulatorCaptureSystem> makeSystem(bool onlyOnChange = false) {
        return std::make_unique<SimulatorCaptureSystem>(SimulatorCaptureSystem::Options{socket, onlyOnChange, 50ms});
    }
    nlohmann::json captureState() { return simulator->control({{"op", "captureState"}})["capture"]; }
    // The first device once the client has heard of it: its list is empty until the simulator's
    // first device event reaches the device thread.
    static CaptureDevice firstDevice(SimulatorCaptureSystem& system) {
        EXPECT_TRUE(eventually([&] { return !system.externalDevices().empty(); }));
        const auto devices = system.externalDevices();
        if (devices.empty()) throw std::runtime_error("the simulator's device never arrived");
        return devices.front();
    }
};

// A frame goes out when the phone draws one, never faster than the session asked: a phone drawing
// 30 times a second under a capture asking 60 gives 30, one drawing 60 under a capture asking 20
// gives 20, each the newest picture.
TEST_F(SimulatorCaptureFixture, SimulatorFramesFollowThePhonesDrawingWithinTheRequestedRateAndGoBackToThePool) {
    struct Case {
        int screenFps;
        int requestedFps;
    };
    for (const Case c : {Case{30, 60}, Case{60, 20}}) {
        SCOPED_TRACE(std::to_string(c.screenFps) + " drawn, " + std::to_string(c.requestedFps) + " asked");
        startSimulator({"--fps", std::to_string(c.screenFps)});
        auto system = makeSystem();
        // A simulator still starting up answers late; the device thread then finds it a little later.
        ASSERT_TRUE(eventually([&] { return !system->externalDevices().empty(); }));
        const auto devices = system->externalDevices();
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].uniqueID, testing::SimulatorProcess::udid);
        EXPECT_EQ(devices[0].localizedName, "Tessaray Simulator");
        EXPECT_TRUE(devices[0].hasMediaType(CaptureMediaType::muxed));

        auto session = system->makeSession(queue, collected.handler());
        auto input = system->openInput(devices[0]);
        ASSERT_TRUE(session->replaceInput(input));
        ASSERT_TRUE(session->setFrameDuration({1, c.requestedFps}));
        session->startRunning();
        EXPECT_TRUE(session->isRunning());
        // Frames until a count that a working phone reaches in a second or so.
        constexpr std::size_t enough = 15;
        ASSERT_TRUE(eventually([&] { return collected.count() >= enough; }, 30s)) << collected.count() << " frames";
        session->stopRunning();

        {
            // Held only for the reading: a frame still on its way to the handler waits for this
            // lock, and its buffer with it.
            std::lock_guard guard(collected.lock);
            ASSERT_FALSE(collected.numbers.empty());
            std::uint64_t previous = 0;
            for (const auto number : collected.numbers) {
                EXPECT_GT(number, 0u) << "every frame carries a readable frame number";
                EXPECT_GT(number, previous) << "each frame is a picture the phone drew anew";
                previous = number;
            }
            const auto now = monotonicNow();
            const auto& last = collected.samples.back();
            ASSERT_TRUE(last.presentationTimeNs);
            EXPECT_LT(now - *last.presentationTimeNs, 10'000'000'000u);
            // Judged on the phone's own drawing times and frame numbers, which a busy machine
            // spaces wider but never closer. Never faster than asked: a phone drawing faster than
            // the session asked has its frames a frame duration apart on average, less one
            // drawing's lateness over the whole run.
            const auto& first = collected.samples.front();
            ASSERT_TRUE(first.presentationTimeNs);
            const std::size_t gaps = collected.samples.size() - 1;
            const double meanGapMs = static_cast<double>(*last.presentationTimeNs - *first.presentationTimeNs) / 1e6 / gaps;
            const double askedMs = 1000.0 / c.requestedFps;
            if (c.screenFps > c.requestedFps) EXPECT_GE(meanGapMs, 0.6 * askedMs) << "faster than asked";
            // As many as the phone drew: a phone drawing slower than asked has each of its
            // pictures go out, so the frame numbers follow one another.
            const double meanStep = static_cast<double>(collected.numbers.back() - collected.numbers.front()) / gaps;
            if (c.screenFps <= c.requestedFps) EXPECT_LE(meanStep, mostFrameStep) << "pictures the phone drew went missing";
        }
        // Every buffer went back: the samples released theirs at once.
        EXPECT_TRUE(eventually([&] { return captureState()["buffersHeld"] == 0; }));
        EXPECT_EQ(captureState()["counters"]["framesDropped"], 0);
        session.reset();
        input.reset();
        system.reset();
        simulator.reset();
        std::lock_guard guard(collected.lock);
        collected.samples.clear();
        collected.numbers.clear();
    }
}

// A still phone (no stamp drawn) refreshes its screen under the number it already has: the client
// hands out the memory it already has for such a frame, so a repeat costs a comparison of nothing
// and holds no buffer of the pool. A frame drawn anew is a buffer of its own, though its pixels
// are the same.
TEST_F(SimulatorCaptureFixture, SimulatorRepeatsOfAPictureShareItsPixels) {
    startSimulator({"--fps", "30", "--frame-stamp", "off", "--clock", "09:41"});
    auto system = makeSystem();
    collected.keep = true;
    auto session = system->makeSession(queue, collected.handler());
    ASSERT_TRUE(session->replaceInput(system->openInput(firstDevice(*system))));
    session->setFrameDuration({1, 60});
    session->startRunning();
    ASSERT_TRUE(eventually([&] { return collected.count() >= 10; }));
    simulator->control({{"op", "render"}, {"path", folder.file("drawn.png")}});
    const auto drawnAnew = collected.count();
    ASSERT_TRUE(eventually([&] { return collected.count() >= drawnAnew + 10; }));
    session->stopRunning();
    std::lock_guard guard(collected.lock);
    std::set<const std::byte*> memories;
    for (std::size_t i = 1; i < collected.samples.size(); ++i) {
        const auto& sample = collected.samples[i];
        memories.insert(sample.imageBuffer.data());
        // A repeat has the time of its own refresh.
        ASSERT_TRUE(sample.presentationTimeNs);
        EXPECT_EQ(sample.imageBuffer.presentationTimeNs(), *sample.presentationTimeNs);
        EXPECT_GT(*sample.presentationTimeNs, *collected.samples[i - 1].presentationTimeNs);
    }
    // The first picture and the one drawn for the render (the clock may have drawn one more).
    EXPECT_GE(memories.size(), 2u);
    EXPECT_LE(memories.size(), 4u);
    EXPECT_TRUE(collected.samples[1].imageBuffer.sharesPixels(collected.samples[0].imageBuffer));
    EXPECT_FALSE(collected.samples.back().imageBuffer.sharesPixels(collected.samples[0].imageBuffer));
    EXPECT_LE(captureState()["buffersHeld"].get<std::size_t>(), memories.size() + 1);
}

TEST_F(SimulatorCaptureFixture, SimulatorDropsAndCountsFramesWhileThePoolIsEmpty) {
    // A screen that changes with every capture frame: each one needs a buffer of its own.
    startSimulator({"--fps", "120"});
    auto system = makeSystem();
    collected.keep = true;
    auto session = system->makeSession(queue, collected.handler());
    ASSERT_TRUE(session->replaceInput(system->openInput(firstDevice(*system))));
    session->setFrameDuration({1, 60});
    session->startRunning();
    ASSERT_TRUE(eventually([&] { return captureState()["counters"]["framesDropped"] > 5; }));
    // The client holds every buffer: each distinct memory it holds is one the simulator sent.
    EXPECT_EQ(captureState()["buffersHeld"], 16);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard guard(collected.lock);
        std::set<const std::byte*> held;
        for (const auto& sample : collected.samples) held.insert(sample.imageBuffer.data());
        return held.size() == 16;
    }));
    {
        std::lock_guard guard(collected.lock);
        collected.keep = false;
        collected.samples.clear();  // releases them all
    }
    const auto before = collected.count();
    EXPECT_TRUE(eventually([&] { return collected.count() > before + 10; })) << "frames flow again";
}

TEST_F(SimulatorCaptureFixture, SimulatorOnlyOnChangeSendsEachScreenFrameOnce) {
    startSimulator();
    auto system = makeSystem(true);
    auto session = system->makeSession(queue, collected.handler());
    ASSERT_TRUE(session->replaceInput(system->openInput(firstDevice(*system))));
    session->setFrameDuration({1, 120});
    session->startRunning();
    ASSERT_TRUE(eventually([&] { return collected.count() >= 6; }, 30s)) << collected.count() << " frames";
    session->stopRunning();
    // Each frame number once, in order: a frame sent again would repeat its number.
    std::lock_guard guard(collected.lock);
    for (std::size_t i = 1; i < collected.numbers.size(); ++i) EXPECT_GT(collected.numbers[i], collected.numbers[i - 1]);
}

// Asking for changes only, a still phone sends its picture once, then only its word that it still
// shows it, delivered as a repeat of the picture; a picture drawn anew follows at once.
TEST_F(SimulatorCaptureFixture, SimulatorOnlyOnChangeTellsAStillScreenWithoutSendingIt) {
    startSimulator({"--fps", "30", "--frame-stamp", "off", "--clock", "09:41"});
    auto system = makeSystem(true);
    collected.keep = true;
    auto session = system->makeSession(queue, collected.handler());
    ASSERT_TRUE(session->replaceInput(system->openInput(firstDevice(*system))));
    session->setFrameDuration({1, 120});
    session->startRunning();
    ASSERT_TRUE(eventually([&] { return captureState()["counters"]["stills"] >= 3; }));
    simulator->control({{"op", "render"}, {"path", folder.file("drawn.png")}});
    const auto before = collected.count();
    ASSERT_TRUE(eventually([&] { return collected.count() >= before + 2; }));
    session->stopRunning();

    // Each frame sent is a picture of its own; everything else (the stills) repeats the one before.
    const nlohmann::json counters = captureState()["counters"];
    std::lock_guard guard(collected.lock);
    std::size_t pictures = 1;
    for (std::size_t i = 1; i < collected.samples.size(); ++i) {
        const auto& sample = collected.samples[i];
        if (!sample.imageBuffer.sharesPixels(collected.samples[i - 1].imageBuffer)) ++pictures;
        ASSERT_TRUE(sample.presentationTimeNs);
        EXPECT_EQ(sample.imageBuffer.presentationTimeNs(), *sample.presentationTimeNs);
    }
    EXPECT_GE(pictures, 2u) << "the picture drawn anew";
    EXPECT_LE(pictures, counters["framesSent"].get<std::size_t>());
    EXPECT_LE(pictures, 3u) << "the first, the one drawn for the render, perhaps a turn of the clock";
    EXPECT_GE(collected.samples.size(), pictures + 3) << "the stills";
    // A still is no buffer: the client holds the pictures, nothing more.
    EXPECT_LE(captureState()["buffersHeld"].get<std::size_t>(), pictures);
}

TEST_F(SimulatorCaptureFixture, SimulatorDevicesComeAndGoInDiscoveryOrder) {
    startSimulator({"--capture-devices", ""});
    auto system = makeSystem();
    system->addObserver(collected.observer());
    EXPECT_TRUE(system->externalDevices().empty());

    // A device that appears late, a camera listed first, and a second phone.
    simulator->control({{"op", "captureDevices"}, {"spec", "video,muxed,muxed"}});
    ASSERT_TRUE(eventually([&] { return system->externalDevices().size() == 3; }));
    const auto devices = system->externalDevices();
    EXPECT_EQ(devices[0].localizedName, "Simulator Camera");
    EXPECT_FALSE(devices[0].hasMediaType(CaptureMediaType::muxed));
    EXPECT_EQ(devices[1].localizedName, "Tessaray Simulator");
    EXPECT_EQ(devices[2].localizedName, "Tessaray Simulator 2");
    EXPECT_THAT(collected.seen(), ElementsAre("connected Simulator Camera", "connected Tessaray Simulator",
                                              "connected Tessaray Simulator 2"));

    // Pulling the phone ends its session.
    auto session = system->makeSession(queue, collected.handler());
    auto input = system->openInput(devices[1]);
    session->replaceInput(input);
    session->startRunning();
    ASSERT_TRUE(eventually([&] { return collected.count() > 0; }));
    simulator->control({{"op", "captureDevices"}, {"spec", "video"}});
    ASSERT_TRUE(eventually([&] { return !input->deviceIsConnected(); }));
    EXPECT_FALSE(session->isRunning());
    EXPECT_TRUE(eventually([&] { return collected.seen().size() == 5; }));
    EXPECT_THAT(collected.seen(), ElementsAre("connected Simulator Camera", "connected Tessaray Simulator",
                                              "connected Tessaray Simulator 2", "disconnected Tessaray Simulator",
                                              "disconnected Tessaray Simulator 2"));

    // The simulator going away takes its devices with it.
    simulator->kill();
    EXPECT_TRUE(eventually([&] { return system->externalDevices().empty(); }));
    EXPECT_THROW(system->openInput(devices[0]), CaptureError);
}

TEST_F(SimulatorCaptureFixture, SimulatorFaultsReachTheClient) {
    startSimulator();
    auto system = makeSystem();
    system->addObserver(collected.observer());
    const auto phone = firstDevice(*system);

    simulator->control({{"op", "captureFault"}, {"name", "openFailure"}, {"count", 1}});
    try {
        system->openInput(phone);
        ADD_FAILURE() << "the open should fail";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error.kind(), CaptureError::Kind::openFailed);
    }

    auto session = system->makeSession(queue, collected.handler());
    session->replaceInput(system->openInput(phone));
    session->setFrameDuration({1, 60});
    simulator->control({{"op", "captureFault"}, {"name", "ptsOffset"}, {"ms", -5000}});
    session->startRunning();
    ASSERT_TRUE(eventually([&] { return collected.count() > 3; }));
    {
        std::lock_guard guard(collected.lock);
        const auto age = monotonicNow() - *collected.samples.back().presentationTimeNs;
        EXPECT_GE(age, 5'000'000'000u);
        // Once, not twice: a busy machine delivers late, never 5 s late.
        EXPECT_LT(age, 9'000'000'000u);
    }

    simulator->control({{"op", "captureFault"}, {"name", "stall"}, {"on", true}});
    // Once the frames sent before the stall have arrived, nothing more comes.
    const std::size_t sent = captureState()["counters"]["framesSent"];
    EXPECT_TRUE(eventually([&] { return collected.count() == sent; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(collected.count(), sent);
    EXPECT_EQ(captureState()["counters"]["framesSent"], sent);
    EXPECT_TRUE(session->isRunning()) << "a stalled session still runs";

    simulator->control({{"op", "captureFault"}, {"name", "runtimeError"}});
    // The phone's arrival may be told too, when the device thread heard of it after the observer came.
    const auto errors = [&] {
        auto seen = collected.seen();
        std::erase_if(seen, [](const std::string& notification) { return !notification.starts_with("error "); });
        return seen;
    };
    EXPECT_TRUE(eventually([&] { return !errors().empty(); }));
    EXPECT_THAT(errors(), ElementsAre("error the capture session failed (injected)"));
    EXPECT_FALSE(session->isRunning());
}

// The whole road: the phone's screen through DeviceScreenCapture, from the simulator's capture
// device, with a stall and its recovery.
// A program can end while something still holds an input whose phone went away (a reattach
// searching for the phone holds the old one): its reader, long finished, is not left unjoined,
// which ThreadSanitizer reports as a leaked thread and ends the program with its own status.
TEST_F(SimulatorCaptureFixture, SimulatorAProgramEndingWhileAnInputOfAGonePhoneIsHeldLeavesNoThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            startSimulator();
            auto system = makeSystem();
            auto input = system->openInput(firstDevice(*system));
            simulator->kill();
            for (int i = 0; i < 500 && input->deviceIsConnected(); ++i) std::this_thread::sleep_for(10ms);
            if (input->deviceIsConnected()) std::_Exit(3);
            // The reader's last steps after it has told the input.
            std::this_thread::sleep_for(200ms);
            // Held to the end, as by work still running when the program ends: from statics whose
            // stores the compiler must keep, so that the leak check finds what is held on purpose.
            [[maybe_unused]] static std::shared_ptr<CaptureDeviceInput>* volatile heldInput = nullptr;
            [[maybe_unused]] static SimulatorCaptureSystem* volatile heldSystem = nullptr;
            heldInput = new std::shared_ptr<CaptureDeviceInput>(std::move(input));
            heldSystem = system.release();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A DeviceScreenCapture over the simulator's device, recording what it reports.
struct WatchedCapture {
    std::mutex lock;
    std::vector<std::string> events;
    std::vector<std::uint64_t> numbers;
    std::shared_ptr<SerialQueue> main = std::make_shared<SerialQueue>("capture-test.main");
    std::shared_ptr<DeviceScreenCapture> capture;

    explicit WatchedCapture(std::shared_ptr<CaptureSystem> system) {
        DeviceScreenCapture::Dependencies dependencies;
        dependencies.system = std::move(system);
        dependencies.mainQueue = main.get();
        dependencies.log = [this](std::string_view line) { note(std::string(line)); };
        capture = DeviceScreenCapture::make(std::move(dependencies));
        capture->setOnFrame([this](const PixelBuffer& buffer) {
            const auto number = frameNumberOf(buffer);
            std::lock_guard guard(lock);
            numbers.push_back(number);
        });
        capture->setOnActive([this](const std::string& name) { note("active " + name); });
        capture->setOnStalled([this] { note("stalled"); });
        capture->setOnRecovered([this](const std::string& name) { note("recovered " + name); });
    }
    ~WatchedCapture() {
        capture->stop();
        eventually([&] { return !capture->isRunning(); });
        capture.reset();
        main->shutdown();
    }
    void note(std::string line) {
        std::lock_guard guard(lock);
        events.push_back(std::move(line));
    }
    bool has(const std::string& line) {
        std::lock_guard guard(lock);
        return std::find(events.begin(), events.end(), line) != events.end();
    }
    std::string log() {
        std::lock_guard guard(lock);
        std::string text;
        for (const auto& line : events) text += line + "\n";
        return text;
    }
};

TEST_F(SimulatorCaptureFixture, SimulatorScreenArrivesThroughDeviceScreenCapture) {
    testing::EnvironmentScope environment;
    environment.set("TESSARAY_CAPTURE_FPS", "60");
    startSimulator({"--fps", "60"});
    WatchedCapture watched(makeSystem());
    auto& capture = watched.capture;
    const auto has = [&](const std::string& line) { return watched.has(line); };
    auto& lock = watched.lock;
    auto& numbers = watched.numbers;
    capture->start();
    ASSERT_TRUE(eventually([&] { return has("active Tessaray Simulator"); }));
    EXPECT_TRUE(has("DezuzOro: capture request 60 fps"));
    ASSERT_TRUE(eventually([&] { return capture->framesReceived() > 90; }, 30s));
    // The inbound rate is measured (its value is the capture bench's to judge).
    EXPECT_GT(capture->inboundFps(), 0);
    EXPECT_GT(capture->deliveryLag().snapshot().count, 0u);
    {
        std::lock_guard guard(lock);
        EXPECT_GT(numbers.back(), 0u);
    }

    simulator->control({{"op", "captureFault"}, {"name", "stall"}, {"on", true}});
    ASSERT_TRUE(eventually([&] { return has("recovered Tessaray Simulator"); }, 10s));
    EXPECT_TRUE(has("stalled"));
    EXPECT_TRUE(has("DezuzOro: screen capture stalled, reattaching"));
    simulator->control({{"op", "captureFault"}, {"name", "stall"}, {"on", false}});
    const auto resumed = capture->framesReceived();
    EXPECT_TRUE(eventually([&] { return capture->framesReceived() > resumed + 10; }));
    capture->stop();
    EXPECT_TRUE(eventually([&] { return !capture->isRunning(); }));
}

// Asking for changes only, a phone whose screen does not change sends nothing new for longer than
// the stall limit and is still alive: its stills keep the capture's watchdog content. A phone that
// is there and sends nothing at all is stalled and reattached.
TEST_F(SimulatorCaptureFixture, SimulatorAStillPhoneIsAliveAndASilentOneIsStalled) {
    startSimulator({"--fps", "30", "--frame-stamp", "off", "--clock", "09:41"});
    WatchedCapture watched(makeSystem(true));
    auto& capture = watched.capture;
    capture->start();
    ASSERT_TRUE(eventually([&] { return watched.has("active Tessaray Simulator"); }));
    ASSERT_TRUE(eventually([&] { return capture->framesReceived() > 0; }));
    // A slow start may open a second session (the device's arrival, seen late, forces an attach
    // of its own); what matters is that none opens while the phone is still.
    const auto opened = captureState()["counters"]["sessionsOpened"].get<int>();
    const auto sentBefore = captureState()["counters"]["framesSent"].get<int>();
    // Past the stall limit by more than a watchdog tick.
    const auto quiet = std::chrono::nanoseconds(DeviceScreenCapture::stallLimitNs) + DeviceScreenCapture::watchdogInterval;
    std::this_thread::sleep_for(quiet + 500ms);
    EXPECT_FALSE(watched.has("stalled")) << watched.log();
    EXPECT_FALSE(watched.has("DezuzOro: screen capture stalled, reattaching"));
    EXPECT_EQ(captureState()["counters"]["framesSent"].get<int>(), sentBefore) << "the still picture goes once";
    EXPECT_EQ(captureState()["counters"]["sessionsOpened"].get<int>(), opened) << "no reattach\n" << watched.log();
    EXPECT_GT(capture->framesReceived(), 3u) << "its stills arrived as repeats";

    simulator->control({{"op", "captureFault"}, {"name", "stall"}, {"on", true}});
    ASSERT_TRUE(eventually([&] { return watched.has("stalled"); }, 10s));
    EXPECT_TRUE(eventually([&] { return watched.has("recovered Tessaray Simulator"); }, 10s));
}

}  // namespace
}  // namespace tessaray
