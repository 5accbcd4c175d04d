// The controller's routing of both frame sources, on the fixture's manual executor: the capture's
// priority over the engine's frames, the acknowledgements the engine gets back, the reveal of
// each boot, the capture's reports and the status line.
#include "AppDelegateFixture.h"

#include "DezuzOro/VideoSocketReader.h"
#include "Platform/Capture/FakeCaptureSystem.h"
#include "TessarayApp/App/LiveVideoSources.h"
#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/InfoBadge.h"
#include "TessarayApp/Chrome/StatusChip.h"
#include "TessarayApp/Mirror/MirrorStreamSink.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/UnixSocketTestServer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;

constexpr int frameWidth = 390;
constexpr int frameHeight = 844;
constexpr std::size_t helloBytes = 9;
constexpr std::size_t ackBytes = 13;

// A ring of BGRA slots in shared memory, as the engine binds it.
RingBinding makeRing(int width, int height, int slots) {
    const int fd = ::memfd_create("video-routing-ring", MFD_CLOEXEC);
    const std::size_t header = 64;
    const std::size_t bytesPerRow = static_cast<std::size_t>(width) * 4;
    const std::size_t slotBytes = bytesPerRow * static_cast<std::size_t>(height);
    const std::size_t length = header + slotBytes * static_cast<std::size_t>(slots);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
    auto mapping = SharedMapping::map(fd, length, SharedMapping::Access::readWrite);
    ::close(fd);
    RingBinding ring;
    ring.mapping = *mapping;
    ring.base = mapping->data();
    ring.mappedBytes = length;
    ring.slots = slots;
    ring.headerBytes = header;
    ring.slotBytes = slotBytes;
    ring.bytesPerRow = bytesPerRow;
    ring.width = width;
    ring.height = height;
    return ring;
}

// The engine's end of the video socket: a real reader connected to a socket that records what the
// reader writes (its greeting, then the acknowledgements).
struct EngineEnd {
    TempDir folder;
    UnixSocketTestServer server{folder.file("video.sock")};
    std::shared_ptr<VideoSocketReader> reader = VideoSocketReader::make(server.path());

    EngineEnd() {
        reader->start();
        EXPECT_TRUE(server.waitForBytes(helloBytes));
    }
    ~EngineEnd() { reader->stop(); }

    struct Ack {
        std::uint32_t seq;
        std::uint64_t displayedNs;
        bool operator==(const Ack&) const = default;
    };
    std::vector<Ack> acks() const {
        const std::string bytes = server.bytes();
        std::vector<Ack> result;
        for (std::size_t at = helloBytes; at + ackBytes <= bytes.size(); at += ackBytes) {
            EXPECT_EQ(static_cast<std::uint8_t>(bytes[at]), 48);
            Ack ack{0, 0};
            for (int i = 3; i >= 0; --i) ack.seq = (ack.seq << 8) | static_cast<std::uint8_t>(bytes[at + 1 + i]);
            for (int i = 7; i >= 0; --i) ack.displayedNs = (ack.displayedNs << 8) | static_cast<std::uint8_t>(bytes[at + 5 + i]);
            result.push_back(ack);
        }
        return result;
    }
    bool waitForAcks(std::size_t count) const { return server.waitForBytes(helloBytes + count * ackBytes); }
};

// What the view hands to the live streams, taken inline as the H.264 encoder takes it.
class RecordingStreamSink final : public MirrorStreamSink {
public:
    bool hasH264Subscribers() const override { return true; }
    bool hasFrameSubscribers() const override { return false; }
    void pushFrame(std::string) override {}
    void encodeH264(const PixelBuffer& frame) override {
        std::lock_guard guard(lock);
        frames.push_back(frame);
    }
    std::vector<PixelBuffer> fed() {
        std::lock_guard guard(lock);
        return frames;
    }
    std::mutex lock;
    std::vector<PixelBuffer> frames;
};

class VideoRoutingTest : public AppDelegateTest {
protected:
    VideoRoutingTest() {
        video = std::make_shared<FakeVideoSources>(log);
        engines.queue(EngineBehaviour{EngineBehaviour::Ready{}});
    }

