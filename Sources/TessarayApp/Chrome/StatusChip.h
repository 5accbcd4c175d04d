#pragma once

#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/MaterialView.h"

#include <QWidget>

namespace tessaray {

// The session's status line: one line of monospaced text on a small dark pill, shortened in the
// middle when it does not fit.
class StatusChip final : public QWidget {
    Q_OBJECT

public:
    explicit StatusChip(QWidget* parent = nullptr);

    ElidedLabel* label() const { return label_; }
    void setText(const QString& text) { label_->setText(text); }
    QString text() const { return label_->text(); }

private:
    MaterialView* effect_;
    ElidedLabel* label_;
};

}  // namespace tessaray
