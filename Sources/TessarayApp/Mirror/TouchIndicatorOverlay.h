#pragma once

#include "Support/Executor.h"

#include <QPointF>
#include <QWidget>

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
};

}  // namespace tessaray
