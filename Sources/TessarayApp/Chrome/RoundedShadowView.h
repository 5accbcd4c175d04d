#pragma once

#include "TessarayApp/Chrome/RoundedShadowEffect.h"

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QWidget>

namespace tessaray {

// The soft shadow of a rounded card, as a widget of its own just below the card among the card's
// siblings, following the card's geometry. It paints the blurred shadow (kept per size) and the
// card's rounded fill over it. A content that repaints inside the card never repaints the
// shadow: the card's part covered by `cover`, a descendant of the card whose every pixel is its
// own, is left out of the shadow's mask. (A shadow effect on the card, or on a stand-in under
// it, redraws and blends the shadow under every frame of a changing picture.)
class RoundedShadowView final : public QWidget {
    Q_OBJECT

public:
    RoundedShadowView(const RoundedShadowEffect::Look& look, const QColor& fill, QWidget* card, QWidget* cover);

    // The shadow as last painted; null before the first paint.
    const QImage& shadowImage() const { return shadow_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void follow();

    RoundedShadowEffect::Look look_;
    QColor fill_;
    QPointer<QWidget> card_;
    QPointer<QWidget> cover_;
    QImage shadow_;
    QSize shadowSize_;
};

}  // namespace tessaray
