/*
 * Paints a black rounded screen and keeps one flag, whether a left press is held. A press asks
 * manualControlAllowed first; a left release or cancelActiveTouch() clears the flag.
 */
#include "TessarayApp/Mirror/MirrorView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace tessaray {

namespace {

constexpr qreal cornerRadius = 23;

}  // namespace

MirrorView::MirrorView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::StrongFocus);
}

void MirrorView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath screen;
    screen.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(screen, Qt::black);
}

void MirrorView::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() != Qt::LeftButton) return;
    // A refused press also leaves the flag false; without a callback every left press counts.
    activeTouch_ = !manualControlAllowed || manualControlAllowed();
}

void MirrorView::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() == Qt::LeftButton) activeTouch_ = false;
}

}  // namespace tessaray
