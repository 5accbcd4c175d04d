/*
 * Builds the fonts, labels, buttons and layouts that the onboarding cards share, so that they look
 * alike. A card starts with column(), which puts no spacing between its parts, and is then filled
 * from the top by addInset(), addButtonRow() and whatever spacing the caller adds.
 */
#include "TessarayApp/Onboarding/OnboardingStyle.h"

#include "TessarayApp/Chrome/QtText.h"

#include <QHBoxLayout>

namespace tessaray::OnboardingStyle {

QString text(std::string_view value) { return qtText(value); }

QFont font(qreal pointSize, QFont::Weight weight) {
    QFont result;
    result.setPointSizeF(pointSize);
    result.setWeight(weight);
    return result;
}

ElidedLabel* label(QWidget* parent, std::string_view value, const QFont& font, const QColor& color, int lines) {
    auto* result = new ElidedLabel(text(value), parent);
    result->setFont(font);
    result->setTextColor(color);
    result->setMaximumLines(lines);
    result->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // Ignored keeps a long text from widening the card: the label takes the width it is given,
    // while its height hint is the least it may get.
    result->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
    return result;
}

OverlayCard::Metrics cardMetrics(qreal width, qreal margin, qreal backdropAlpha) {
    OverlayCard::Metrics metrics;
    metrics.backdropAlpha = backdropAlpha;
    metrics.width = OverlayCard::Extent{width};
    metrics.margin = margin;
    return metrics;
}

QPushButton* button(QWidget* parent, std::string_view title) {
    auto* result = new QPushButton(text(title), parent);
    // In a dialog, an auto-default button would take Return whenever it has the focus.
    result->setAutoDefault(false);
    return result;
}

QVBoxLayout* column(QWidget* card, int top, int bottom) {
    auto* result = new QVBoxLayout(card);
    result->setContentsMargins(0, top, 0, bottom);
    result->setSpacing(0);
    return result;
}

void addInset(QVBoxLayout* column, QWidget* view, int inset) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(inset, 0, inset, 0);
    row->addWidget(view);
    column->addLayout(row);
}

void addButtonRow(QVBoxLayout* column, std::initializer_list<QPushButton*> buttons) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    // Equal stretches before and after the buttons share the spare width and so centre them.
    row->addStretch();
    for (QPushButton* button : buttons) row->addWidget(button);
    row->addStretch();
    column->addLayout(row);
}

}  // namespace tessaray::OnboardingStyle
