#pragma once

#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/MaterialView.h"
#include "TessarayApp/Chrome/SymbolImageView.h"

#include <QWidget>

#include <optional>
#include <string>

namespace tessaray {

// A small translucent capsule with a symbol and a short text; hidden while its text is empty.
class InfoBadge final : public QWidget {
    Q_OBJECT

public:
    explicit InfoBadge(QWidget* parent = nullptr);

    // The tooltip is `tip`, or the text without one. An unknown symbol shows no image.
    void set(const QString& symbol, const QString& text, const std::optional<QString>& tip = std::nullopt);

    SymbolImageView* iconView() const { return iconView_; }
    ElidedLabel* label() const { return label_; }
    QString symbolName() const { return iconView_->symbolName(); }
    QString text() const { return label_->text(); }

    // Wide enough for the symbol and the whole text.
    QSize sizeHint() const override;

private:
    MaterialView* effect_;
    SymbolImageView* iconView_;
    ElidedLabel* label_;
};

}  // namespace tessaray
