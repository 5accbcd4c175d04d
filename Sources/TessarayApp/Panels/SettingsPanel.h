#pragma once

#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/OverlayCard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>

#include <functional>

namespace tessaray {

// The four user settings over the window: frame rate, phone keyboard, landscape touch mapping
// and show touches. Done stores the choices and makes them the process's values at once (the
// environment overrides are rewritten from them, and the phone layout file, when the run names
// one, gets the layout now typed for); Cancel and a click outside the card store
// nothing. Each pop-up's items carry the settings' raw values.
class SettingsPanel final : public OverlayCard {
    Q_OBJECT

public:
    // Covers `host` (the window's content view), showing the current settings.
    explicit SettingsPanel(QWidget* host);

    // Asks the owner to remove the panel.
    std::function<void()> onClose;
    // New settings were stored and applied.
    std::function<void()> onApply;

    void doneClicked();
    void cancelClicked();

    QComboBox* fpsPopup() const { return fpsPopup_; }
    QComboBox* kbPopup() const { return kbPopup_; }
    QComboBox* landPopup() const { return landPopup_; }
    QCheckBox* touchesCheck() const { return touchesCheck_; }
    ElidedLabel* layoutNote() const { return layoutNote_; }
    QPushButton* done() const { return doneButton_; }
    QPushButton* cancel() const { return cancelButton_; }

private:
    QWidget* labeled(const QString& caption, QWidget* control);
    // Selects the first item whose value equals `value` (same type); none: the selection stays.
    static void select(QComboBox* popup, const QVariant& value);
    void close();

    QComboBox* fpsPopup_;
    QComboBox* kbPopup_;
    QComboBox* landPopup_;
    QCheckBox* touchesCheck_;
    ElidedLabel* layoutNote_;
    QPushButton* cancelButton_;
    QPushButton* doneButton_;
};

}  // namespace tessaray