    // Launches with the phone booted to a ready engine, its ring bound, and the view's
    // acknowledgements of drawn frames recorded.
    void launchBooted() {
        AppArgs args;
        args.udid = phone.udid;
        launch(args);
        ASSERT_EQ(app->connectionState(), ConnectionState::startingCapture());
        app->handleRingBinding(ring);
        app->mirrorView()->setOnDisplayed([this](std::uint32_t seq, std::uint64_t) {
            std::lock_guard guard(displayedLock);
            displayed.push_back(seq);
        });
        run();
    }
    void captureFrame(DeviceScreenCapture* capture = nullptr) { captureFrameOf(video->generation, capture); }
    void captureFrameOf(std::uint64_t generation, DeviceScreenCapture* capture = nullptr) {
        app->handleCapturedFrame(*PixelBuffer::make(frameWidth, frameHeight, clock.now()), capture, generation);
    }
    void engineFrame(std::uint32_t seq, VideoSocketReader* reader) {
        app->handleSlotFrame(SlotFrame{seq, static_cast<int>(seq % 3), clock.now() - 4'000'000, ring.mapping}, reader,
                             video->generation);
    }
    std::vector<std::uint32_t> displayedSeqs() {
        std::lock_guard guard(displayedLock);
        return displayed;
    }
    // Runs the loop until the view has acknowledged `count` drawn frames, for at most `limit`.
    bool waitForDisplayed(std::size_t count, int limitMs = 2000) {
        return QTest::qWaitFor(
            [&] {
                run();
                return displayedSeqs().size() >= count;
            },
            limitMs);
    }
    // A capture on the fake capture system that the test never starts: its windows are the test's.
    std::shared_ptr<DeviceScreenCapture> idleCapture() {
        DeviceScreenCapture::Dependencies dependencies;
        dependencies.system = captureSystem;
        dependencies.frameQueue = loop;
        dependencies.controlQueue = loop;
        dependencies.mainQueue = loop.get();
        dependencies.clock = &clock;
        dependencies.log = [](std::string_view) {};
        return DeviceScreenCapture::make(std::move(dependencies));
    }
    std::string headerLatency() const { return app->headerBar()->latencyChipLabel()->text().toStdString(); }

    RingBinding ring = makeRing(frameWidth, frameHeight, 3);
    std::shared_ptr<FakeCaptureSystem> captureSystem = std::make_shared<FakeCaptureSystem>();
    std::mutex displayedLock;
    std::vector<std::uint32_t> displayed;
};

TEST_F(VideoRoutingTest, AFreshCaptureAcknowledgesEngineFramesAtOnceAndNeverDrawsThem) {
    launchBooted();
    EngineEnd engine;
    captureFrame();
    run();
    const std::string status = statusText();
    // Past the status interval, so that a write would show.
    advance(300ms);
    engine.reader->endToEndLatency.add(40);
    for (std::uint32_t seq = 1; seq <= 3; ++seq) engineFrame(seq, engine.reader.get());
    run();

    ASSERT_TRUE(engine.waitForAcks(3));
    const std::uint64_t produced = clock.now() - 4'000'000;
    EXPECT_EQ(engine.acks(), (std::vector<EngineEnd::Ack>{{1, produced}, {2, produced}, {3, produced}}));
    EXPECT_FALSE(waitForDisplayed(1, 300));
    EXPECT_EQ(statusText(), status);
}

TEST_F(VideoRoutingTest, AnEarlierBootsCaptureFrameKeepsEngineFramesOfTheNextBootFromRevealing) {
    launchBooted();
    EngineEnd engine;
    captureFrame();
    run();
    ASSERT_TRUE(app->didRevealMirror());
    app->boot(phone, AppDelegate::BootOrigin::user);
    run();
    ASSERT_EQ(app->connectionState(), ConnectionState::startingCapture());

    engineFrame(1, engine.reader.get());
    run();
    ASSERT_TRUE(engine.waitForAcks(1));
    EXPECT_FALSE(app->didRevealMirror());
    EXPECT_EQ(app->connectionState(), ConnectionState::startingCapture());

    // The old frame is fresh for its 2 s only.
    advance(2s);
    engineFrame(2, engine.reader.get());
    run();
    EXPECT_TRUE(app->didRevealMirror());
    EXPECT_EQ(app->connectionState(), ConnectionState::connected("rako3"));
}

