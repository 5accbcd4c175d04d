// The mirror view's frame handling on the offscreen platform, drawn by the raster renderer.
#include "GL/FrameViewFixture.h"

#include "Support/Clock.h"
#include "Support/Executor.h"
#include "TessarayApp/App/QtMainExecutor.h"
#include "TessarayApp/Mirror/GLMirrorRenderer.h"
#include "TessarayApp/Mirror/RasterMirrorRenderer.h"

#include <QCoreApplication>
#include <QImage>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using testing::EngineRing;

// The raster renderer, with a look at what the view asks of it.
class WatchedRenderer final : public MirrorRenderer {
public:
    // Called before the view's paint handler, and with every engine frame uploaded.
    std::function<void()> beforePaint;
    std::function<void(const EngineFramePixels&)> onUpload;

    QWidget* surface() const override { return inner_.surface(); }
    void setPaintHandler(std::function<void()> handler) override {
        if (!handler) return inner_.setPaintHandler({});
        inner_.setPaintHandler([this, handler = std::move(handler)] {
            if (beforePaint) beforePaint();
            handler();
        });
    }
    void requestPaint() override {
        ++paintRequests;
        inner_.requestPaint();
    }
    int paintRequests = 0;
    Size drawableSize() const override { return inner_.drawableSize(); }
    void clear() override { inner_.clear(); }
    bool upload(const EngineFramePixels& frame) override {
        if (onUpload) onUpload(frame);
        return inner_.upload(frame);
    }
    std::optional<Size> uploadedSize() const override { return inner_.uploadedSize(); }
    void drawUploaded(const Rect& viewport) override { inner_.drawUploaded(viewport); }
    void drawCapture(const CaptureFrameRing::Slot& slot, const Rect& viewport) override {
        inner_.drawCapture(slot, viewport);
    }

private:
    RasterMirrorRenderer inner_;
};

std::uint32_t seqIn(const EngineFramePixels& frame) {
    std::uint32_t seq = 0;
    std::memcpy(&seq, frame.data, sizeof(seq));
    return seq;
}

// A view on the offscreen platform with its renderer watched and its acknowledgements recorded.
class FrameViewTest : public ::testing::Test {
protected:
    void makeView(Executor& mainQueue, const Clock* clock = nullptr) {
        renderer_ = std::make_shared<WatchedRenderer>();
        renderer_->onUpload = [this](const EngineFramePixels& frame) { uploads_.push_back(frame); };
        FrameView::Dependencies dependencies;
        dependencies.control = std::make_shared<testing::SilentPhone>();
        dependencies.renderer = renderer_;
        dependencies.clock = clock;
        dependencies.mainQueue = &mainQueue;
        view_ = std::make_unique<FrameView>(std::move(dependencies));
        view_->setOnDisplayed([this](std::uint32_t seq, std::uint64_t) { acknowledged_.push_back(seq); });
        view_->resize(200, 100);
    }

    void showView() {
        view_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
    }

    QColor centre() { return renderer_->surface()->grab().toImage().pixelColor(100, 50); }

    std::shared_ptr<WatchedRenderer> renderer_;
    std::unique_ptr<FrameView> view_;
    // Main thread only: callbacks of the view's draws.
    std::vector<EngineFramePixels> uploads_;
    std::vector<std::uint32_t> acknowledged_;
};

