/*
 * Keeps an icon made for one name, weight and colour and paints it centred at the requested point
 * size. The name lives in a widget property, separate from the icon, so it survives when no
 * drawing matches it.
 */
#include "TessarayApp/Chrome/SymbolImageView.h"

#include <QPainter>

#include <cmath>

namespace tessaray {

SymbolImageView::SymbolImageView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void SymbolImageView::setSymbol(const QString& name, qreal pointSize, SymbolWeight weight, const QColor& color) {
    icon_ = Symbols::icon(name, weight, color);
    pointSize_ = pointSize;
    Symbols::recordName(*this, name);
    updateGeometry();
    update();
}

void SymbolImageView::clearSymbol() {
    icon_ = QIcon();
    Symbols::recordName(*this, QString());
    // The point size stays, so the size hint, and with it the layout, does not change.
    update();
}

QSize SymbolImageView::sizeHint() const {
    // Rounded up so that a fractional size such as 12.5 gets 13 pixels and is not clipped.
    const int side = static_cast<int>(std::ceil(pointSize_));
    return {side, side};
}

void SymbolImageView::paintEvent(QPaintEvent*) {
    if (icon_.isNull() || pointSize_ <= 0) return;
    QPainter painter(this);
    const QSizeF size(pointSize_, pointSize_);
    const QRectF box(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    icon_.paint(&painter, box.toAlignedRect());
}

}  // namespace tessaray