class EngineFrameDrawTest : public VideoRoutingTest {
protected:
    // One engine frame, which the view is to draw and acknowledge itself, with the reader's figures
    // and `detail` in the status line.
    void expectDrawn(const std::string& detail) {
        EngineEnd engine;
        engine.reader->endToEndLatency.add(7.4);
        video->currentFigures.readerLatency = engine.reader->endToEndLatency.snapshot();
        engineFrame(5, engine.reader.get());
        run();
        ASSERT_TRUE(waitForDisplayed(1));
        EXPECT_EQ(displayedSeqs(), std::vector<std::uint32_t>{5});
        // The view acknowledged it (to the test here); the controller wrote nothing itself.
        EXPECT_EQ(engine.server.byteCount(), helloBytes);
        EXPECT_TRUE(statusText().ends_with(" fps · rako3 · p95 7ms · " + detail)) << statusText();
        EXPECT_EQ(headerLatency(), "7ms");
        EXPECT_TRUE(app->didRevealMirror());
    }
};

TEST_F(EngineFrameDrawTest, WithoutACaptureEngineFramesDrawAsUploads) {
    launchBooted();
    expectDrawn("upload");
}

TEST_F(EngineFrameDrawTest, ACaptureStalledOverTwoSecondsLetsEngineFramesDrawAgain) {
    launchBooted();
    captureFrame();
    run();
    advance(2001ms);
    // The view has shown capture frames, whose slots it draws in place.
    expectDrawn("zero-copy");
}

// A phone whose picture stands still: its capture hands out the same picture again now and then,
// which is not drawn again. The pill says the capture is live rather than "0 FPS", and the
// header, the telemetry and the diagnostics read one latency, that of the road the picture takes.
TEST_F(VideoRoutingTest, AStillPhoneReadsLiveAndTheHeaderAgreesWithTheTelemetry) {
    video->currentFigures.hasCapture = true;
    video->currentFigures.captureDeliveryLag = {5.2, 9.7, 40};
    video->currentFigures.readerLatency = {41, 80.5, 12};
    launchBooted();
    const auto pill = [this] { return app->headerBar()->linkBadgeLabel()->text().toStdString(); };
    const PixelBuffer still = *PixelBuffer::make(frameWidth, frameHeight, clock.now());
    // Long enough that the rate's last whole second holds repeats only, not the window's first
    // paints of the picture, which come when the window is shown.
    for (int frame = 0; frame < 5 * 60; ++frame) {
        app->handleCapturedFrame(frame == 0 ? still : still.repeated(clock.now()), nullptr, video->generation);
        advance(16ms);
    }
    ASSERT_LT(app->mirrorView()->fps(), 1) << "the repeats are not drawn";
    EXPECT_EQ(pill(), "USB · Live · still");
    EXPECT_EQ(headerLatency(), "9ms");
    const auto telemetry = app->telemetrySnapshot();
    EXPECT_EQ(telemetry.latencyMs, 9.7);
    EXPECT_EQ(telemetry.fps, app->mirrorView()->fps());
    EXPECT_EQ(app->makeDiagnostics().latencyP95Ms, 9.7);

    // The engine dies and its tunnel opens again while the capture still brings the picture: the
    // pill follows the state, orange and no longer live, through the status updates that go on.
    const auto dotIs = [this](const QColor& colour) {
        QWidget* dot = app->headerBar()->statusDotView();
        const QImage pixels = dot->grab().toImage();
        return pixels.pixelColor(dot->width() / 2, dot->height() / 2) == colour;
    };
    EXPECT_TRUE(dotIs(Colors::systemGreen()));
    app->applyConnectionState(ConnectionState::openingTunnel("USB"));
    for (int frame = 0; frame < 2 * 60; ++frame) {
        app->handleCapturedFrame(still.repeated(clock.now()), nullptr, video->generation);
        advance(16ms);
    }
    EXPECT_EQ(pill(), "USB · still");
    EXPECT_TRUE(dotIs(Colors::systemOrange()));
    app->applyConnectionState(ConnectionState::connected("capture"));
    EXPECT_EQ(pill(), "USB · Live · still");
    EXPECT_TRUE(dotIs(Colors::systemGreen()));

    // Nothing arrives any more: once the stall is told, the pill no longer says live.
    advance(2s);
    app->captureStalled();
    EXPECT_EQ(pill(), "USB · 0 FPS");
    EXPECT_EQ(headerLatency(), "80ms");
    EXPECT_EQ(app->telemetrySnapshot().latencyMs, 80.5);
}

TEST_F(VideoRoutingTest, AFrameOfADroppedReaderIsNeitherDrawnNorAcknowledged) {
    launchBooted();
    engineFrame(1, nullptr);
    run();
    EXPECT_FALSE(waitForDisplayed(1, 300));
    EXPECT_FALSE(app->didRevealMirror());
}

