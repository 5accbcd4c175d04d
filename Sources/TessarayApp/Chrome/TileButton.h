#pragma once

#include "TessarayApp/Chrome/Symbols.h"

#include <QAbstractButton>
#include <QColor>

namespace tessaray {

// A square-ish button of the chrome: one symbol centred on a rounded fill, reporting its action
// identifier. The dock's tiles and the header's quick buttons are made of it.
class TileButton final : public QAbstractButton {
    Q_OBJECT

public:
    TileButton(const QString& identifier, QWidget* parent = nullptr);

    const QString& identifier() const { return identifier_; }
    void setFill(const QColor& fill);
    QColor fill() const { return fill_; }
    void setCornerRadius(qreal radius);
    qreal cornerRadius() const { return cornerRadius_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString identifier_;
    QColor fill_ = Qt::transparent;
    qreal cornerRadius_ = 0;
};

}  // namespace tessaray
