/*
 * Draws a ring of twelve fading spokes and turns it by moving the brightest one a step on each
 * timer tick. The timer's running state is the only on/off flag: painting consults it, and start
 * and stop change it and then ask for a repaint.
 */
#include "TessarayApp/Chrome/Spinner.h"

#include "TessarayApp/Chrome/Colors.h"

#include <QPainter>

#include <algorithm>

namespace tessaray {

namespace {

constexpr int spokes = 12;
constexpr int stepMilliseconds = 80;

}  // namespace

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(sizeHint());
    timer_.setInterval(stepMilliseconds);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // Twelve steps of 80 ms make one turn in 960 ms.
        step_ = (step_ + 1) % spokes;
        update();
    });
}

void Spinner::start() {
    timer_.start();
    update();
}

void Spinner::stop() {
    timer_.stop();
    // This last repaint finds the timer stopped and draws nothing, which removes the spokes.
    update();
}

void Spinner::paintEvent(QPaintEvent*) {
    if (!isAnimating()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < spokes; ++i) {
        // The spoke at the current step is the brightest; the others fade behind it.
        const int age = (step_ - i + spokes) % spokes;
        // At step 3, spoke 3 has age 0 and gets 1.0, spoke 2 has age 1 and gets 0.9375, and spoke
        // 4 has age 11 and gets 0.3125.
        QPen pen(Colors::white(1.0 - 0.75 * age / spokes), side / 12, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        painter.save();
        painter.rotate(360.0 * i / spokes);
        painter.drawLine(QPointF(0, -side / 4), QPointF(0, -side / 2 + side / 12));
        painter.restore();
    }
}

}  // namespace tessaray