TEST_F(VideoRoutingTest, TheFirstFrameRevealsOncePerBootWithTheCodecLabel) {
    launchBooted();
    ASSERT_NE(app->connecting(), nullptr);
    // Both the capture's activation and the reveal apply connected; the later one wins.
    app->captureBecameActive("Tessaray Simulator");
    EXPECT_EQ(app->connectionState(), ConnectionState::connected("screen · Tessaray Simulator"));
    captureFrame();
    captureFrame();
    run();
    EXPECT_EQ(app->connecting(), nullptr);
    EXPECT_EQ(app->connectionState(), ConnectionState::connected("screen capture"));

    // Revealed: later frames of the boot apply nothing.
    app->applyConnectionState(ConnectionState::recovering("Video interrupted — reopening…", 1));
    captureFrame();
    run();
    EXPECT_EQ(app->connectionState(), ConnectionState::recovering("Video interrupted — reopening…", 1));

    // A frame of the boot before reveals nothing in the next one; the next one's own frame does.
    const std::uint64_t previous = video->generation;
    app->boot(phone, AppDelegate::BootOrigin::user);
    run();
    ASSERT_NE(video->generation, previous);
    captureFrameOf(previous);
    run();
    EXPECT_FALSE(app->didRevealMirror());
    EXPECT_EQ(app->connectionState(), ConnectionState::startingCapture());
    captureFrame();
    run();
    EXPECT_TRUE(app->didRevealMirror());
    EXPECT_EQ(app->connectionState(), ConnectionState::connected("screen capture"));
}

TEST_F(VideoRoutingTest, TheCapturesReports) {
    launchBooted();
    ::testing::internal::CaptureStderr();
    app->captureBecameActive("Léa’s iPhone");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "DezuzOro: presenting via Léa’s iPhone\n");

    app->captureStalled();
    EXPECT_EQ(app->connectionState(), ConnectionState::recovering("Video interrupted — reopening…", 1));
    EXPECT_EQ(statusText(), "recovering capture…");

    app->captureRecovered("Léa’s iPhone");
    EXPECT_EQ(app->connectionState(), ConnectionState::connected("screen · Léa’s iPhone"));
}

// The road shown decides the codec the status reports and whether the engine decodes: the first
// capture picture rests the engine; the capture's last frame going stale (2 s, found by the clock
// alone: a resting engine sends no frame to notice it by) wakes it; a capture frame rests it again.
TEST_F(VideoRoutingTest, TheCodecAndTheEnginesRestFollowTheRoadShown) {
    launchBooted();
    const auto roadCalls = [this] {
        std::vector<std::string> calls;
        for (const auto& call : log->calls)
            if (call == "video.rest" || call == "video.wake") calls.push_back(call);
        return calls;
    };
    app->captureBecameActive("Tessaray Simulator");
    run();
    EXPECT_EQ(app->codecLabel(), "rako3") << "the capture has shown no picture yet";
    EXPECT_EQ(roadCalls(), std::vector<std::string>{});

    captureFrame();
    run();
    EXPECT_EQ(app->codecLabel(), "screen capture");
    EXPECT_EQ(roadCalls(), std::vector<std::string>{"video.rest"});
    // Frames that keep the capture fresh move the deadline; they neither rest the engine again
    // nor wake it.
    for (int frame = 0; frame < 3; ++frame) {
        advance(1500ms);
        captureFrame();
        run();
    }
    EXPECT_EQ(roadCalls(), std::vector<std::string>{"video.rest"});
    advance(1999ms);
    EXPECT_EQ(app->codecLabel(), "screen capture");
    advance(1ms);
    EXPECT_EQ(app->codecLabel(), "rako3");
    EXPECT_EQ(roadCalls(), (std::vector<std::string>{"video.rest", "video.wake"}));

    captureFrame();
    run();
    EXPECT_EQ(app->codecLabel(), "screen capture");
    EXPECT_EQ(roadCalls(), (std::vector<std::string>{"video.rest", "video.wake", "video.rest"}));
}

