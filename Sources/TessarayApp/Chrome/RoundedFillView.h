#pragma once

#include <QColor>
#include <QWidget>

namespace tessaray {

// A plain rounded shape: a fill and a thin border inside the edge. The chrome's pills, dots,
// halos and lines, and the stage's bezel and rim, are drawn with it.
class RoundedFillView final : public QWidget {
    Q_OBJECT

public:
    explicit RoundedFillView(QWidget* parent = nullptr);

    void setFill(const QColor& fill);
    QColor fill() const { return fill_; }
    void setCornerRadius(qreal radius);
    qreal cornerRadius() const { return cornerRadius_; }
    // A width of 0 draws none.
    void setBorder(qreal width, const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_ = Qt::transparent;
    qreal cornerRadius_ = 0;
    qreal borderWidth_ = 0;
    QColor borderColor_ = Qt::transparent;
};

}  // namespace tessaray
