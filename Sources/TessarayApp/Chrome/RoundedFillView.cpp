/*
 * Paints a rounded fill with an optional border just inside its edge. The setters store what
 * paintEvent reads and ask for a repaint; those for the fill and the radius return early when the
 * value is unchanged, so setting them repeatedly costs no drawing.
 */
#include "TessarayApp/Chrome/RoundedFillView.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace tessaray {

RoundedFillView::RoundedFillView(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TranslucentBackground); }

void RoundedFillView::setFill(const QColor& fill) {
    if (fill == fill_) return;
    fill_ = fill;
    update();
}

void RoundedFillView::setCornerRadius(qreal radius) {
    if (radius == cornerRadius_) return;
    cornerRadius_ = radius;
    update();
}

void RoundedFillView::setBorder(qreal width, const QColor& color) {
    borderWidth_ = width;
    borderColor_ = color;
    update();
}

void RoundedFillView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(rect());
    // A radius above half the shorter side would bend the shape inside out.
    const qreal radius = std::min(cornerRadius_, std::min(bounds.width(), bounds.height()) / 2);
    QPainterPath shape;
    shape.addRoundedRect(bounds, radius, radius);
    if (fill_.alpha() > 0) painter.fillPath(shape, fill_);
    if (borderWidth_ > 0 && borderColor_.alpha() > 0) {
        const qreal inset = borderWidth_ / 2;
        QPainterPath border;
        // The inset can exceed the radius, as with square corners, so the result stops at 0:
        // radius 0 and a border of 1 would otherwise give -0.5.
        border.addRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), std::max<qreal>(0, radius - inset),
                              std::max<qreal>(0, radius - inset));
        painter.strokePath(border, QPen(borderColor_, borderWidth_));
    }
}

}  // namespace tessaray
