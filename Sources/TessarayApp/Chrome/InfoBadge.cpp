/*
 * Lays a symbol and a text in a row on a rounded, tinted material that fills the widget. The
 * constructor builds this frame once; set() then changes both children, the tooltip and the
 * visibility in one call, and sizeHint() works out the room the row needs from the label's own
 * hint.
 */
#include "TessarayApp/Chrome/InfoBadge.h"

#include "TessarayApp/Chrome/Colors.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace tessaray {

InfoBadge::InfoBadge(QWidget* parent)
    : QWidget(parent),
      effect_(new MaterialView(Material::hudWindow, this)),
      iconView_(new SymbolImageView(effect_)),
      label_(new ElidedLabel(effect_)) {
    effect_->setCornerRadius(8);
    effect_->setTint(Colors::black(0.22));
    effect_->setBorder(0.5, Colors::white(0.18));
    auto* fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(effect_);

    iconView_->setFixedSize(12, 12);
    QFont font;
    font.setPointSizeF(11);
    font.setWeight(QFont::Medium);
    label_->setFont(font);
    label_->setTextColor(Colors::white(0.9));
    auto* row = new QHBoxLayout(effect_);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(5);
    row->addWidget(iconView_, 0, Qt::AlignVCenter);
    row->addWidget(label_, 1, Qt::AlignVCenter);
}

QSize InfoBadge::sizeHint() const {
    // Insets of 8, the 12-point symbol and a gap of 5 around the text; 24 high, or the text's
    // height with 4 above and below when its font is taller.
    const QSize text = label_->sizeHint();
    // These numbers repeat the row's margins, spacing and icon size from the constructor and have
    // to change with them. A text 40 wide and 14 high gives 73 by 24.
    return {8 + 12 + 5 + text.width() + 8, std::max(24, text.height() + 8)};
}

void InfoBadge::set(const QString& symbol, const QString& text, const std::optional<QString>& tip) {
    iconView_->setSymbol(symbol, 10, SymbolWeight::semibold, Qt::white);
    iconView_->setAccessibleDescription(text);
    label_->setText(text);
    setToolTip(tip.value_or(text));
    setVisible(!text.isEmpty());
}

}  // namespace tessaray
