#pragma once

#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/SymbolImageView.h"
#include "TessarayApp/Workflows/WorkflowStep.h"

#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>
#include <vector>

namespace tessaray {

// One step of the timeline: its number, symbol, title and detail on a rounded row.
class WorkflowStepRow final : public QWidget {
    Q_OBJECT

public:
    static constexpr int rowHeight = 42;

    explicit WorkflowStepRow(QWidget* parent = nullptr);
    // `index` is the number shown, from 1.
    void configure(std::size_t index, const WorkflowStep& step, bool active);

    bool isActive() const { return active_; }
    QColor background() const { return background_; }
    SymbolImageView* icon() const { return icon_; }
    ElidedLabel* title() const { return title_; }
    ElidedLabel* detail() const { return detail_; }
    ElidedLabel* indexLabel() const { return indexLabel_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutChildren();

    SymbolImageView* icon_;
    ElidedLabel* title_;
    ElidedLabel* detail_;
    ElidedLabel* indexLabel_;
    QColor background_;
    bool active_ = false;
};

// The timeline of workflow steps: a title, the step count, and a scrolling column of rows with at
// most one highlighted and scrolled into view; a hint while there are no steps. Rows are reused
// across reloads. Main thread.
class WorkflowLiveStrip final : public QWidget {
    Q_OBJECT

public:
    explicit WorkflowLiveStrip(QWidget* parent = nullptr);

    // Shows `steps`; a given `highlight` (from 0) becomes the highlight, none keeps it. No steps
    // clear it. A highlight past the rows highlights and scrolls nothing.
    void reload(const std::vector<WorkflowStep>& steps, std::optional<int> highlight = std::nullopt);

    // "Timeline", "Recording" or "Playing", written by the wiring.
    ElidedLabel* titleLabel() const { return titleLabel_; }
    ElidedLabel* countLabel() const { return countLabel_; }
    ElidedLabel* emptyLabel() const { return emptyLabel_; }
    QScrollArea* scroll() const { return scroll_; }
    const std::vector<WorkflowStepRow*>& rowViews() const { return rowViews_; }
    int highlightIndex() const { return highlightIndex_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutChildren();

    ElidedLabel* titleLabel_;
    ElidedLabel* countLabel_;
    ElidedLabel* emptyLabel_;
    QScrollArea* scroll_;
    QWidget* document_;
    QVBoxLayout* stack_;
    std::vector<WorkflowStepRow*> rowViews_;
    int highlightIndex_ = -1;
};

}  // namespace tessaray
