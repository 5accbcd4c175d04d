#include "TessarayApp/Onboarding/OnboardingStyle.h"

namespace tessaray::OnboardingStyle {

QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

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
    result->setAutoDefault(false);
    return result;
}

}  // namespace tessaray::OnboardingStyle
