#include "TessarayApp/Chrome/StatusChip.h"

#include "TessarayApp/Chrome/Colors.h"

#include <QFontDatabase>
#include <QVBoxLayout>

namespace tessaray {

StatusChip::StatusChip(QWidget* parent)
    : QWidget(parent), effect_(new MaterialView(Material::hudWindow, this)), label_(new ElidedLabel(effect_)) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    effect_->setCornerRadius(8);
    effect_->setTint(Colors::black(0.25));
    effect_->setBorder(0.5, Colors::white(0.18));
    auto* fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(effect_);

    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(10);
    font.setWeight(QFont::Medium);
    label_->setFont(font);
    label_->setTextColor(Colors::white(0.88));
    label_->setAlignment(Qt::AlignCenter);
    label_->setElision(ElidedLabel::Elision::middle);
    label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* inset = new QVBoxLayout(effect_);
    inset->setContentsMargins(10, 4, 10, 4);
    inset->addWidget(label_);
}

}  // namespace tessaray
