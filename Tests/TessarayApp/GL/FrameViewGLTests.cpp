// The mirror view drawing with OpenGL on the X server stand-in, read back from the surface.
#include "FrameViewFixture.h"

#include "Support/Clock.h"
#include "Support/Executor.h"
#include "TessarayApp/App/QtMainExecutor.h"
#include "TessarayApp/Mirror/GLMirrorRenderer.h"
#include "TestSupport/EnvironmentScope.h"

#include <QCoreApplication>
#include <QOpenGLWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using testing::EngineRing;

// Handles events for the whole span and never returns early, unlike QTest::qWaitFor. The tests use
// it where something must not happen, such as a second draw or a late acknowledgement, so the time
// has to pass in full.
void runLoopFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Shows a real 200 × 100 view with the OpenGL renderer forced on, and records the sequence numbers
// the view reports as displayed. Tests feed it ring frames through draw() or capture frames
// through present(), then read pixels back from surface_.
class FrameViewGLTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment_.set("TESSARAY_CAPTURE_FPS", "60");
        FrameView::Dependencies dependencies;
        dependencies.control = std::make_shared<testing::SilentPhone>();
        // The view is given a bare pointer, so main_ has to outlive it.
        dependencies.mainQueue = &main_;
        // Xvfb has only Mesa's software rasteriser, where the view would paint without OpenGL.
        dependencies.renderer = std::make_shared<GLMirrorRenderer>();
        view_ = std::make_unique<FrameView>(std::move(dependencies));
        // The callback writes to the fixture under lock_, and acknowledged() returns a copy taken
        // under the same lock, so tests can read while the view is still reporting.
        view_->setOnDisplayed([this](std::uint32_t seq, std::uint64_t) {
            std::lock_guard guard(lock_);
            acknowledged_.push_back(seq);
        });
        // Every pixel position in the tests assumes this size. The window must be exposed before a
        // draw can be expected.
        view_->resize(200, 100);
        view_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
        surface_ = view_->findChild<QOpenGLWidget*>();
        ASSERT_NE(surface_, nullptr) << "the view did not choose the OpenGL renderer";
    }

    // The view goes first because lock_ and acknowledged_ are declared after view_ and would
    // otherwise be destroyed before it, while its callback still refers to them.
    void TearDown() override { view_.reset(); }

    std::vector<std::uint32_t> acknowledged() {
        std::lock_guard guard(lock_);
        return acknowledged_;
    }

    // Announces the frame and waits until the view has acknowledged it.
    void draw(FrameView::PendingFrame frame) {
        // Read before the move below gives the frame away.
        const auto seq = frame.seq;
        view_->setPending(std::move(frame));
        view_->tickFrame();
        // Compares only the newest acknowledgement, so a number equal to the previous one would
        // end the wait before the new frame is drawn. Callers therefore count upwards.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            const auto seen = acknowledged();
            return !seen.empty() && seen.back() == seq;
        }));
    }

    testing::EnvironmentScope environment_;
    QtMainExecutor main_;
    std::unique_ptr<FrameView> view_;
    QOpenGLWidget* surface_ = nullptr;
    std::mutex lock_;
    std::vector<std::uint32_t> acknowledged_;
};

TEST_F(FrameViewGLTest, PicturesSitInTheContentRectangleWithBlackBars) {
    // The picture's upper half red and lower half blue, so that a flipped strip shows too.
    struct Case {
        const char* name;
        Size videoSize;
        int frameWidth, frameHeight;
        QRect picture;  // in the 200 × 100 surface
    };
    // The picture is scaled to fit and centred. 50 × 100 already fills the height, leaving (200 -
    // 50) / 2 = 75 on each side; 400 × 100 is halved to 200 × 50, leaving 25 above and below; 30 ×
    // 60 grows to 50 × 100.
    const Case cases[] = {
        {"tall video, bars left and right", {50, 100}, 40, 80, QRect(75, 0, 50, 100)},
        {"wide video, bars above and below", {400, 100}, 80, 20, QRect(0, 25, 200, 50)},
        {"no size noted: the frame's own", {0, 0}, 30, 60, QRect(75, 0, 50, 100)},
    };
    std::uint32_t seq = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRing ring(c.frameWidth, c.frameHeight);
        view_->bind(ring.binding());
        view_->setVideoSize(c.videoSize);
        draw(ring.frame(0, ++seq, 0, Qt::red, Qt::blue, c.frameHeight / 2));
        const QImage image = surface_->grabFramebuffer();
        ASSERT_EQ(image.size(), QSize(200, 100));
        const QRect& p = c.picture;
        // The samples sit a few pixels inside the edges, clear of any blending there.
        EXPECT_EQ(image.pixelColor(p.center().x(), p.top() + 3), QColor(Qt::red));
        EXPECT_EQ(image.pixelColor(p.center().x(), p.bottom() - 3), QColor(Qt::blue));
        EXPECT_EQ(image.pixelColor(p.left() + 2, p.top() + 3), QColor(Qt::red));
        EXPECT_EQ(image.pixelColor(p.right() - 2, p.bottom() - 3), QColor(Qt::blue));
        // Just outside the picture, where there is room for a bar.
        for (const QPoint outside : {QPoint(p.left() - 2, p.center().y()), QPoint(p.right() + 2, p.center().y()),
                                     QPoint(p.center().x(), p.top() - 2), QPoint(p.center().x(), p.bottom() + 2)})
            if (image.rect().contains(outside)) {
                // For the tall picture, x = 73 and x = 126 are checked at mid-height, while y = -2
                // and y = 101 fall off the surface and are skipped.
                EXPECT_EQ(image.pixelColor(outside), QColor(Qt::black)) << outside.x() << "," << outside.y();
            }
    }
}

