/*
 * Paints the button from its stored fill, radius and icon; the setters only store a value and
 * schedule a repaint.
 */
#include "TessarayApp/Chrome/TileButton.h"

#include <QPainter>
#include <QPainterPath>

namespace tessaray {

TileButton::TileButton(const QString& identifier, QWidget* parent) : QAbstractButton(parent), identifier_(identifier) {
    setObjectName(identifier);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
}

void TileButton::setFill(const QColor& fill) {
    fill_ = fill;
    update();
}

void TileButton::setCornerRadius(qreal radius) {
    cornerRadius_ = radius;
    update();
}

// Leaves 6 on each side of the icon.
QSize TileButton::sizeHint() const { return iconSize() + QSize(12, 12); }

void TileButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
    painter.fillPath(shape, fill_);
    // Without an icon the button is just its fill.
    if (icon().isNull()) return;
    // A button smaller than its icon shrinks the icon's box: an icon size of 32 in a 20 by 20
    // button gives 20 by 20.
    const QSize size = iconSize().boundedTo(this->size());
    const QRect box(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    icon().paint(&painter, box, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
}

}  // namespace tessaray
