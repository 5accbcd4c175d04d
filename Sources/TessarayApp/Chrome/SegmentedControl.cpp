/*
 * Builds a row of checkable tool buttons, one per segment, and leaves the selection to an
 * exclusive button group. A segment's index is also its button's id in the group and its place in
 * the parallel button and label vectors, so clicks, queries and programmatic selection all use one
 * number. The callback hangs on idClicked, which setChecked does not emit, so setSelectedSegment
 * stays silent and cannot loop back into its caller.
 */
#include "TessarayApp/Chrome/SegmentedControl.h"

#include "TessarayApp/Chrome/Colors.h"
#include "Platform/Desktop/Qt/Mnemonics.h"
#include "TessarayApp/Chrome/Symbols.h"

#include <QHBoxLayout>
#include <QToolButton>

namespace tessaray {

SegmentedControl::SegmentedControl(const std::vector<Segment>& segments, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    group_.setExclusive(true);
    // Flat segments on the dark bar; the selected one on the selection's blue, opaque so that its
    // white label reads whatever bar it stands on.
    setStyleSheet(QStringLiteral("QToolButton { background: rgba(255,255,255,0.06); color: rgba(255,255,255,0.85);"
                                 " border: none; border-radius: 6px; padding: 3px 8px; margin: 0 1px; }"
                                 " QToolButton:checked { background: %1; color: white; }")
                      .arg(Colors::selectionFill().name()));
    for (const auto& segment : segments) {
        auto* button = new QToolButton(this);
        button->setCheckable(true);
        button->setText(Mnemonics::escaped(segment.label));
        // The plain label is kept beside the button's escaped text, because setSymbolsOnly needs
        // it unescaped for the tooltip.
        labels_.push_back(segment.label);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setFocusPolicy(Qt::NoFocus);
        Symbols::apply(*button, segment.symbol, 12, SymbolWeight::medium, Colors::label());
        // The size is read before the push below, so the ids run 0, 1, 2 in step with the vectors.
        // Without an explicit id the group would hand out negative ones, and selectedSegment could
        // no longer tell a button from the -1 that means none.
        group_.addButton(button, static_cast<int>(buttons_.size()));
        row->addWidget(button);
        buttons_.push_back(button);
    }
    connect(&group_, &QButtonGroup::idClicked, this, [this](int index) {
        if (onSelectionChanged) onSelectionChanged(index);
    });
}

int SegmentedControl::selectedSegment() const { return group_.checkedId(); }

void SegmentedControl::setSelectedSegment(int index) {
    if (index >= 0 && index < count()) {
        buttons_[static_cast<std::size_t>(index)]->setChecked(true);
        return;
    }
    // An exclusive group keeps one button checked; leaving none takes lifting the rule briefly.
    group_.setExclusive(false);
    for (auto* button : buttons_) button->setChecked(false);
    group_.setExclusive(true);
}

void SegmentedControl::setSymbolsOnly(bool symbolsOnly) {
    for (std::size_t index = 0; index < buttons_.size(); ++index) {
        buttons_[index]->setToolButtonStyle(symbolsOnly ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
        // Tooltips show their text as it is.
        buttons_[index]->setToolTip(symbolsOnly ? labels_[index] : QString());
    }
}

QToolButton* SegmentedControl::segmentButton(int index) const {
    if (index < 0 || index >= count()) return nullptr;
    return buttons_[static_cast<std::size_t>(index)];
}

}  // namespace tessaray
