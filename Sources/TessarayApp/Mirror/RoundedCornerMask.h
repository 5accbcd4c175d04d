#pragma once

#include <QColor>
#include <QPainterPath>
#include <QWidget>

namespace tessaray {

// Rounds the corners of the widget it covers: it paints what lies outside a rounded rectangle of
// its own size in the colour behind the widget, and nothing elsewhere. A picture surface drawn
// through OpenGL cannot be clipped by its parent, so the corners are covered from above; the
// mask keeps the overlay to the four corner squares, so frames drawn below repaint only those.
class RoundedCornerMask final : public QWidget {
public:
    explicit RoundedCornerMask(QWidget* parent);

    double cornerRadius() const { return radius_; }
    void setCorners(double radius, const QColor& outside);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateMask();

    double radius_ = 0;
    QColor outside_;
    QPainterPath outsidePath_;
};

}  // namespace tessaray