// Once the capture has gone stale, the engine's pictures are what the window draws, and so what
// the screenshots, the frame routes, the agent and the streams get; a capture picture takes them
// back at once.
TEST_F(VideoRoutingTest, EveryOutputFollowsThePictureTheWindowShows) {
    launchBooted();
    const auto sink = std::make_shared<RecordingStreamSink>();
    app->mirrorView()->setStreamSink(sink);
    const auto paint = [&](int slot, std::uint8_t colour) {
        std::memset(const_cast<std::byte*>(ring.slotAddress(slot)), colour, ring.bytesPerRow * static_cast<std::size_t>(ring.height));
    };
    captureFrame();
    run();
    const auto capturePicture = app->mirrorView()->lastPixelBuffer();
    ASSERT_TRUE(capturePicture);
    EXPECT_FALSE(app->mirrorView()->shownEnginePictureNs());

    advance(2001ms);
    EngineEnd engine;
    paint(1, 0x5a);
    engineFrame(1, engine.reader.get());
    run();
    ASSERT_TRUE(waitForDisplayed(1));
    const auto shown = app->mirrorView()->lastPixelBuffer();
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->sameImage(*capturePicture));
    EXPECT_EQ(shown->width(), frameWidth);
    EXPECT_EQ(std::to_integer<int>(shown->row(frameHeight / 2)[7]), 0x5a) << "the engine's pixels";
    EXPECT_EQ(app->mirrorView()->shownEnginePictureNs(), clock.now());
    ASSERT_FALSE(sink->fed().empty());
    EXPECT_TRUE(sink->fed().back().sameImage(*shown)) << "the streams get the engine's picture";
    // The slot goes back to the engine; the outputs keep their copy of it.
    paint(1, 0x11);
    EXPECT_EQ(std::to_integer<int>(app->mirrorView()->lastPixelBuffer()->row(0)[0]), 0x5a);

    captureFrame();
    run();
    ASSERT_TRUE(app->mirrorView()->lastPixelBuffer());
    EXPECT_FALSE(app->mirrorView()->lastPixelBuffer()->sameImage(*shown)) << "the capture takes the outputs back";
    EXPECT_FALSE(sink->fed().back().sameImage(*shown));
    EXPECT_FALSE(app->mirrorView()->shownEnginePictureNs());
}

// A phone that has gone sends no frame and no answer: after the stall bound the mirror says so
// everywhere, with the rates of what arrives, until something arrives again.
TEST_F(VideoRoutingTest, APhoneFromWhichNothingArrivesIsStalledUntilItsNextFrame) {
    launchBooted();
    video->currentFigures.hasCapture = true;
    video->currentFigures.captureFps = 116;
    captureFrame();
    run();
    ASSERT_TRUE(app->didRevealMirror());
    advance(PhoneLiveness::stallBound - 500ms);
    EXPECT_FALSE(app->phoneStalled());
    EXPECT_EQ(app->makeDiagnostics().captureFps, 116);

    ::testing::internal::CaptureStderr();
    advance(1s);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("stalled, recovering"), std::string::npos);
    ASSERT_TRUE(app->phoneStalled());
    EXPECT_EQ(app->connectionState(), ConnectionState::recovering("Video interrupted — reopening…", 1));
    EXPECT_EQ(statusText(), "stalled · recovering");
    EXPECT_TRUE(app->status()->isVisibleTo(app->mirrorView()));
    const DiagnosticsReport report = app->makeDiagnostics();
    EXPECT_EQ(report.captureFps, 0);
    EXPECT_EQ(report.displayFps, 0);
    EXPECT_NE(report.displayText().find("Capture               stalled · recovering"), std::string::npos);
    EXPECT_EQ(app->telemetrySnapshot().fps, 0);
    EXPECT_EQ(app->telemetrySnapshot().codec, "rako3 · stalled · recovering");
    // A message meanwhile has its time, then gives way to the stall again.
    app->captureStalled();
    EXPECT_EQ(statusText(), "recovering capture…");
    advance(StatusChip::messageDuration + 1s);
    EXPECT_EQ(statusText(), "stalled · recovering");

    captureFrame();
    advance(AppDelegate::livenessCheck);
    EXPECT_FALSE(app->phoneStalled());
    EXPECT_EQ(app->connectionState(), ConnectionState::connected("screen capture"));
    EXPECT_FALSE(app->status()->condition());
    EXPECT_FALSE(app->makeDiagnostics().captureStalled);
}

