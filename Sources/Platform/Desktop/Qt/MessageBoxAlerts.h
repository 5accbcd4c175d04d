#pragma once

#include "Platform/Desktop/Alerts.h"

#include <QPointer>
#include <QWidget>

namespace tessaray {

// Alerts as application-modal QMessageBoxes, and sheets as boxes modal to the window only.
class MessageBoxAlerts final : public Alerts {
public:
    // `window`, when given, is the window the alerts belong to; they are centred on it.
    explicit MessageBoxAlerts(QWidget* window = nullptr) : window_(window) {}
    // The window, once it exists: an alert of a window made after its alerts opens on it.
    void setWindow(QWidget* window) { window_ = window; }
    std::size_t run(const Alert& alert) override;
    // None when the alerts have no window, or it has gone.
    std::shared_ptr<AlertSheet> beginSheet(const Alert& alert,
                                           std::function<void(std::optional<std::size_t>)> answered) override;

private:
    QPointer<QWidget> window_;
};

}  // namespace tessaray
