#pragma once

#include "Platform/Desktop/Alerts.h"

#include <QPointer>
#include <QWidget>

namespace tessaray {

// Alerts as application-modal QMessageBoxes.
class MessageBoxAlerts final : public Alerts {
public:
    // `window`, when given, is the window the alerts belong to; they are centred on it.
    explicit MessageBoxAlerts(QWidget* window = nullptr) : window_(window) {}
    std::size_t run(const Alert& alert) override;

private:
    QPointer<QWidget> window_;
};

}  // namespace tessaray
