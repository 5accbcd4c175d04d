// The phone's bezel, its shadow and the mirror's rounded corners, judged by the window's pixels
// and by what a new picture makes the window paint again.
#include "AppDelegateFixture.h"
#include "GL/FrameViewFixture.h"

#include "ControlKit/TessaraySettings.h"
#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/OverlayCard.h"
#include "TessarayApp/Mirror/FrameView.h"
#include "TessarayApp/Mirror/MirrorStageView.h"

#include <QCoreApplication>
#include <QImage>
#include <QPointer>

#include <cstdlib>
#include <map>
#include <string>

namespace tessaray::testing {
namespace {

// Counts the paint events of named widgets.
class PaintCounter final : public QObject {
public:
    void watch(const std::string& name, QWidget* widget) {
        ASSERT_NE(widget, nullptr) << name;
        names_[widget] = name;
        counts_[name] = 0;
        widget->installEventFilter(this);
    }
    std::map<std::string, int> counts() const { return counts_; }
    void reset() {
        for (auto& [name, count] : counts_) count = 0;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            if (const auto found = names_.find(watched); found != names_.end()) ++counts_[found->second];
        }
        return false;
    }

private:
    std::map<QObject*, std::string> names_;
    std::map<std::string, int> counts_;
};

class BezelPaintTest : public AppDelegateTest {
protected:
    void launchWithPicture(QColor colour) {
        TessaraySettings::setSetupChecklistSeen(true);
        AppArgs args;
        args.udid = phone.udid;
        launch(std::move(args));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app->window()));
        app->mirrorView()->present(captureFrame(117, 253, colour));
        run();
    }
    // The cards laid over the window while the phone connects, which animate, out of the way.
    void hideOverlays() const {
        for (OverlayCard* card : app->window()->findChildren<OverlayCard*>()) card->hide();
        settle();
    }
    // Paints the window as the screen shows it, in the window's own coordinates.
    QImage windowPixels() const {
        hideOverlays();
        return app->window()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }
    // The bezel's rectangle in the window.
    QRect bezelInWindow() const {
        QWidget* bezel = app->stage()->bezel;
        return QRect(bezel->mapTo(app->window(), QPoint(0, 0)), bezel->size());
    }
};

TEST_F(BezelPaintTest, TheBezelCastsItsShadowAndTheMirrorsCornersAreMasked) {
    launchWithPicture(Qt::white);
    const QImage image = windowPixels();
    const QRect bezel = bezelInWindow();
    const QRect mirror(app->mirrorView()->mapTo(app->window(), QPoint(0, 0)), app->mirrorView()->size());
    const QRgb background = Colors::windowBackground().rgb();
    const QColor bezelFill = QColor::fromRgbF(0.04f, 0.04f, 0.04f);
    const auto near = [](QRgb pixel, QColor expected, int tolerance) {
        return std::abs(qRed(pixel) - expected.red()) <= tolerance && std::abs(qGreen(pixel) - expected.green()) <= tolerance &&
               std::abs(qBlue(pixel) - expected.blue()) <= tolerance;
    };
    // Outside the bezel's rounded corners the shadow darkens the window, more below than above.
    const int top = qGray(image.pixel(bezel.left() + 1, bezel.top() + 1));
    const int bottom = qGray(image.pixel(bezel.left() + 1, bezel.bottom() - 1));
    EXPECT_LE(top, qGray(background));
    EXPECT_LT(bottom, top);
    // The bezel's fill between its edge and the mirror, and in the mirror's masked corners.
    for (const QPoint p : {QPoint(bezel.center().x(), bezel.top() + 2), QPoint(mirror.left() + 1, mirror.top() + 1),
                           QPoint(mirror.right() - 1, mirror.top() + 1), QPoint(mirror.left() + 1, mirror.bottom() - 1),
                           QPoint(mirror.right() - 1, mirror.bottom() - 1)})
        EXPECT_TRUE(near(image.pixel(p), bezelFill, 3)) << p.x() << "," << p.y() << " " << std::hex << image.pixel(p);
    // The picture inside, up to the corners' curve (away from the badges and the status line).
    for (const QPoint p : {mirror.center(), QPoint(mirror.left() + 8, mirror.top() + 50),
                           QPoint(mirror.right() - 8, mirror.bottom() - 50)})
        EXPECT_TRUE(near(image.pixel(p), Qt::white, 0)) << p.x() << "," << p.y() << " " << std::hex << image.pixel(p);
}

// A new picture of the same size repaints the mirror's picture only: the bezel, its fill and its
// shadow do not change, so they are not painted again.
TEST_F(BezelPaintTest, NewPicturesRepaintNothingOfTheBezelOrItsShadow) {
    launchWithPicture(Qt::white);
    hideOverlays();
    PaintCounter painted;
    MirrorStageView* stage = app->stage();
    painted.watch("bezel", stage->bezel);
    for (QWidget* child : stage->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child != stage->bezel) painted.watch("shadow", child);
    QWidget* surface = nullptr;
    for (QWidget* child : app->mirrorView()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->testAttribute(Qt::WA_OpaquePaintEvent)) surface = child;
    painted.watch("picture", surface);
    painted.reset();
    const QColor colours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow};
    for (const QColor& colour : colours) {
        const int before = painted.counts()["picture"];
        app->mirrorView()->present(captureFrame(117, 253, colour));
        ASSERT_TRUE(QTest::qWaitFor([&] {
            run();
            return painted.counts()["picture"] > before;
        }));
    }
    const auto counts = painted.counts();
    EXPECT_EQ(counts.at("bezel"), 0);
    EXPECT_EQ(counts.at("shadow"), 0);
}

}  // namespace
}  // namespace tessaray::testing