// A screen that does not change may send no frames: while the engine says its phone answers,
// the mirror is not stalled.
TEST_F(VideoRoutingTest, APhoneThatAnswersTheEngineIsNotStalledWithoutFrames) {
    launchBooted();
    captureFrame();
    run();
    ASSERT_FALSE(engines.sessions.empty());
    for (int second = 0; second < 6; ++second) {
        engines.sessions.back()->phoneAnswered();
        advance(1s);
        EXPECT_FALSE(app->phoneStalled()) << second;
    }
    advance(PhoneLiveness::stallBound);
    EXPECT_TRUE(app->phoneStalled());
    engines.sessions.back()->phoneAnswered();
    advance(AppDelegate::livenessCheck);
    EXPECT_FALSE(app->phoneStalled());
}

TEST_F(VideoRoutingTest, TheStatusLineIsWrittenAtMostEveryQuarterSecondFromTheWindowOfItsTime) {
    launchBooted();
    const auto capture = idleCapture();
    std::vector<std::string> written;
    for (int frame = 0; frame <= 10; ++frame) {
        capture->deliveryLag().add(frame * 10);
        video->currentFigures.captureDeliveryLag = capture->deliveryLag().snapshot();
        captureFrame(capture.get());
        run();
        const std::string line = statusText();
        if (written.empty() || written.back() != line) written.push_back(line);
        advance(100ms);
    }
    // Writes at 0, 0.3, 0.6 and 0.9 s, each with the p95 of the samples then: 1, 4, 7 and 10 of them.
    ASSERT_EQ(written.size(), 4u) << ::testing::PrintToString(written);
    const std::vector<std::string> p95s{"p95 0ms", "p95 20ms", "p95 50ms", "p95 80ms"};
    for (std::size_t i = 0; i < written.size(); ++i) {
        const std::string suffix = " fps · screen capture · " + p95s[i] + " · in 0";
        EXPECT_TRUE(written[i].ends_with(suffix)) << written[i];
        EXPECT_GT(written[i].size(), suffix.size()) << written[i];
    }
    EXPECT_EQ(headerLatency(), "80ms");
    // The same picture each time: live, and still.
    EXPECT_EQ(app->headerBar()->linkBadgeLabel()->text().toStdString(), "USB · Live · still");
    EXPECT_EQ(app->headerBar()->statusDotView()->fill(), Colors::systemGreen());
}

TEST_F(VideoRoutingTest, FiguresOutsideTheIntegerRangeShowAsZero) {
    launchBooted();
    struct Case {
        double sample;
        std::string p95;
        std::string header;
    };
    const std::vector<Case> cases{
        {12.6, "p95 13ms", "12ms"},
        {std::numeric_limits<double>::infinity(), "p95 0ms", "0ms"},
        {1e300, "p95 0ms", "0ms"},
        {-1e300, "p95 0ms", "0ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        const auto capture = idleCapture();
        capture->deliveryLag().add(c.sample);
        video->currentFigures.captureDeliveryLag = capture->deliveryLag().snapshot();
        captureFrame(capture.get());
        run();
        EXPECT_NE(statusText().find(" · " + c.p95 + " · "), std::string::npos) << statusText();
        EXPECT_EQ(headerLatency(), c.header);
        advance(300ms);
    }
}

TEST_F(VideoRoutingTest, AfterTheRevealTheChipAndBadgesStayHiddenWhileTheLineRuns) {
    launchBooted();
    captureFrame();
    run();
    ASSERT_TRUE(app->didRevealMirror());
    advance(300ms);
    captureFrame();
    run();
    EXPECT_TRUE(app->status()->isHidden());
    EXPECT_TRUE(app->deviceBadge()->isHidden());
    EXPECT_TRUE(app->linkBadge()->isHidden());

    // A state change rewrites the chip's text but shows nothing again.
    app->captureRecovered("Tessaray Simulator");
    advance(300ms);
    captureFrame();
    run();
    EXPECT_TRUE(app->status()->isHidden());
    EXPECT_TRUE(app->deviceBadge()->isHidden());
    EXPECT_TRUE(app->linkBadge()->isHidden());
    EXPECT_NE(statusText().find(" fps · screen capture · "), std::string::npos) << statusText();

    // A stall is a message: the chip shows it for 4 s, over the periodic line, then hides again.
    app->captureStalled();
    EXPECT_FALSE(app->status()->isHidden());
    EXPECT_EQ(statusText(), "recovering capture…");
    advance(300ms);
    captureFrame();
    run();
    EXPECT_EQ(statusText(), "recovering capture…");
    // Frames keep coming meanwhile: the phone is there.
    advance(2s);
    captureFrame();
    advance(2s);
    EXPECT_TRUE(app->status()->isHidden());
    EXPECT_NE(statusText().find(" fps · screen capture · "), std::string::npos) << statusText();
    EXPECT_TRUE(app->deviceBadge()->isHidden());
    EXPECT_TRUE(app->linkBadge()->isHidden());
}

// The fixture's main executor, except that once armed it holds the first work posted from
// another thread (a frame on its way through the controller) until it is let go.
class HoldingMainExecutor final : public Executor {
public:
    explicit HoldingMainExecutor(std::shared_ptr<Executor> inner) : inner_(std::move(inner)) {}

    void post(std::function<void()> work) override {
        {
            std::unique_lock guard(lock_);
            if (armed_ && std::this_thread::get_id() != armedBy_) {
                armed_ = false;
                holding_ = true;
                changed_.notify_all();
                changed_.wait(guard, [this] { return !holding_; });
            }
        }
        inner_->post(std::move(work));
    }
    Cancellable postAfter(Nanoseconds delay, std::function<void()> work) override {
        return inner_->postAfter(delay, std::move(work));
    }
    bool isCurrent() const override { return inner_->isCurrent(); }
    const Clock& clock() const override { return inner_->clock(); }

    void arm() {
        std::lock_guard guard(lock_);
        armed_ = true;
        armedBy_ = std::this_thread::get_id();
    }
    bool waitUntilHolding() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 5s, [this] { return holding_; });
    }
    void letGo() {
        std::lock_guard guard(lock_);
        holding_ = false;
        changed_.notify_all();
    }