TEST_F(FrameViewTest, WithoutCaptureOnlyTheNewestFrameIsDrawnAndAcknowledgementsOnlyMoveOn) {
    constexpr int slotCount = 3;
    constexpr std::uint32_t frameCount = 150;
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        QtMainExecutor main;
        makeView(main);
        showView();
        EngineRing ring(8, 8, slotCount);
        const RingBinding binding = ring.binding();
        view_->bind(binding);

        std::atomic<std::uint32_t> published{0};
        std::atomic<std::uint32_t> acknowledgedUpTo{0};
        std::uint32_t newestAtPaint = 0;
        std::vector<std::uint32_t> drawn;
        bool drewStale = false;
        std::mt19937 stalls(seed + 100);
        renderer_->beforePaint = [&] { newestAtPaint = published.load(); };
        renderer_->onUpload = [&](const EngineFramePixels& frame) {
            const auto seq = seqIn(frame);
            drawn.push_back(seq);
            // The frame taken is at least as new as every frame announced before the paint began.
            if (seq < newestAtPaint) drewStale = true;
            // The main thread stalls now and then, so that frames pile up behind a draw.
            if (stalls() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(stalls() % 3000));
        };
        view_->setOnDisplayed([&](std::uint32_t seq, std::uint64_t) {
            acknowledged_.push_back(seq);
            acknowledgedUpTo = seq;
        });

        // The engine: a slot is written again only once its frame (or a later one) is acknowledged.
        std::thread producer([&] {
            std::mt19937 random(seed);
            std::vector<std::uint32_t> inSlot(slotCount, 0);
            for (std::uint32_t seq = 1; seq <= frameCount; ++seq) {
                const int slot = static_cast<int>(seq % slotCount);
                const auto giveUp = std::chrono::steady_clock::now() + 5s;
                while (acknowledgedUpTo.load() < inSlot[slot] && std::chrono::steady_clock::now() < giveUp)
                    std::this_thread::sleep_for(100us);
                inSlot[slot] = seq;
                std::memcpy(const_cast<std::byte*>(binding.slotAddress(slot)), &seq, sizeof(seq));
                view_->setPending({slot, seq, 0, binding.mapping});
                published = seq;
                view_->tickFrame();
                // Bursts of back-to-back frames, then pauses of up to 3 ms.
                if (random() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            }
        });
        const bool finished = QTest::qWaitFor([&] { return acknowledgedUpTo.load() == frameCount; }, 20000);
        producer.join();
        ASSERT_TRUE(finished) << "last acknowledged " << acknowledgedUpTo.load();

        EXPECT_FALSE(drewStale);
        ASSERT_FALSE(drawn.empty());
        EXPECT_EQ(drawn.back(), frameCount);
        EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.end()) &&
                    std::adjacent_find(drawn.begin(), drawn.end()) == drawn.end());
        // Every frame drawn is acknowledged once, and an acknowledgement never goes back.
        EXPECT_EQ(acknowledged_, drawn);
        view_.reset();
        acknowledged_.clear();
    }
}

TEST_F(FrameViewTest, AViewNotOnScreenAcknowledgesFramesAtOnce) {
    struct Case {
        const char* name;
        bool shownThenHidden;
    };
    for (const Case c : {Case{"never shown", false}, Case{"hidden", true}}) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        ManualExecutor main(clock);
        makeView(main, &clock);
        if (c.shownThenHidden) {
            showView();
            view_->hide();
        }
        EngineRing ring(8, 8);
        view_->bind(ring.binding());
        view_->setPending(ring.frame(0, 41, 0, Qt::red));
        view_->tickFrame();
        main.runUntilIdle();
        EXPECT_EQ(acknowledged_, std::vector<std::uint32_t>{41});
        QCoreApplication::processEvents();
        EXPECT_TRUE(uploads_.empty());
        view_.reset();
        acknowledged_.clear();
    }
}

TEST_F(FrameViewTest, FramesThatCannotBeAddressedAreAcknowledgedAndNotDrawn) {
    VirtualClock clock;
    ManualExecutor main(clock);
    makeView(main, &clock);
    showView();
    EngineRing bound(8, 8, 3);
    EngineRing other(8, 8, 3);
    struct Case {
        const char* name;
        FrameView::PendingFrame frame;
    };
    Case cases[] = {
        {"a frame of another ring", other.frame(0, 1, 0, Qt::red)},
        {"a slot beyond the ring", {3, 2, 0, bound.binding().mapping}},
        {"a negative slot", {-1, 3, 0, bound.binding().mapping}},
        {"a frame without its mapping", {0, 4, 0, SharedMapping()}},
    };
    view_->bind(bound.binding());
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seq = c.frame.seq;
        view_->setPending(std::move(c.frame));
        view_->tickFrame();
        main.runUntilIdle();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !acknowledged_.empty() && acknowledged_.back() == seq; }));
        EXPECT_TRUE(uploads_.empty());
    }
    // The bound ring itself still draws.
    view_->setPending(bound.frame(1, 5, 0, Qt::red));
    view_->tickFrame();
    main.runUntilIdle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return acknowledged_.back() == 5; }));
    EXPECT_EQ(uploads_.size(), 1u);
    EXPECT_EQ(centre(), QColor(Qt::red));
}

