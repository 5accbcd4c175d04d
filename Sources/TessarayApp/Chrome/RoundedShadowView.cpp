/*
 * Draws a card's shadow and fill in a sibling widget stacked under the card. Moves, resizes, shows
 * and hides of the card or its cover lead to follow(), which fits the geometry around both card
 * and shadow and masks out the area under the cover. Painting reuses the blurred image until the
 * card's size changes.
 */
#include "TessarayApp/Chrome/RoundedShadowView.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>

#include <algorithm>

namespace tessaray {

RoundedShadowView::RoundedShadowView(const RoundedShadowEffect::Look& look, const QColor& fill, QWidget* card,
                                     QWidget* cover)
    : QWidget(card->parentWidget()), look_(look), fill_(fill), card_(card), cover_(cover) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    // Stacking works among siblings, which is why the base class was given the card's parent.
    stackUnder(card);
    card->installEventFilter(this);
    if (cover) cover->installEventFilter(this);
    follow();
    show();
}

bool RoundedShadowView::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide: follow(); break;
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

void RoundedShadowView::follow() {
    if (!card_) return;
    const QRect card = card_->geometry();
    const int pad = RoundedShadowEffect::padding(look_);
    // Rounded outwards to whole pixels, so a fractional offset does not cut off the shadow's edge.
    const QRect shadow = QRectF(card).translated(look_.offset).adjusted(-pad, -pad, pad, pad).toAlignedRect();
    setGeometry(card.united(shadow));
    QRegion shown(rect());
    // Asks about visibility relative to the card, so the mask is right even while the card itself
    // is hidden.
    if (cover_ && cover_->isVisibleTo(card_)) {
        // From the cover to the card, to the parent, to this widget; pos() is already the new
        // position. A cover at 10, 10 in a card at 100, 100 lands at 30, 25 when this widget is at
        // 80, 85.
        const QPoint at = cover_->mapTo(card_, QPoint(0, 0)) + card.topLeft() - pos();
        shown -= QRect(at, cover_->size());
    }
    setMask(shown);
}

void RoundedShadowView::paintEvent(QPaintEvent*) {
    if (!card_ || card_->size().isEmpty()) return;
    const QSize size = card_->size();
    if (size != shadowSize_ || shadow_.isNull()) {
        shadow_ = RoundedShadowEffect::shadowFor(look_, size);
        shadowSize_ = size;
    }
    const QPointF card = card_->pos() - pos();
    const qreal pad = RoundedShadowEffect::padding(look_);
    QPainter painter(this);
    painter.drawImage(card + look_.offset - QPointF(pad, pad), shadow_);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(card, QSizeF(size));
    // A radius above half the shorter side would bend the shape inside out.
    const qreal radius = std::min(look_.cornerRadius, std::min(bounds.width(), bounds.height()) / 2);
    QPainterPath shape;
    shape.addRoundedRect(bounds, radius, radius);
    painter.fillPath(shape, fill_);
}

}  // namespace tessaray
