#pragma once

#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/RoundedFillView.h"

#include <QColor>
#include <QWidget>

namespace tessaray {

// One figure of the telemetry panel: a small card with a coloured accent bar, a title, the value
// and its unit. The texts are labels: the figures are shown, never typed into.
class TelemetryMetricCard final : public QWidget {
    Q_OBJECT

public:
    // The card's height for the chrome's usual fonts; taller fonts make it as tall as its texts.
    static constexpr int height = 52;

    TelemetryMetricCard(const QString& title, const QString& value, const QString& unit, const QColor& badgeColor,
                        QWidget* parent = nullptr);

    void setValue(const QString& value) { valueLabel_->setText(value); }
    // The width that shows the title, the value and its unit whole.
    int wholeWidth() const;
    ElidedLabel* titleLabel() const { return titleLabel_; }
    ElidedLabel* valueLabel() const { return valueLabel_; }
    ElidedLabel* unitLabel() const { return unitLabel_; }

private:
    RoundedFillView* background_;
    ElidedLabel* titleLabel_;
    ElidedLabel* valueLabel_;
    ElidedLabel* unitLabel_;
    RoundedFillView* accentBar_;
};

}  // namespace tessaray