// The picture's square corners must not stick out past the rounded bezel.
TEST_F(FrameViewTest, ThePictureIsClippedToTheRoundedCorners) {
    VirtualClock clock;
    ManualExecutor main(clock);
    makeView(main, &clock);
    view_->resize(200, 120);
    showView();
    view_->setRoundedCorners(23, Qt::red);
    view_->present(testing::captureFrame(20, 12, Qt::white));
    const QImage image = view_->grab().toImage();
    for (const QPoint corner : {QPoint(1, 1), QPoint(198, 1), QPoint(1, 118), QPoint(198, 118), QPoint(5, 3)})
        EXPECT_EQ(image.pixelColor(corner), QColor(Qt::red)) << corner.x() << "," << corner.y();
    for (const QPoint inside : {QPoint(100, 60), QPoint(20, 20), QPoint(180, 100), QPoint(23, 1), QPoint(1, 60)})
        EXPECT_EQ(image.pixelColor(inside), QColor(Qt::white)) << inside.x() << "," << inside.y();
}

TEST_F(FrameViewTest, AStaleCaptureLetsEngineFramesDrawUntilItRecovers) {
    VirtualClock clock;
    ManualExecutor main(clock);
    makeView(main, &clock);
    showView();
    // A tall picture in the wide view: bars left and right.
    view_->setVideoSize({50, 100});
    EngineRing ring(10, 20);
    view_->bind(ring.binding());
    const auto announce = [&](std::uint32_t seq, QColor colour) {
        view_->setPending(ring.frame(0, seq, 0, colour));
        view_->tickFrame();
        main.runUntilIdle();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !acknowledged_.empty() && acknowledged_.back() == seq; }));
    };

    const PixelBuffer green = testing::captureFrame(10, 20, Qt::green);
    view_->present(green);
    announce(1, Qt::red);
    EXPECT_TRUE(uploads_.empty()) << "a fresh capture has the picture";
    EXPECT_EQ(centre(), QColor(Qt::green));

    clock.advance(1900ms);
    announce(2, Qt::red);
    EXPECT_TRUE(uploads_.empty()) << "still fresh";

    clock.advance(200ms);
    announce(3, Qt::red);
    EXPECT_EQ(uploads_.size(), 1u);
    EXPECT_EQ(centre(), QColor(Qt::red));
    EXPECT_EQ(renderer_->surface()->grab().toImage().pixelColor(10, 50), QColor(Qt::black));
    EXPECT_FALSE(view_->lastPixelBuffer()->sharesPixels(green)) << "the outputs follow the picture drawn";

    // A still phone's word that it still shows its picture makes the capture fresh again, and the
    // capture's picture goes back on screen.
    int paints = 0;
    renderer_->beforePaint = [&] { ++paints; };
    view_->present(green.repeated(clock.now()));
    main.runUntilIdle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return paints > 0; }));
    EXPECT_EQ(centre(), QColor(Qt::green));
    EXPECT_TRUE(view_->lastPixelBuffer()->sharesPixels(green));
    announce(4, Qt::red);
    EXPECT_EQ(uploads_.size(), 1u) << "fresh again";

    view_->present(testing::captureFrame(10, 20, Qt::blue));
    EXPECT_EQ(centre(), QColor(Qt::blue));
    announce(5, Qt::red);
    EXPECT_EQ(uploads_.size(), 1u);
    EXPECT_EQ(centre(), QColor(Qt::blue));
}

