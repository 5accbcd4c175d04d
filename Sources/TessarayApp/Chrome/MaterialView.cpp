/*
 * Paints a rounded background in layers: the material, the tint over it, then the border. The
 * setters just store a value and ask for a repaint, so several calls in a row take effect together
 * at the next paintEvent.
 */
#include "TessarayApp/Chrome/MaterialView.h"

#include <QPainter>
#include <QPainterPath>

namespace tessaray {

MaterialView::MaterialView(Material material, QWidget* parent) : QWidget(parent), material_(material) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void MaterialView::setMaterial(Material material) {
    material_ = material;
    update();
}

void MaterialView::setCornerRadius(qreal radius) {
    cornerRadius_ = radius;
    update();
}

void MaterialView::setTint(const QColor& tint) {
    tint_ = tint;
    update();
}

void MaterialView::setBorder(qreal width, const QColor& color) {
    borderWidth_ = width;
    borderColor_ = color;
    update();
}

void MaterialView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
    painter.fillPath(shape, materialFill(material_));
    if (tint_.alpha() > 0) painter.fillPath(shape, tint_);
    if (borderWidth_ > 0 && borderColor_.alpha() > 0) {
        // Drawn inside the edge, where the rounded shape does not cut it off.
        const qreal inset = borderWidth_ / 2;
        // A stroke lies half on each side of its path, so the path moves in by half the width. The
        // radius shrinks as much to keep both curves concentric: radius 20 and width 0.5 give
        // 19.75.
        QPainterPath border;
        border.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), cornerRadius_ - inset,
                              cornerRadius_ - inset);
        painter.strokePath(border, QPen(borderColor_, borderWidth_));
    }
}

}  // namespace tessaray
