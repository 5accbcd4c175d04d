#pragma once

#include "TessarayApp/Chrome/MaterialView.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <limits>
#include <optional>

namespace tessaray {

// The base of every full-window overlay: a translucent black backdrop over all of its host (the
// window's content view), growing and shrinking with it, and a card centred on it. Clicks on the
// backdrop never reach the views beneath; a click outside the card calls `onOutsideClick`, if
// installed. Return and Escape reach the default and cancel buttons through the window's
// KeyEquivalentRouter.
class OverlayCard : public QWidget {
    Q_OBJECT

public:
    // One dimension of the card: a size in points, or a share of the host's size when `hostShare`
    // is above 0, then kept between `minimum` and `maximum`.
    struct Extent {
        qreal preferred = 0;
        qreal hostShare = 0;
        qreal minimum = 0;
        qreal maximum = std::numeric_limits<qreal>::max();
    };

    struct Metrics {
        qreal backdropAlpha = 0.55;
        Extent width;
        // Absent: the card is as high as its content needs at its width.
        std::optional<Extent> height;
        // The least distance from the card to the host's edges. Where the host is too small for
        // the card's minimum, the margin wins and the card shrinks below it.
        qreal margin = 20;
    };

    // Covers `host` at once and stays above everything it already holds.
    OverlayCard(QWidget* host, const Metrics& metrics);

    // The card: content goes into a layout set on it.
    MaterialView* card() const { return card_; }

    // The buttons that Return and Escape press; either may be absent. A hidden or disabled one
    // does not count.
    void setDefaultButton(QAbstractButton* button) { defaultButton_ = button; }
    QAbstractButton* defaultButton() const { return defaultButton_; }
    void setCancelButton(QAbstractButton* button) { cancelButton_ = button; }
    QAbstractButton* cancelButton() const { return cancelButton_; }

    // Called for a press on the backdrop outside the card. Absent: such clicks do nothing.
    std::function<void()> onOutsideClick;

    // Where the card goes in a host of `host` size, for a card whose content needs `contentHeight`
    // at the card's width (used when the metrics give no height).
    static QRectF cardRect(const QSizeF& host, const Metrics& metrics, const std::function<qreal(qreal width)>& contentHeight);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void placeCard();

    Metrics metrics_;
    MaterialView* card_;
    QPointer<QAbstractButton> defaultButton_;
    QPointer<QAbstractButton> cancelButton_;
};

}  // namespace tessaray