private:
    const std::shared_ptr<Executor> inner_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool holding_ = false;
    std::thread::id armedBy_;
};

// The live sources on the fake capture system and a recording socket, with their real threads.
class LiveVideoSourcesTest : public AppDelegateTest {
protected:
    LiveVideoSourcesTest() {
        // Each boot's session file names a video socket of its own.
        for (const UnixSocketTestServer* server : {&first, &second}) {
            EngineBehaviour ready;
            ready.kind.emplace<EngineBehaviour::Ready>().session = RsdSession{"fd00::1", folder.file("hid.sock"), server->path()};
            engines.queue(ready);
        }
        captureSystem->setDevices({CaptureDevice{"phone-1", "Tessaray Simulator", {CaptureMediaType::muxed}}});
    }
    ~LiveVideoSourcesTest() override {
        if (app) app->applicationWillTerminate();
    }
    void launchLive(std::shared_ptr<Executor> mainExecutor = nullptr) {
        auto deps = dependencies();
        if (mainExecutor) deps.mainExecutor = std::move(mainExecutor);
        deps.video = sources;
        deps.captureSystem = captureSystem;
        app = AppDelegate::create(AppArgs{}, std::move(deps));
        app->applicationDidFinishLaunching();
        run();
    }
    bool eventually(const std::function<bool()>& condition) {
        return QTest::qWaitFor(
            [&] {
                run();
                return condition();
            },
            5000);
    }

    TempDir folder;
    UnixSocketTestServer first{folder.file("first.sock")};
    UnixSocketTestServer second{folder.file("second.sock")};
    std::shared_ptr<FakeCaptureSystem> captureSystem = std::make_shared<FakeCaptureSystem>();
    std::shared_ptr<LiveVideoSources> sources = LiveVideoSources::make();
};

