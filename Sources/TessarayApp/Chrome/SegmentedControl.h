#pragma once

#include <QButtonGroup>
#include <QWidget>

#include <functional>
#include <vector>

class QToolButton;

namespace tessaray {

// A row of segments, one selected at a time, each with a label and a symbol.
class SegmentedControl final : public QWidget {
    Q_OBJECT

public:
    struct Segment {
        QString label;
        QString symbol;
    };

    SegmentedControl(const std::vector<Segment>& segments, QWidget* parent = nullptr);

    int count() const { return static_cast<int>(buttons_.size()); }
    // -1 while none is selected.
    int selectedSegment() const;
    // Selects without reporting; an index out of range selects none.
    void setSelectedSegment(int index);
    QToolButton* segmentButton(int index) const;
    // Symbols only, the labels as tooltips; for a narrow window.
    void setSymbolsOnly(bool symbolsOnly);

    // Called when the user clicks a segment, with its index, after it was selected.
    std::function<void(int index)> onSelectionChanged;

private:
    QButtonGroup group_;
    std::vector<QToolButton*> buttons_;
    std::vector<QString> labels_;
};

}  // namespace tessaray
