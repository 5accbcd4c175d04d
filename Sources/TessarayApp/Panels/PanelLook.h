#pragma once

#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/OverlayCard.h"

#include <QColor>
#include <QFont>
#include <QHBoxLayout>
#include <QPushButton>
#include <QString>

#include <initializer_list>

namespace tessaray::PanelLook {

// The system font (or its fixed-width face) at `pointSize` and `weight`.
QFont font(qreal pointSize, QFont::Weight weight, bool monospaced = false);
// A plain-text label that wraps up to `lines` lines (0: no limit).
ElidedLabel* label(const QString& text, const QFont& font, const QColor& color, Qt::Alignment alignment, int lines,
                   QWidget* parent);

// A card `width` points wide (at most the host's width less 16) over a backdrop of black at
// `backdropAlpha`, as high as its content.
OverlayCard::Metrics cardMetrics(qreal width, qreal backdropAlpha);
// The buttons side by side, 10 points apart.
QHBoxLayout* buttonRow(std::initializer_list<QPushButton*> buttons);

}  // namespace tessaray::PanelLook
