#pragma once

#include "TessarayApp/Chrome/Symbols.h"

#include <QIcon>
#include <QWidget>

namespace tessaray {

// An image view showing one system symbol, centred, at its point size. An unknown name shows
// nothing; the view keeps the name either way.
class SymbolImageView final : public QWidget {
    Q_OBJECT

public:
    explicit SymbolImageView(QWidget* parent = nullptr);

    void setSymbol(const QString& name, qreal pointSize, SymbolWeight weight, const QColor& color);
    // Nothing shown, no name kept.
    void clearSymbol();
    QString symbolName() const { return Symbols::nameOf(*this); }
    bool hasImage() const { return !icon_.isNull(); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QIcon icon_;
    qreal pointSize_ = 0;
};

}  // namespace tessaray
