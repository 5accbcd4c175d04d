#pragma once

#include "Support/Executor.h"

#include <QColor>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QWidget>

class QVariantAnimation;

namespace tessaray {

// A transparent overlay over the whole mirror view that shows where the phone is touched: a blue
// dot for a press and, for automated swipes, an arrow from start to end. It never takes clicks.
// Main thread.
class TouchIndicatorOverlay final : public QWidget {
    Q_OBJECT

public:
    // `mainQueue` runs the delayed fades; absent: MainExecutor::get().
    explicit TouchIndicatorOverlay(QWidget* parent = nullptr, Executor* mainQueue = nullptr);
    ~TouchIndicatorOverlay() override;

    void show(QPointF at, bool pressing);
    void showVector(QPointF from, QPointF to, int durationMilliseconds);
    void scheduleFade(double afterSeconds);
    // Cancels a pending fade, clears the arrow and hides the overlay.
    void hideIndicator();

    // The delay before a swipe's arrow fades: max(d / 1000 + 0.15, 0.25) seconds.
    static double vectorFadeDelay(int durationMilliseconds);

    // What is drawn, in the overlay's coordinates.
    QRectF dotGeometry() const { return dot_; }
    QColor dotColor() const { return dotColor_; }
    QPainterPath arrowPath() const { return arrow_; }
    // The overlay's alpha, 1 unless a fade is running.
    double opacity() const { return opacity_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void cancelFade();
    void placeDot(QPointF at, bool pressing);
    void fade();

    Executor& mainQueue_;
    QRectF dot_{0, 0, 44, 44};
    QColor dotColor_;
    QPainterPath arrow_;
    double opacity_ = 1;
    Cancellable fadeWork_;
    QVariantAnimation* fadeAnimation_ = nullptr;
};

}  // namespace tessaray
