/*
 * Fits the phone's bezel into the stage at the picture's aspect and lays it out again on every
 * resize. A change to the public fields shows only after another layoutStage() call.
 */
#include "TessarayApp/Mirror/MirrorStageView.h"

#include <algorithm>
#include <cmath>

namespace tessaray {

MirrorStageView::MirrorStageView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
}

QRectF MirrorStageView::bezelRect(const QSizeF& bounds, double aspect) {
    const double a = std::max(aspect, 0.01);
    // At aspect 0.5 a 1000 by 800 stage is the wider one (1.25), so the bezel becomes 400 by 800
    // at x 300.
    QSizeF size = a < bounds.width() / bounds.height() ? QSizeF(a * bounds.height(), bounds.height())
                                                       : QSizeF(bounds.width(), bounds.width() / a);
    return QRectF(QPointF((bounds.width() - size.width()) / 2, (bounds.height() - size.height()) / 2), size);
}

QRectF MirrorStageView::insetRect(const QSizeF& bezel, double pad) {
    return QRectF(pad, pad, std::max(0.0, bezel.width() - 2 * pad), std::max(0.0, bezel.height() - 2 * pad));
}

void MirrorStageView::layoutStage() {
    if (!bezel || width() <= 1 || height() <= 1) return;
    const QRectF outer = bezelRect(QSizeF(size()), aspect);
    bezel->setGeometry(outer.toRect());
    // Taken from the bezel's size after rounding, in its own coordinates.
    const QRect inner = insetRect(QSizeF(bezel->size()), bezelPad).toRect();
    if (rim) rim->setGeometry(inner);
    if (metalView) metalView->setGeometry(inner);
}

void MirrorStageView::resizeEvent(QResizeEvent*) { layoutStage(); }

}  // namespace tessaray
