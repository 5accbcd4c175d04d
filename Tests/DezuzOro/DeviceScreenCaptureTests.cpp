#include "DezuzOro/DeviceScreenCapture.h"

#include "ControlKit/TessaraySettings.h"
#include "Platform/Capture/FakeCaptureSystem.h"
#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/EnvironmentScope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

const CaptureDevice phone{"phone-1", "Tessaray Simulator", {CaptureMediaType::video, CaptureMediaType::muxed}};
const CaptureDevice secondPhone{"phone-2", "Second Phone", {CaptureMediaType::muxed}};
const CaptureDevice camera{"camera-1", "FaceTime Camera", {CaptureMediaType::video}};

// The capture on manual queues and a virtual clock: the test runs every queue itself.
struct CaptureFixture : ::testing::Test {
    testing::EnvironmentScope environment{"TESSARAY_CAPTURE_FPS"};
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    VirtualClock clock{10'000'000'000};
    std::shared_ptr<ManualExecutor> control = std::make_shared<ManualExecutor>(clock);
    std::shared_ptr<ManualExecutor> frames = std::make_shared<ManualExecutor>(clock);
    ManualExecutor main{clock};
    std::shared_ptr<FakeCaptureSystem> system = std::make_shared<FakeCaptureSystem>();
    std::vector<std::string> lines;
    std::vector<std::string> events;  // callbacks, in the order the main queue ran them
    int sleeps = 0;
    std::function<void()> onSleep;
    std::shared_ptr<DeviceScreenCapture> capture;

    void SetUp() override {
        UserDefaults::setStandard(defaults);
        DeviceScreenCapture::Dependencies dependencies;
        dependencies.system = system;
        dependencies.frameQueue = frames;
        dependencies.controlQueue = control;
        dependencies.mainQueue = &main;
        dependencies.clock = &clock;
        dependencies.sleep = [this](Nanoseconds duration) {
            EXPECT_EQ(duration, 50ms);
            ++sleeps;
            if (onSleep) onSleep();
        };
        dependencies.log = [this](std::string_view line) { lines.emplace_back(line); };
        capture = DeviceScreenCapture::make(std::move(dependencies));
        capture->setOnActive([this](const std::string& name) { events.push_back("active " + name); });
        capture->setOnStalled([this] { events.push_back("stalled"); });
        capture->setOnRecovered([this](const std::string& name) { events.push_back("recovered " + name); });
    }
    void TearDown() override {
        capture.reset();
        UserDefaults::setStandard(nullptr);
    }

    void runQueues() {
        while (control->runUntilIdle() + frames->runUntilIdle() + main.runUntilIdle() > 0) {
        }
    }
    // Moves time on the control queue's timers (the watchdog), then drains everything.
    void advance(Nanoseconds by) {
        control->advance(by);
        runQueues();
    }
    // One frame presented `ageMs` before now.
    void deliverFrame(double ageMs = 10) {
        CaptureSample sample;
        sample.imageBuffer = PixelBuffer::make(4, 4, clock.now()).value();
        sample.presentationTimeNs = static_cast<std::uint64_t>(static_cast<double>(clock.now()) - ageMs * 1e6);
        system->deliver(sample);
        runQueues();
    }
    long count(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }
};

TEST_F(CaptureFixture, WithoutADeviceEveryTickSearchesFifteenTimesAndReportsWaiting) {
    capture->start();
    runQueues();
    EXPECT_THAT(lines, ElementsAre("DezuzOro: camera access granted", "DezuzOro: waiting external=[] auth=3"));
    EXPECT_EQ(system->record().discoveries, 15 + 1);  // the search, then the report's own discovery
    EXPECT_EQ(sleeps, 30);

    advance(1900ms);
    EXPECT_EQ(count("DezuzOro: waiting external=[] auth=3"), 1);
    advance(100ms);
    EXPECT_EQ(count("DezuzOro: waiting external=[] auth=3"), 2);
    advance(2s);
    EXPECT_EQ(count("DezuzOro: waiting external=[] auth=3"), 3);
    EXPECT_FALSE(capture->isRunning());
    EXPECT_TRUE(events.empty());

    // Plugging the phone in attaches at once, without waiting for the next tick.
    system->connect(phone);
    runQueues();
    EXPECT_TRUE(capture->isRunning());
    EXPECT_THAT(events, ElementsAre("active Tessaray Simulator"));
    EXPECT_EQ(capture->deviceName(), "Tessaray Simulator");
    EXPECT_EQ(lines.back(), "DezuzOro: screen capture via Tessaray Simulator");
    EXPECT_EQ(lines[lines.size() - 2], "DezuzOro: capture request 120 fps");
}

TEST_F(CaptureFixture, DeviceReportNamesEachDeviceAndTheAuthorisation) {
    struct Case {
        std::vector<CaptureDevice> devices;
        CameraAuthorizationStatus status;
        const char* line;
    };
    const CaptureDevice bare{"x", "Bare", {}};
    const std::vector<Case> cases{
        {{camera}, CameraAuthorizationStatus::authorized, "DezuzOro: waiting external=[FaceTime Camera[v=true m=false]] auth=3"},
        {{camera, bare}, CameraAuthorizationStatus::denied,
         "DezuzOro: waiting external=[FaceTime Camera[v=true m=false], Bare[v=false m=false]] auth=2"},
        {{}, CameraAuthorizationStatus::notDetermined, "DezuzOro: waiting external=[] auth=0"},
    };
    for (const auto& c : cases) {
        lines.clear();
        system->setDevices(c.devices);
        system->fakeAuthorization().setStatus(c.status);
        capture->start();
        runQueues();
        capture->stop();
        runQueues();
        EXPECT_EQ(lines.back(), c.line);
    }
    // Not determined: no prompt, the attach is tried anyway.
    EXPECT_EQ(lines[0], "DezuzOro: camera notDetermined \u2014 skipping prompt, trying attach");
    EXPECT_EQ(lines[1], "DezuzOro: camera access denied");
    EXPECT_EQ(system->fakeAuthorization().requestCount(), 0);
}

TEST_F(CaptureFixture, TheFirstMuxedDeviceInDiscoveryOrderIsThePhone) {
    system->setDevices({camera, secondPhone, phone});
    capture->start();
    runQueues();
    EXPECT_THAT(system->record().opened, ElementsAre("phone-2"));
    EXPECT_THAT(events, ElementsAre("active Second Phone"));
}

TEST_F(CaptureFixture, AStallIsCountedOnlyAfterAFirstFrameAndReportedOnce) {
    system->setDevices({phone});
    capture->start();
    runQueues();
    ASSERT_TRUE(capture->isRunning());

    // Running without any frame is not a stall.
    advance(10s);
    EXPECT_EQ(count("DezuzOro: screen capture stalled, reattaching"), 0);
    EXPECT_THAT(system->record().opened, ElementsAre("phone-1"));

    deliverFrame();
    advance(2s);  // 2 s without a frame: still fine
    EXPECT_EQ(count("DezuzOro: screen capture stalled, reattaching"), 0);
    advance(2s);  // 4 s: stalled, reattached, and the attach reports recovery before any frame
    EXPECT_EQ(count("DezuzOro: screen capture stalled, reattaching"), 1);
    EXPECT_THAT(events, ElementsAre("active Tessaray Simulator", "stalled", "active Tessaray Simulator",
                                    "recovered Tessaray Simulator"));
    EXPECT_FALSE(capture->isStalled());
    EXPECT_EQ(system->record().opened.size(), 2u);

    // The stall clock starts again with the first frame after the attach.
    advance(10s);
    EXPECT_EQ(count("DezuzOro: screen capture stalled, reattaching"), 1);
}

TEST_F(CaptureFixture, FailedReattachesWriteNoSecondStallLine) {
    system->setDevices({phone});
    capture->start();
    runQueues();
    deliverFrame();
    system->setDevices({});  // the phone is gone, without a notification
    advance(4s);
    EXPECT_EQ(count("DezuzOro: screen capture stalled, reattaching"), 1);
    EXPECT_TRUE(capture->isStalled());
    EXPECT_FALSE(capture->isRunning());
    advance(6s);
    EXPECT_EQ(count("DezuzOro: screen capture stalled, reattaching"), 1);
    EXPECT_EQ(count("DezuzOro: waiting external=[] auth=3"), 4);
    EXPECT_THAT(events, ElementsAre("active Tessaray Simulator", "stalled"));

    // Open failures and a refused input are retried the same way, still without a stall line.
    system->setDevices({phone});
    system->failOpens(1, "busy");
    advance(2s);
    EXPECT_EQ(count("DezuzOro: screen device open failed: The capture device could not be opened. (busy)"), 1);
    system->refuseInputs(1);
    advance(2s);
    EXPECT_EQ(count("DezuzOro: screen device input refused"), 1);
    EXPECT_FALSE(capture->isRunning());
    advance(2s);
    EXPECT_TRUE(capture->isRunning());
    EXPECT_EQ(count("DezuzOro: screen capture stalled, reattaching"), 1);
    EXPECT_THAT(events, ElementsAre("active Tessaray Simulator", "stalled", "active Tessaray Simulator",
                                    "recovered Tessaray Simulator"));
}

TEST_F(CaptureFixture, NotificationsReattach) {
    system->setDevices({phone});
    capture->start();
    runQueues();
    const auto opens = [&] { return system->record().opened.size(); };
    ASSERT_EQ(opens(), 1u);

    // A disconnect of another device leaves a running session on a connected phone alone.
    system->connect(camera);
    runQueues();
    EXPECT_EQ(opens(), 2u) << "a connect attaches with force";
    system->disconnect("camera-1");
    runQueues();
    EXPECT_EQ(opens(), 2u);

    // The phone's own disconnect finds the session stopped and searches again.
    system->disconnect("phone-1");
    runQueues();
    EXPECT_EQ(count("DezuzOro: waiting external=[] auth=3"), 1);

    system->connect(phone);
    runQueues();
    EXPECT_EQ(opens(), 3u);
    system->postRuntimeError("media services were reset");
    runQueues();
    EXPECT_EQ(opens(), 4u);
    EXPECT_TRUE(capture->isRunning());

    // Once stopped, nothing attaches any more.
    capture->stop();
    runQueues();
    EXPECT_FALSE(capture->isRunning());
    system->connect(secondPhone);
    advance(10s);
    EXPECT_EQ(opens(), 4u);
}

TEST_F(CaptureFixture, StoppedDuringTheSearchNeverStartsNorReportsActive) {
    system->setDevices({phone});
    onSleep = [this] { capture->stop(); };
    capture->start();
    runQueues();
    EXPECT_EQ(system->record().starts, 0);
    EXPECT_TRUE(system->record().opened.empty());
    EXPECT_TRUE(events.empty());

    // A stop after the attach, before the main queue runs its report, silences the report too.
    onSleep = nullptr;
    capture->start();
    control->runUntilIdle();
    capture->stop();
    runQueues();
    EXPECT_EQ(system->record().starts, 1);
    EXPECT_TRUE(events.empty());
}

TEST_F(CaptureFixture, OnlyLagsBetweenZeroAndFiveSecondsAreKept) {
    system->setDevices({phone});
    capture->start();
    runQueues();
    struct Case {
        double ageMs;
        bool kept;
    };
    std::size_t expected = 0;
    for (const auto& c : {Case{1, true}, Case{0, false}, Case{-5, false}, Case{4999, true}, Case{5000, false},
                          Case{7000, false}, Case{16.7, true}}) {
        deliverFrame(c.ageMs);
        if (c.kept) ++expected;
        EXPECT_EQ(capture->deliveryLag().snapshot().count, expected) << c.ageMs;
    }
    // A sample without a presentation time still counts as a frame, but gives no lag; one without
    // an image is no frame at all.
    CaptureSample untimed;
    untimed.imageBuffer = PixelBuffer::make(2, 2).value();
    system->deliver(untimed);
    system->deliver(CaptureSample{PixelBuffer(), clock.now() - 1'000'000});
    runQueues();
    EXPECT_EQ(capture->deliveryLag().snapshot().count, expected);
    EXPECT_EQ(capture->framesReceived(), 8u);
    EXPECT_NEAR(capture->deliveryLag().snapshot().p50Ms, 16.7, 1e-6) << "kept: 1, 16.7 and 4999";
}

TEST_F(CaptureFixture, FramesReachTheCallbackAndTheInboundRateIsMeasured) {
    std::vector<std::uint64_t> seen;
    capture->setOnFrame([&](const PixelBuffer& buffer) {
        EXPECT_TRUE(frames->isCurrent());
        seen.push_back(buffer.presentationTimeNs());
    });
    system->setDevices({phone});
    capture->start();
    runQueues();
    for (int i = 0; i < 60; ++i) {
        clock.advance(Nanoseconds(16'666'667));
        deliverFrame();
    }
    EXPECT_EQ(seen.size(), 60u);
    EXPECT_EQ(count("DezuzOro: capture inbound 60.0 fps"), 1) << ::testing::PrintToString(lines);
    EXPECT_NEAR(capture->inboundFps(), 60.0, 0.01);

    const auto inboundLines = [&] {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.find("capture inbound") != std::string::npos; });
    };
    const auto deliverFor = [&](int seconds, int fps) {
        for (int i = 0; i < seconds * fps; ++i) {
            clock.advance(Nanoseconds(1'000'000'000 / fps));
            deliverFrame();
        }
    };

    // Frames stop: the rate shown is that of the frames that came, not the last figure.
    clock.advance(Nanoseconds(500'000'000));
    EXPECT_NEAR(capture->inboundFps(), 60.0, 0.01) << "within the second, the last whole second's";
    deliverFrame();
    clock.advance(Nanoseconds(2'500'000'000));
    EXPECT_NEAR(capture->inboundFps(), 1.0 / 3.0, 0.01) << "one frame in three seconds";

    // The log tells the rate when it moves by more than a tenth, and a steady one once a minute.
    deliverFor(2, 60);
    const auto told = inboundLines();
    deliverFor(57, 60);
    EXPECT_EQ(inboundLines(), told) << ::testing::PrintToString(lines);
    deliverFor(5, 60);
    EXPECT_EQ(inboundLines(), told + 1) << "a minute on";
    deliverFor(5, 57);
    EXPECT_EQ(inboundLines(), told + 1) << "within a tenth";
    deliverFor(5, 30);
    EXPECT_EQ(count("DezuzOro: capture inbound 30.0 fps"), 1) << ::testing::PrintToString(lines);
    // The second that straddles the change may tell its own rate.
    EXPECT_LE(inboundLines(), told + 3) << ::testing::PrintToString(lines);
}

TEST_F(CaptureFixture, TheRequestedRateFollowsTheSettings) {
    struct Case {
        std::optional<std::string> variable;
        std::optional<std::int64_t> stored;
        int fps;
    };
    const std::vector<Case> cases{{"300", std::nullopt, 240}, {" 90\n", std::nullopt, 90}, {"0", 60, 60},
                                  {"-5", std::nullopt, 120},  {"fast", 60, 60},           {std::nullopt, 90, 120}};
    system->setDevices({phone});
    for (const auto& c : cases) {
        environment.set("TESSARAY_CAPTURE_FPS", c.variable);
        if (c.stored) defaults->setInteger(std::string(TessaraySettings::Keys::captureFPS), *c.stored);
        else defaults->remove(std::string(TessaraySettings::Keys::captureFPS));
        lines.clear();
        capture->start();
        runQueues();
        capture->stop();
        runQueues();
        EXPECT_EQ(system->record().frameDurations.back(), (CaptureFrameDuration{1, c.fps})) << c.variable.value_or("-");
        EXPECT_EQ(count("DezuzOro: capture request " + std::to_string(c.fps) + " fps"), 1);
    }
}

// Real queues: frames keep arriving while the frame callback stalls, and the capture is stopped
// and released meanwhile. Nothing may run on a released capture, and its queues wind down.
TEST(DeviceScreenCaptureThreads, StopAndReleaseWhileTheFrameCallbackStalls) {
    testing::EnvironmentScope environment{"TESSARAY_CAPTURE_FPS"};
    auto system = std::make_shared<FakeCaptureSystem>();
    system->setDevices({phone});
    auto main = std::make_shared<SerialQueue>("capture-test.main");
    std::atomic<int> delivered{0};
    std::atomic<int> active{0};
    DeviceScreenCapture::Dependencies dependencies;
    dependencies.system = system;
    dependencies.mainQueue = main.get();
    dependencies.log = [](std::string_view) {};
    auto capture = DeviceScreenCapture::make(std::move(dependencies));
    capture->setOnFrame([&](const PixelBuffer&) {
        ++delivered;
        std::this_thread::sleep_for(20ms);
    });
    capture->setOnActive([&](const std::string&) { ++active; });
    capture->start();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!capture->isRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(capture->isRunning());

    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        while (feeding) {
            system->deliver(CaptureSample{PixelBuffer::make(8, 8, monotonicNow()).value(), monotonicNow()});
            std::this_thread::sleep_for(2ms);
        }
    });
    while ((delivered < 3 || active == 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    capture->stop();
    std::weak_ptr<DeviceScreenCapture> weak = capture;
    capture.reset();
    const int atRelease = delivered.load();
    std::this_thread::sleep_for(100ms);
    feeding = false;
    feeder.join();
    // At most the frame that was in its callback when the capture went finishes.
    EXPECT_LE(delivered.load(), atRelease + 1);
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(system->anySessionRunning());
    EXPECT_EQ(active.load(), 1);
}

}  // namespace
}  // namespace tessaray
