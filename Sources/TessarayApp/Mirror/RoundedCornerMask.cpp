#include "TessarayApp/Mirror/RoundedCornerMask.h"

#include <QPainter>
#include <QPainterPath>
#include <QRegion>

#include <algorithm>
#include <cmath>

namespace tessaray {

RoundedCornerMask::RoundedCornerMask(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

void RoundedCornerMask::setCorners(double radius, const QColor& outside) {
    radius_ = std::max(0.0, radius);
    outside_ = outside;
    updateMask();
    update();
}

void RoundedCornerMask::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateMask();
}

void RoundedCornerMask::updateMask() {
    const int side = std::min({static_cast<int>(std::ceil(radius_)), width() / 2, height() / 2});
    if (side <= 0) {
        // An empty mask would show the whole widget; hidden, it covers nothing.
        hide();
        return;
    }
    QRegion corners;
    corners += QRect(0, 0, side, side);
    corners += QRect(width() - side, 0, side, side);
    corners += QRect(0, height() - side, side, side);
    corners += QRect(width() - side, height() - side, side, side);
    setMask(corners);
    // What lies outside the rounded rectangle, worked out once per size: the subtraction is the
    // dearest part of a paint, and the picture below repaints the corners with every frame.
    QPainterPath outside;
    outside.addRect(rect());
    QPainterPath inside;
    inside.addRoundedRect(QRectF(rect()), radius_, radius_);
    outsidePath_ = outside.subtracted(inside);
    show();
}

void RoundedCornerMask::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(outsidePath_, outside_);
}

}  // namespace tessaray
