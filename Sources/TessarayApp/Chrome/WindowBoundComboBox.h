#pragma once

#include <QComboBox>

namespace tessaray {

// A combo box whose list never reaches past the window it sits in: Qt widens the list to its
// longest entry, up to the screen's width. Entries too long for the window are shortened in the
// middle, so their start and end stay readable; the box itself keeps its own width.
class WindowBoundComboBox final : public QComboBox {
    Q_OBJECT

public:
    explicit WindowBoundComboBox(QWidget* parent = nullptr);

    void showPopup() override;
};

}  // namespace tessaray
