#pragma once

#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/OverlayCard.h"

#include <QPushButton>

#include <functional>

namespace tessaray {

// The one-time list of what the phone and the desktop need before the first connection. Either
// button marks it as seen for good and hands back to the controller.
class SetupChecklistView final : public OverlayCard {
    Q_OBJECT

public:
    // Covers `host`.
    explicit SetupChecklistView(QWidget* host);

    // Called once, when the checklist is left.
    std::function<void()> onContinue;

    // Continue, Skip and Return; only the first call does anything.
    void continueClicked();

    ElidedLabel* titleLabel() const { return titleLabel_; }
    ElidedLabel* subtitle() const { return subtitle_; }
    // The item rows, in order.
    QWidget* stack() const { return stack_; }
    QPushButton* continueButton() const { return continueButton_; }
    QPushButton* skipButton() const { return skipButton_; }

private:
    QWidget* row(std::string_view symbol, std::string_view text);

    ElidedLabel* titleLabel_;
    ElidedLabel* subtitle_;
    QWidget* stack_;
    QPushButton* continueButton_;
    QPushButton* skipButton_;
    bool left_ = false;
};

}  // namespace tessaray
