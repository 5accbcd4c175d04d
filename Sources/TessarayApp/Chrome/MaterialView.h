#pragma once

#include "TessarayApp/Chrome/Colors.h"

#include <QWidget>

namespace tessaray {

// A background of one material with rounded corners, an optional tint over it and a thin border:
// the chrome's cards, pills and bars stand on it. Children are laid out inside as usual.
class MaterialView : public QWidget {
    Q_OBJECT

public:
    explicit MaterialView(Material material, QWidget* parent = nullptr);

    void setMaterial(Material material);
    void setCornerRadius(qreal radius);
    // A fill over the material (transparent by default).
    void setTint(const QColor& tint);
    // A border inside the edge; a width of 0 draws none.
    void setBorder(qreal width, const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Material material_;
    qreal cornerRadius_ = 0;
    QColor tint_ = Qt::transparent;
    qreal borderWidth_ = 0;
    QColor borderColor_ = Qt::transparent;
};

}  // namespace tessaray
