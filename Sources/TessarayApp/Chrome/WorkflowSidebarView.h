#pragma once

#include <QWidget>

namespace tessaray {

// The sidebar's workflow tab: a sentence on what it does above the workflow bar and the live
// step strip, both made by the workflow subsystem.
class WorkflowSidebarView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int pathBarHeight = 96;
    static constexpr int timelineMinimumHeight = 90;

    // Takes both views as children; either may be absent.
    WorkflowSidebarView(QWidget* pathBar, QWidget* timeline, QWidget* parent = nullptr);

    QWidget* pathBar() const { return pathBar_; }
    QWidget* timeline() const { return timeline_; }

private:
    QWidget* pathBar_;
    QWidget* timeline_;
};

}  // namespace tessaray