TEST_F(LiveVideoSourcesTest, EachBootReplacesBothSourcesAndTheCapturesFramesRevealTheMirror) {
    launchLive();
    // The launch has asked for the phone's screen already, before any session opens it.
    EXPECT_GE(captureSystem->record().discoveries, 1);
    EXPECT_TRUE(captureSystem->record().opened.empty());
    app->boot(phone, AppDelegate::BootOrigin::user);
    ASSERT_TRUE(eventually([&] { return first.byteCount() >= helloBytes && sources->capture() != nullptr; }));
    // The reader greets the session file's video socket.
    EXPECT_EQ(first.bytes().substr(0, 5), std::string("\x01RAK3", 5));
    ASSERT_TRUE(eventually([&] { return app->connectionState() == ConnectionState::connected("screen · Tessaray Simulator"); }))
        << app->connectionState().title();

    CaptureSample sample;
    sample.imageBuffer = *PixelBuffer::make(frameWidth, frameHeight, monotonicNow());
    sample.presentationTimeNs = monotonicNow();
    ASSERT_EQ(captureSystem->deliver(sample), 1);
    ASSERT_TRUE(eventually([&] { return app->didRevealMirror(); }));
    EXPECT_EQ(app->connectionState(), ConnectionState::connected("screen capture"));
    EXPECT_EQ(app->mirrorView()->videoSize(), (Size{frameWidth, frameHeight}));

    const auto firstCapture = sources->capture();
    const auto firstReader = sources->reader();
    app->boot(phone, AppDelegate::BootOrigin::user);
    ASSERT_TRUE(eventually([&] { return second.byteCount() >= helloBytes && sources->capture() != firstCapture; }));
    EXPECT_NE(sources->reader(), firstReader);
    EXPECT_EQ(first.connectionCount(), 1u);
    EXPECT_TRUE(eventually([&] { return !firstCapture->isRunning(); }));

    app->applicationWillTerminate();
    EXPECT_EQ(sources->capture(), nullptr);
    EXPECT_EQ(sources->reader(), nullptr);
    EXPECT_TRUE(eventually([&] { return !captureSystem->anySessionRunning(); }));
}

// The phone's screen device goes away (the phone is unplugged, or dies): the pill is no longer
// green and live as soon as that is known, without waiting for a stall of the picture; the next
// picture makes it live again.
TEST_F(LiveVideoSourcesTest, ThePillLeavesLiveAsSoonAsThePhonesDeviceGoes) {
    launchLive();
    app->boot(phone, AppDelegate::BootOrigin::user);
    ASSERT_TRUE(eventually([&] { return sources->capture() != nullptr; }));
    const auto deliver = [&] {
        CaptureSample sample;
        sample.imageBuffer = *PixelBuffer::make(frameWidth, frameHeight, monotonicNow());
        sample.presentationTimeNs = monotonicNow();
        return captureSystem->deliver(sample);
    };
    ASSERT_TRUE(eventually([&] { return deliver() == 1 && app->didRevealMirror(); }));
    const auto pill = [this] { return app->headerBar()->linkBadgeLabel()->text().toStdString(); };
    const auto dot = [this] {
        QWidget* view = app->headerBar()->statusDotView();
        return view->grab().toImage().pixelColor(view->width() / 2, view->height() / 2);
    };
    ASSERT_TRUE(eventually([&] { return dot() == Colors::systemGreen(); }));
    // The clock stands still: only the device's going can end the live state.
    captureSystem->disconnect("phone-1");
    EXPECT_TRUE(eventually([&] { return app->phoneStalled(); }));
    EXPECT_EQ(dot(), Colors::systemOrange());
    EXPECT_EQ(pill().find("Live"), std::string::npos) << pill();

    captureSystem->connect(CaptureDevice{"phone-1", "Tessaray Simulator", {CaptureMediaType::muxed}});
    EXPECT_TRUE(eventually([&] {
        if (deliver() == 1) advance(AppDelegate::livenessCheck);
        return !app->phoneStalled();
    }));
    EXPECT_TRUE(eventually([&] { return dot() == Colors::systemGreen(); }));
}

TEST_F(LiveVideoSourcesTest, AFrameInFlightAtQuitEndsBeforeTheControllerGoesOnTheMainThread) {
    const auto held = std::make_shared<HoldingMainExecutor>(loop);
    launchLive(held);
    app->boot(phone, AppDelegate::BootOrigin::user);
    ASSERT_TRUE(eventually([&] { return app->connectionState() == ConnectionState::connected("screen · Tessaray Simulator"); }))
        << app->connectionState().title();

    // The frame stops inside the controller, on the capture's frame queue, while the main thread
    // shuts down and lets the controller go.
    held->arm();
    CaptureSample sample;
    sample.imageBuffer = *PixelBuffer::make(frameWidth, frameHeight, monotonicNow());
    ASSERT_EQ(captureSystem->deliver(sample), 1);
    ASSERT_TRUE(held->waitUntilHolding());
    std::thread letGo([&] {
        std::this_thread::sleep_for(300ms);
        held->letGo();
    });
    app->applicationWillTerminate();
    const std::weak_ptr<AppDelegate> controller = app;
    app.reset();
    const bool goneHere = controller.expired();
    letGo.join();
    EXPECT_TRUE(goneHere) << "the frame's thread still held the controller";
}

}  // namespace
}  // namespace tessaray::testing
