#pragma once

#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/OverlayCard.h"

#include <QFont>
#include <QPushButton>
#include <QVBoxLayout>

#include <initializer_list>

#include <string_view>

namespace tessaray::OnboardingStyle {

QString text(std::string_view value);
// The system font at `pointSize` and `weight`.
QFont font(qreal pointSize, QFont::Weight weight);
// A centred label of at most `lines` lines (0: no limit).
ElidedLabel* label(QWidget* parent, std::string_view value, const QFont& font, const QColor& color, int lines);
// How dark the onboarding's cards make the window behind them: dimmed, with the status line that
// says what the window waits for still readable (4.5:1) beside them.
inline constexpr qreal backdropAlpha = 0.4;
// A card `width` wide with its height from its content, `margin` from the host's sides.
OverlayCard::Metrics cardMetrics(qreal width, qreal margin, qreal backdropAlpha = OnboardingStyle::backdropAlpha);
// A push button that Return reaches only through the window's key router.
QPushButton* button(QWidget* parent, std::string_view title);

// The card's content from top to bottom, `top` and `bottom` from its edges.
QVBoxLayout* column(QWidget* card, int top, int bottom);
// `view` across the column, `inset` from the card's sides.
void addInset(QVBoxLayout* column, QWidget* view, int inset);
// The buttons side by side, 10 apart, centred.
void addButtonRow(QVBoxLayout* column, std::initializer_list<QPushButton*> buttons);

}  // namespace tessaray::OnboardingStyle