// Drawn through OpenGL, the picture cannot be clipped by its parent; its corners are covered.
TEST_F(FrameViewGLTest, ThePictureIsClippedToTheRoundedCorners) {
    view_->setRoundedCorners(23, Qt::red);
    // 20 × 10 has the surface's own 2:1 shape, so no bars reach the corners.
    view_->present(testing::captureFrame(20, 10, Qt::white));
    ASSERT_TRUE(QTest::qWaitFor([&] { return surface_->grabFramebuffer().pixelColor(100, 50) == QColor(Qt::white); }));
    // Grabs the whole view, not just the OpenGL surface, so that whatever covers the corners is in
    // the image.
    const QImage image = view_->grab().toImage();
    EXPECT_EQ(image.pixelColor(1, 1), QColor(Qt::red));
    EXPECT_EQ(image.pixelColor(198, 98), QColor(Qt::red));
    EXPECT_EQ(image.pixelColor(100, 50), QColor(Qt::white));
    // With radius 23 the corner's circle is centred near (23, 23). This point is 22 away and stays
    // white, whereas (1, 1) is about 31 away and is covered.
    EXPECT_EQ(image.pixelColor(23, 1), QColor(Qt::white));
}

TEST_F(FrameViewGLTest, TwoFramesBeforeADrawGiveOneDrawOfTheNewerAndOneAcknowledgement) {
    EngineRing ring(20, 40);
    view_->bind(ring.binding());
    // Both arrive before the main loop runs the draw they asked for.
    view_->setPending(ring.frame(0, 7, 0, Qt::red));
    view_->tickFrame();
    // Uses another slot, so the first frame's pixels are left intact and green can only come from
    // the newer frame.
    view_->setPending(ring.frame(1, 8, 0, Qt::green));
    view_->tickFrame();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !acknowledged().empty(); }));
    // Leaves time for a second acknowledgement to turn up; the exact comparison below would then
    // fail.
    runLoopFor(100ms);
    EXPECT_EQ(acknowledged(), std::vector<std::uint32_t>{8});
    EXPECT_EQ(surface_->grabFramebuffer().pixelColor(100, 50), QColor(Qt::green));
}

TEST_F(FrameViewGLTest, TheFirstCaptureFrameSwitchesToContinuousDrawing) {
    std::atomic<int> swaps{0};
    QObject::connect(surface_, &QOpenGLWidget::frameSwapped, [&swaps] { ++swaps; });
    EngineRing ring(20, 40);
    view_->bind(ring.binding());
    draw(ring.frame(0, 1, 0, Qt::red));
    // Lets draws still under way finish before the count is reset.
    runLoopFor(100ms);
    // On demand: nothing asks for a draw, so none comes.
    swaps = 0;
    runLoopFor(300ms);
    EXPECT_EQ(swaps.load(), 0);
    EXPECT_FALSE(view_->continuousCapture());

    // A phone whose picture changes at the capture's rate: a frame every 1/60 s for over a second,
    // the last one green.
    SerialQueue captureQueue("tessaray.test.capture-frames");
    std::atomic<bool> presented{false};
    // Colours alternate so that each frame differs from the last; i = 79 is odd, which makes the
    // final one green. 80 frames at 16 ms take about 1.3 s.
    for (int i = 0; i < 80; ++i) {
        captureQueue.post([this, i] {
            view_->present(testing::captureFrame(20, 40, i % 2 == 1 ? Qt::green : Qt::blue));
            std::this_thread::sleep_for(16ms);
        });
    }
    // The queue runs its work in order, so this is set only after the last frame has been
    // presented.
    captureQueue.post([&presented] { presented = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return view_->continuousCapture(); }));
    runLoopFor(500ms);
    // About 30 at 60 per second; a loaded machine draws fewer, but far more than none.
    EXPECT_GE(swaps.load(), 5);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view_->fps() > 0; }, 3000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return presented.load(); }, 10000));
    runLoopFor(100ms);
    EXPECT_TRUE(view_->zeroCopySlots());
    EXPECT_EQ(surface_->grabFramebuffer().pixelColor(100, 50), QColor(Qt::green));
}

TEST_F(FrameViewGLTest, OnlyFramesWithAProductionTimeAddLatencySamples) {
    struct Case {
        const char* name;
        bool stamped;
        std::size_t samples;
    };
    const Case cases[] = {{"production time 0", false, 0}, {"stamped 5 ms ago", true, 1}};
    std::uint32_t seq = 0;
    EngineRing ring(20, 40);
    view_->bind(ring.binding());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The samples add up across the cases, so each case compares the count before and after
        // its own draw.
        const std::size_t before = view_->presentLatency().snapshot().count;
        // 5'000'000 ns is 5 ms. The draw comes later still, so the measured latency cannot be
        // below that.
        const std::uint64_t produced = c.stamped ? monotonicNow() - 5'000'000 : 0;
        draw(ring.frame(0, ++seq, produced, Qt::red));
        const auto after = view_->presentLatency().snapshot();
        EXPECT_EQ(after.count - before, c.samples);
        if (c.samples != 0) {
            EXPECT_GE(after.p95Ms, 5.0);
        }
        // A frame without a production time must still be drawn, even though it adds no sample.
        EXPECT_EQ(surface_->grabFramebuffer().pixelColor(100, 50), QColor(Qt::red));
    }
}

}  // namespace
}  // namespace tessaray
