/*
 * Makes the fonts, labels, card measures and button rows that the overlay panels share, from a few
 * parameters and without keeping any state.
 */
#include "TessarayApp/Panels/PanelLook.h"

#include "TessarayApp/Chrome/Fonts.h"

namespace tessaray::PanelLook {

QFont font(qreal pointSize, QFont::Weight weight, bool monospaced) {
    return monospaced ? monospacedFont(pointSize, weight) : systemFont(pointSize, weight);
}

ElidedLabel* label(const QString& text, const QFont& font, const QColor& color, Qt::Alignment alignment, int lines,
                   QWidget* parent) {
    auto* label = new ElidedLabel(text, parent);
    label->setFont(font);
    label->setTextColor(color);
    label->setAlignment(alignment);
    label->setMaximumLines(lines);
    // Ignored keeps a long text from widening the card: the label takes the width its layout
    // gives. A caller that needs the text's own width sets another policy afterwards.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
    return label;
}

OverlayCard::Metrics cardMetrics(qreal width, qreal backdropAlpha) {
    OverlayCard::Metrics metrics;
    metrics.backdropAlpha = backdropAlpha;
    metrics.width = OverlayCard::Extent{width};
    metrics.margin = 8;
    return metrics;
}

QHBoxLayout* buttonRow(std::initializer_list<QPushButton*> buttons) {
    // The row starts without a parent; the caller's addLayout() takes ownership of it.
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    for (QPushButton* button : buttons) row->addWidget(button);
    return row;
}

}  // namespace tessaray::PanelLook