// A still phone's capture hands out the memory it already delivered: such a repeat is not
// painted, and any other buffer is a picture of its own, painted in full at once, even when its
// pixels are those on screen but for a few rows (a phone that restarted on another screen).
TEST_F(FrameViewTest, RepeatsAreNotPaintedAndEveryOtherBufferIsPaintedAtOnce) {
    VirtualClock clock;
    ManualExecutor main(clock);
    makeView(main, &clock);
    showView();
    int paints = 0;
    renderer_->beforePaint = [&] { ++paints; };
    const auto settle = [&] {
        main.runUntilIdle();
        QCoreApplication::processEvents();
    };
    const PixelBuffer green = testing::captureFrame(64, 128, Qt::green);
    view_->present(green);
    settle();
    ASSERT_EQ(paints, 1);
    ASSERT_EQ(centre(), QColor(Qt::green));
    paints = 0;

    for (int i = 0; i < 12; ++i) {
        clock.advance(8ms);
        view_->present(green.repeated(clock.now()));
        settle();
    }
    EXPECT_EQ(paints, 0);
    // The view keeps the buffer it has for screenshots and the streams.
    ASSERT_TRUE(view_->lastPixelBuffer());
    EXPECT_TRUE(view_->lastPixelBuffer()->sameImage(green));

    // A buffer of its own with the same bytes, then one whose top rows alone differ.
    view_->present(testing::captureFrame(64, 128, Qt::green));
    settle();
    EXPECT_EQ(paints, 1);
    PixelBuffer strip = testing::captureFrame(64, 128, Qt::green);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 64; ++x) std::memcpy(strip.mutableData() + y * strip.bytesPerRow() + 4 * x, "\xff\0\0\xff", 4);
    view_->present(strip);
    settle();
    EXPECT_EQ(paints, 2);
    const QImage picture = renderer_->surface()->grab().toImage();
    EXPECT_EQ(picture.pixelColor(100, 1), QColor(Qt::blue));
    EXPECT_EQ(picture.pixelColor(100, 50), QColor(Qt::green));
}

// Qt paints parts of the surface on its own, under a chip or a badge that changed: such a paint
// draws the newest picture into that part only, and the new picture is still painted in full.
TEST_F(FrameViewTest, APaintOfAPartDoesNotStandForTheNewPicture) {
    VirtualClock clock;
    ManualExecutor main(clock);
    makeView(main, &clock);
    showView();
    view_->present(testing::captureFrame(64, 128, Qt::green));
    main.advance(100ms);
    QCoreApplication::processEvents();
    const int requested = renderer_->paintRequests;

    view_->present(testing::captureFrame(64, 128, Qt::blue));
    renderer_->surface()->repaint(QRect(0, 0, 12, 12));
    main.advance(100ms);
    QCoreApplication::processEvents();
    EXPECT_GT(renderer_->paintRequests, requested) << "the whole surface is asked to paint the new picture";
}

// Counts what the view hands to the live streams.
class CountingStreamSink final : public MirrorStreamSink {
public:
    bool hasH264Subscribers() const override { return true; }
    bool hasFrameSubscribers() const override { return false; }
    void pushFrame(std::string) override {}
    void encodeH264(const PixelBuffer&) override { ++frames; }
    std::atomic<int> frames{0};
};

