#pragma once

#include <QColor>
#include <QGraphicsEffect>
#include <QImage>
#include <QPointF>

namespace tessaray {

// The soft shadow of a rounded card, drawn under the widget it is set on. The shadow depends only
// on the card's size, so it is blurred once per size and kept; the widget itself is drawn as it
// is, never through an offscreen copy. (A drop shadow of the widget's own pixels is blurred again
// on every repaint, which the changing picture beside the chrome causes many times a second.)
class RoundedShadowEffect final : public QGraphicsEffect {
    Q_OBJECT

public:
    struct Look {
        qreal cornerRadius = 0;
        qreal blurRadius = 0;
        QPointF offset;
        QColor color;
    };

    explicit RoundedShadowEffect(const Look& look, QObject* parent = nullptr);

    QRectF boundingRectFor(const QRectF& rect) const override;

    // The shadow of a card of `size`, blurred: the card's rectangle grown by the blur radius on
    // every side, to be drawn at the card's top-left plus the offset, less the blur radius.
    static QImage shadowFor(const Look& look, const QSize& size);
    static int padding(const Look& look);

    // The shadow as last drawn, blurred for the size it was drawn at; null before the first draw.
    const QImage& shadowImage() const { return shadow_; }

protected:
    void draw(QPainter* painter) override;

private:

    Look look_;
    QImage shadow_;
    QSize shadowSize_;
};

}  // namespace tessaray
