#pragma once

#include "TessarayApp/Chrome/OverlayCard.h"

#include <QPushButton>

#include <functional>

namespace tessaray {

// The privacy statement over the window. Only Close (or Return) closes it; a click on the
// backdrop does not.
class PrivacyPanel final : public OverlayCard {
    Q_OBJECT

public:
    explicit PrivacyPanel(QWidget* host);

    std::function<void()> onClose;

    void close();
    QPushButton* closeButton() const { return closeButton_; }

private:
    QPushButton* closeButton_;
};

}  // namespace tessaray
