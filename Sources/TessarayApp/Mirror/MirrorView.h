#pragma once

#include "TessarayApp/Mirror/TouchMap.h"

#include <QWidget>

#include <functional>

namespace tessaray {

// The mirror's place in the window until it draws the phone's picture: a dark rounded screen that
// carries the status chip and the badges, knows the picture's size and touch mode, and tracks
// whether the user holds a press on it (a touch in progress, during which the window keeps its
// size). It sends nothing to the phone.
class MirrorView final : public QWidget {
    Q_OBJECT

public:
    explicit MirrorView(QWidget* parent = nullptr);

    // Asked before a press starts a touch; a refused press is no touch. Absent: allowed.
    std::function<bool()> manualControlAllowed;

    Size videoSize() const { return videoSize_; }
    void setVideoSize(Size size) { videoSize_ = size; }
    TouchMap::Mode touchMode() const { return touchMode_; }
    void setTouchMode(TouchMap::Mode mode) { touchMode_ = mode; }

    bool hasActiveTouch() const { return activeTouch_; }
    // Ends the touch in progress, if any; its release is then ignored.
    void cancelActiveTouch() { activeTouch_ = false; }

    // What the view has drawn: nothing yet, so no frames and no latency.
    double framesPerSecond() const { return 0; }
    double drawLatencyP50() const { return 0; }
    double drawLatencyP95() const { return 0; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    Size videoSize_;
    TouchMap::Mode touchMode_ = TouchMap::Mode::portrait;
    bool activeTouch_ = false;
};

}  // namespace tessaray
