/*
 * Builds a sidebar panel's card: a material filling the panel, two styled labels and an inset
 * column. The labels are children of the card but are not in the column yet; the panel adds them
 * where it wants them, or no layout places them.
 */
#include "TessarayApp/Chrome/PanelCard.h"

#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/Fonts.h"

namespace tessaray {

PanelCard::PanelCard(QWidget* panel, const QString& title, const QString& subtitle)
    : effect(new MaterialView(Material::hudWindow, panel)),
      titleLabel(new ElidedLabel(title, effect)),
      subtitleLabel(new ElidedLabel(subtitle, effect)),
      column(new QVBoxLayout(effect)) {
    effect->setCornerRadius(14);
    auto* fill = new QVBoxLayout(panel);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(effect);
    titleLabel->setFont(systemFont(15, QFont::Bold));
    titleLabel->setTextColor(Colors::label());
    subtitleLabel->setFont(systemFont(11, QFont::Normal));
    subtitleLabel->setTextColor(Colors::secondaryLabel());
    subtitleLabel->setMaximumLines(0);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(10);
}

}  // namespace tessaray
