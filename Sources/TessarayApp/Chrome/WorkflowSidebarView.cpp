#include "TessarayApp/Chrome/WorkflowSidebarView.h"

#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/ElidedLabel.h"

#include <QVBoxLayout>

namespace tessaray {

WorkflowSidebarView::WorkflowSidebarView(QWidget* pathBar, QWidget* timeline, QWidget* parent)
    : QWidget(parent), pathBar_(pathBar), timeline_(timeline) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(9);
    auto* intro = new ElidedLabel(
        QStringLiteral("Record manual taps, swipes and typing, then replay them with latency compensation."), this);
    QFont font;
    font.setPointSizeF(10.5);
    intro->setFont(font);
    intro->setMaximumLines(0);
    intro->setTextColor(Colors::secondaryLabel());
    column->addWidget(intro);
    if (pathBar_) {
        // At least its usual height, and as tall as its status line's wrapped lines need: its
        // height follows its width (a fixed policy would hold it to one line's height), and the
        // timeline below takes whatever is left.
        pathBar_->setMinimumHeight(pathBarHeight);
        pathBar_->setSizePolicy(pathBar_->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
        column->addWidget(pathBar_);
    }
    if (timeline_) {
        // The strip takes the column's remaining height.
        timeline_->setMinimumHeight(timelineMinimumHeight);
        timeline_->setSizePolicy(timeline_->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        column->addWidget(timeline_, 1);
    } else {
        column->addStretch(1);
    }
}

}  // namespace tessaray
