/*
 * Builds the card from nested layouts: a rounded background fills the widget, and on it a row
 * holds the accent bar beside a column with the title above the value and unit. The margins and
 * gaps serve twice, in the layouts and in the sums for the fixed height and wholeWidth(), so a
 * change to one has to reach the other.
 */
#include "TessarayApp/Chrome/TelemetryMetricCard.h"

#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/Fonts.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace tessaray {

namespace {

// Inside the card: the accent bar's margin, its width and the gap after it; the trailing margin;
// the gap between value and unit.
constexpr int barLeading = 6;
constexpr int barWidth = 3;
constexpr int barGap = 5;
constexpr int trailing = 4;
constexpr int unitGap = 3;

ElidedLabel* cardLabel(const QString& text, qreal pointSize, QFont::Weight weight, const QColor& color, QWidget* parent) {
    auto* label = new ElidedLabel(text, parent);
    label->setFont(systemFont(pointSize, weight));
    label->setTextColor(color);
    return label;
}

}  // namespace

// background_ has to stay declared before the labels and the accent bar: members are built in
// declaration order, and it is passed to them as their parent.
TelemetryMetricCard::TelemetryMetricCard(const QString& title, const QString& value, const QString& unit,
                                         const QColor& badgeColor, QWidget* parent)
    : QWidget(parent),
      background_(new RoundedFillView(this)),
      titleLabel_(cardLabel(title, 9, QFont::Bold, Colors::secondaryLabel(), background_)),
      valueLabel_(cardLabel(value, 12, QFont::Bold, Colors::label(), background_)),
      unitLabel_(cardLabel(unit, 10, QFont::Medium, Colors::tertiaryLabel(), background_)),
      accentBar_(new RoundedFillView(background_)) {
    background_->setCornerRadius(10);
    background_->setFill(Colors::white(0.06));
    background_->setBorder(0.5, Colors::white(0.12));
    auto* fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(background_);

    accentBar_->setFill(badgeColor);
    accentBar_->setCornerRadius(2);
    accentBar_->setFixedWidth(barWidth);
    // The value gives way before the unit when the card is narrow.
    unitLabel_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);

    auto* valueRow = new QHBoxLayout;
    valueRow->setSpacing(unitGap);
    valueRow->addWidget(valueLabel_, 0, Qt::AlignBottom);
    valueRow->addWidget(unitLabel_, 0, Qt::AlignBottom);
    valueRow->addStretch(1);
    auto* column = new QVBoxLayout;
    // These margins and the spacing of 2 return as bare numbers in the height sum at the end of
    // the constructor.
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(2);
    column->addWidget(titleLabel_);
    column->addLayout(valueRow);
    auto* row = new QHBoxLayout(background_);
    row->setContentsMargins(barLeading, 0, trailing, 0);
    row->setSpacing(barGap);
    auto* barColumn = new QVBoxLayout;
    barColumn->setContentsMargins(0, 8, 0, 8);
    barColumn->addWidget(accentBar_);
    row->addLayout(barColumn);
    row->addLayout(column, 1);
    // The title over the value, between the column's margins.
    setFixedHeight(std::max(height, 6 + titleLabel_->sizeHint().height() + 2 +
                                        std::max(valueLabel_->sizeHint().height(), unitLabel_->sizeHint().height()) + 6));
}

int TelemetryMetricCard::wholeWidth() const {
    // The wider of the two text rows counts. With a title of 40, a value of 30 and a unit of 20,
    // the lower row needs 30 + 3 + 20 = 53, and the card 6 + 3 + 5 + 53 + 4 = 71.
    const int texts = std::max(titleLabel_->sizeHint().width(),
                               valueLabel_->sizeHint().width() + unitGap + unitLabel_->sizeHint().width());
    return barLeading + barWidth + barGap + texts + trailing;
}

}  // namespace tessaray
