/*
 * Covers a host widget with a dimmed backdrop and keeps a card centred on it. A resize of the host
 * arrives through the event filter and becomes this widget's own resize, which places the card
 * again; layout requests from the card lead to the same placement. Mouse and wheel events are
 * accepted here, so they end at the overlay.
 */
#include "TessarayApp/Chrome/OverlayCard.h"

#include <QEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tessaray {

namespace {

// The upper bound is raised to the minimum when it lies below it, because std::clamp needs ordered
// bounds. The margins are applied last and so win over the minimum: a minimum of 300 in a host of
// 300 with margin 20 gives 260, and a host narrower than its margins gives 0.
qreal extentFor(const OverlayCard::Extent& extent, qreal host, qreal margin) {
    const qreal preferred = extent.hostShare > 0 ? host * extent.hostShare : extent.preferred;
    const qreal clamped = std::clamp(preferred, extent.minimum, std::max(extent.minimum, extent.maximum));
    return std::max<qreal>(0, std::min(clamped, host - 2 * margin));
}

}  // namespace

OverlayCard::OverlayCard(QWidget* host, const Metrics& metrics)
    : QWidget(host), metrics_(metrics), card_(new MaterialView(Material::popover, this)) {
    card_->setCornerRadius(20);
    card_->setBorder(0.5, Colors::white(0.2));
    card_->setTint(Colors::white(0.04));
    card_->installEventFilter(this);
    setAttribute(Qt::WA_NoMousePropagation);
    if (host) {
        host->installEventFilter(this);
        setGeometry(host->rect());
    }
    raise();
    show();
}

QRectF OverlayCard::cardRect(const QSizeF& host, const Metrics& metrics,
                             const std::function<qreal(qreal width)>& contentHeight) {
    // The width comes first because the content's height depends on it.
    const qreal width = extentFor(metrics.width, host.width(), metrics.margin);
    const qreal height = metrics.height ? extentFor(*metrics.height, host.height(), metrics.margin)
                                        : std::max<qreal>(0, contentHeight ? contentHeight(width) : 0);
    return {(host.width() - width) / 2, (host.height() - height) / 2, width, height};
}

void OverlayCard::placeCard() {
    const auto contentHeight = [this](qreal width) -> qreal {
        // Rounded down so that wrapping text is not measured at more width than the whole-pixel
        // card gets, which could leave it a line short: 300.6 is measured at 300.
        const int w = static_cast<int>(std::floor(width));
        if (card_->hasHeightForWidth()) return card_->heightForWidth(w);
        return card_->sizeHint().height();
    };
    card_->setGeometry(cardRect(QSizeF(size()), metrics_, contentHeight).toRect());
}

bool OverlayCard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    // The card's layout is asked to redo itself: what the content needs may have changed.
    if (watched == card_ && event->type() == QEvent::LayoutRequest) placeCard();
    // The base class lets the event through, so the host and the card still handle their own
    // resizes and layout requests.
    return QWidget::eventFilter(watched, event);
}

bool OverlayCard::event(QEvent* event) {
    // A child of the card changed what it needs (the card reports it here, to its parent).
    if (event->type() == QEvent::LayoutRequest) placeCard();
    return QWidget::event(event);
}

void OverlayCard::resizeEvent(QResizeEvent*) { placeCard(); }

void OverlayCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Colors::black(metrics_.backdropAlpha));
}

void OverlayCard::mousePressEvent(QMouseEvent* event) {
    event->accept();
    // Presses on the card that no control took arrive here too.
    if (!card_->geometry().contains(event->position().toPoint()) && onOutsideClick) {
        // A copy: the callback may remove this overlay.
        const auto callback = onOutsideClick;
        callback();
    }
}

void OverlayCard::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void OverlayCard::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void OverlayCard::mouseMoveEvent(QMouseEvent* event) { event->accept(); }
void OverlayCard::wheelEvent(QWheelEvent* event) { event->accept(); }

}  // namespace tessaray