// A picture that stops changing is no longer drawn nor streamed (beyond the streams'
// keep-alive), and the view's frame rate falls to the draws it really makes.
TEST_F(FrameViewTest, AStillPictureIsNeitherDrawnNorStreamedAndTheRateFallsToZero) {
    VirtualClock clock;
    ManualExecutor main(clock);
    makeView(main, &clock);
    showView();
    auto sink = std::make_shared<CountingStreamSink>();
    view_->setStreamSink(sink);
    int paints = 0;
    renderer_->beforePaint = [&] { ++paints; };
    const auto at120 = [&](const PixelBuffer& frame) {
        view_->present(frame);
        main.advance(8334us);
        QCoreApplication::processEvents();
    };
    for (int i = 0; i < 150; ++i) at120(testing::captureFrame(32, 64, i % 2 == 0 ? Qt::blue : Qt::green));
    EXPECT_GT(view_->fps(), 100);
    EXPECT_GT(paints, 140);
    EXPECT_EQ(sink->frames, 150);

    paints = 0;
    sink->frames = 0;
    // Two and a half seconds of the same picture, told twice a second as a still phone does.
    const PixelBuffer still = *view_->lastPixelBuffer();
    for (int i = 0; i < 300; ++i) {
        if (i % 60 == 0) view_->present(still.repeated(clock.now()));
        main.advance(8334us);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(paints, 0);
    EXPECT_LE(view_->fps(), 1);
    EXPECT_GE(sink->frames, 2) << "a keep-alive each second";
    EXPECT_LE(sink->frames, 3);
}

// From the first capture frame on, each new picture asks for one paint, however many arrive
// before it runs; between pictures the view has nothing waiting on the main thread.
TEST_F(FrameViewTest, EachNewPictureAsksForOnePaintAndAStillViewWaitsForNothing) {
    VirtualClock clock;
    ManualExecutor main(clock);
    makeView(main, &clock);
    showView();
    int paints = 0;
    renderer_->beforePaint = [&] { ++paints; };
    EngineRing ring(10, 20);
    view_->bind(ring.binding());
    EXPECT_FALSE(view_->zeroCopySlots());

    const PixelBuffer frame = testing::captureFrame(10, 20, Qt::green);
    view_->present(frame);
    EXPECT_TRUE(view_->continuousCapture());
    EXPECT_TRUE(view_->zeroCopySlots());
    ASSERT_TRUE(view_->lastPixelBuffer());
    EXPECT_TRUE(view_->lastPixelBuffer()->sameImage(frame));
    main.runUntilIdle();
    QCoreApplication::processEvents();
    EXPECT_EQ(paints, 1);
    EXPECT_EQ(main.pendingCount(), 0u) << "a still picture keeps nothing waiting";

    // Two pictures before the main thread comes round: one paint, of the newer.
    view_->present(testing::captureFrame(10, 20, Qt::blue));
    view_->present(testing::captureFrame(10, 20, Qt::red));
    EXPECT_EQ(main.pendingCount(), 1u);
    main.runUntilIdle();
    QCoreApplication::processEvents();
    EXPECT_EQ(paints, 2);
    main.advance(10s);
    QCoreApplication::processEvents();
    EXPECT_EQ(paints, 2);
    EXPECT_EQ(main.pendingCount(), 0u);
    EXPECT_EQ(centre(), QColor(Qt::red));

    // A new binding: its slots are uploaded, not drawn in place.
    view_->bind(ring.binding());
    EXPECT_FALSE(view_->zeroCopySlots());
}

TEST(FrameViewCaptureSlotsTest, TheEnvironmentsCountIsADecimalIntegerOfAtLeastFour) {
    struct Case {
        const char* value;
        int slots;
    };
    const Case cases[] = {
        {"3", 4},      {"12", 12},  {"+8", 8},   {"-5", 4},   {"0012", 12}, {"abc", 6},
        {"", 6},       {nullptr, 6}, {"+", 6},   {"-", 6},    {"+-5", 6},   {" 5", 6},
        {"5 ", 6},     {"5x", 6},    {"1e3", 6},
        {"9223372036854775807", 64},  {"-9223372036854775808", 4},
        {"9223372036854775808", 6},   {"-9223372036854775809", 6},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FrameView::captureSlotCount(c.value), c.slots) << (c.value ? c.value : "unset");
}

// On Mesa's software rasterisers the view paints without OpenGL; a graphics processor's driver,
// whatever its vendor, keeps OpenGL.
TEST(GLMirrorRendererTest, MesasSoftwareRasterisersAreToldFromGraphicsProcessors) {
    const std::vector<std::pair<const char*, bool>> cases{
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"SWR (LLVM 15.0.6, 256 bits)", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
        {"virgl (Mesa Intel(R) UHD Graphics)", false},
        {"", false},
    };
    for (const auto& [name, software] : cases)
        EXPECT_EQ(GLMirrorRenderer::isSoftwareRendererName(QByteArray(name)), software) << name;
}

}  // namespace
}  // namespace tessaray
