/*
 * Draws a dot, and for swipes an arrow, over the mirror and fades them out. Showing either cancels
 * the pending fade and sets full opacity; an arrow also schedules its own fade, while a plain dot
 * stays until scheduleFade() or hideIndicator() is called. A scheduled fade waits on the main
 * queue, then an animation lowers the opacity and at its end clears the arrow and hides the
 * widget.
 */
#include "TessarayApp/Mirror/TouchIndicatorOverlay.h"

#include <QPainter>
#include <QPointer>
#include <QVariantAnimation>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

namespace tessaray {
namespace {

constexpr double pressedDiameter = 48;
constexpr double releasedDiameter = 40;
constexpr double barbLength = 16;
constexpr double barbAngle = std::numbers::pi / 7;
constexpr int fadeMilliseconds = 250;

QColor systemBlue(double alpha) {
    QColor blue(0, 122, 255);
    blue.setAlphaF(static_cast<float>(alpha));
    return blue;
}

}  // namespace

TouchIndicatorOverlay::TouchIndicatorOverlay(QWidget* parent, Executor* mainQueue)
    : QWidget(parent), mainQueue_(mainQueue ? *mainQueue : MainExecutor::get()), dotColor_(systemBlue(0.45)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
}

TouchIndicatorOverlay::~TouchIndicatorOverlay() { fadeWork_.cancel(); }

// A 300 ms swipe gives 0.45 s; a 50 ms one would give 0.2 s and is raised to 0.25 s.
double TouchIndicatorOverlay::vectorFadeDelay(int durationMilliseconds) {
    return std::max(durationMilliseconds / 1000.0 + 0.15, 0.25);
}

void TouchIndicatorOverlay::cancelFade() {
    fadeWork_.cancel();
    fadeWork_ = {};
}

void TouchIndicatorOverlay::placeDot(QPointF at, bool pressing) {
    const double diameter = pressing ? pressedDiameter : releasedDiameter;
    // The frame is centred on the point, so a change of diameter doesn't shift the dot.
    dot_ = QRectF(at.x() - diameter / 2, at.y() - diameter / 2, diameter, diameter);
    dotColor_ = systemBlue(pressing ? 0.55 : 0.35);
}

void TouchIndicatorOverlay::show(QPointF at, bool pressing) {
    // Named with its class because this class's own show(), which takes a point, hides the
    // inherited one.
    QWidget::show();
    cancelFade();
    arrow_.clear();
    placeDot(at, pressing);
    opacity_ = 1;
    update();
}

void TouchIndicatorOverlay::showVector(QPointF from, QPointF to, int durationMilliseconds) {
    QWidget::show();
    cancelFade();
    opacity_ = 1;
    placeDot(from, true);
    // Replaces the stronger pressed colour that placeDot() has just set; the pressed diameter
    // stays.
    dotColor_ = systemBlue(0.35);

    const double theta = std::atan2(to.y() - from.y(), to.x() - from.x());
    const auto barb = [&](double angle) {
        // Steps back from the tip by the barb's length, along the swipe's direction turned by the
        // barb angle. For a swipe to the right ending at (100, 50), the barbs start near (85.6,
        // 56.9) and (85.6, 43.1).
        return to - barbLength * QPointF(std::cos(angle), std::sin(angle));
    };
    QPainterPath path(from);
    path.lineTo(to);
    // The head is one stroke from barb to tip to barb, so the round join applies at the tip.
    path.moveTo(barb(theta - barbAngle));
    path.lineTo(to);
    path.lineTo(barb(theta + barbAngle));
    arrow_ = path;
    update();
    scheduleFade(vectorFadeDelay(durationMilliseconds));
}

void TouchIndicatorOverlay::scheduleFade(double afterSeconds) {
    // Only the newest fade stays pending: an older one left behind would fade a dot shown after
    // the next show() cancelled the newest.
    cancelFade();
    const auto delay = std::chrono::duration_cast<Nanoseconds>(std::chrono::duration<double>(std::max(afterSeconds, 0.0)));
    // The work may run after the overlay is gone, so it holds a QPointer and not a bare `this`.
    fadeWork_ = mainQueue_.postAfter(delay, [overlay = QPointer<TouchIndicatorOverlay>(this)] {
        if (overlay) overlay->fade();
    });
}

void TouchIndicatorOverlay::fade() {
    fadeWork_ = {};
    if (fadeAnimation_) return;  // already fading; it ends by hiding
    fadeAnimation_ = new QVariantAnimation(this);
    fadeAnimation_->setDuration(fadeMilliseconds);
    // Starts from the current opacity, so the fade begins without a jump.
    fadeAnimation_->setStartValue(opacity_);
    fadeAnimation_->setEndValue(0.0);
    connect(fadeAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        opacity_ = value.toDouble();
        update();
    });
    connect(fadeAnimation_, &QVariantAnimation::finished, this, [this] {
        // Deleted later because the animation is still emitting this signal.
        fadeAnimation_->deleteLater();
        fadeAnimation_ = nullptr;
        arrow_.clear();
        hide();
        // Reset only after hiding, so the dot doesn't flash at full strength.
        opacity_ = 1;
    });
    fadeAnimation_->start();
}

void TouchIndicatorOverlay::hideIndicator() {
    cancelFade();
    arrow_.clear();
    hide();
}

void TouchIndicatorOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity_);
    painter.setPen(QPen(QColor(255, 255, 255, static_cast<int>(std::lround(0.9 * 255))), 2));
    // The pen is 2 wide and centred on the outline; the inset of 1 keeps it within the frame, so a
    // 48 point dot is drawn as a 46 point ellipse.
    painter.setBrush(dotColor_);
    // The border lies inside the dot's frame, as a layer border does.
    painter.drawEllipse(dot_.adjusted(1, 1, -1, -1));
    if (!arrow_.isEmpty()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(systemBlue(0.85), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(arrow_);
    }
}

}  // namespace tessaray
