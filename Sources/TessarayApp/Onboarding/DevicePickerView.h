#pragma once

#include "DeviceKit/DeviceInfo.h"
#include "Support/Executor.h"
#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/OverlayCard.h"

#include <QListWidget>
#include <QPushButton>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tessaray {

// The overlay in which the user chooses the USB-attached phone to mirror. It lists what usbmuxd
// reports every 1.5 s, keeps the chosen phone selected by its udid while the list changes, and
// hands the choice to `onSelect`.
//
// The list is read on `listQueue`: the device-list client waits up to 2 s for a daemon that does
// not answer, which must never hold the window. A refresh that is still running when the next
// one is due is not started again; until the first answer the list is empty and Connect disabled,
// without the empty text.
class DevicePickerView final : public OverlayCard {
    Q_OBJECT

public:
    struct Dependencies {
        // Blocks; throws DeviceKitError when the list cannot be read, which shows as no device.
        std::function<std::vector<DeviceInfo>()> usbDevices;
        std::shared_ptr<Executor> listQueue;
        // Timers and the list's answers.
        std::shared_ptr<Executor> mainQueue;
    };

    static constexpr Nanoseconds refreshInterval = std::chrono::milliseconds(1500);
    static constexpr qreal disabledOpacity = 0.45;

    // The texts of one device's row.
    struct RowTexts {
        QString name;
        QString detail;
        QString tooltip;
        bool operator==(const RowTexts&) const = default;
    };
    static RowTexts rowTexts(const DeviceInfo& device);

    // Covers `host`, asks for the list and starts the refresh.
    DevicePickerView(QWidget* host, Dependencies dependencies);
    ~DevicePickerView() override;

    std::function<void(const DeviceInfo&)> onSelect;

    // Asks for the list again, unless a request is still out. Refresh's action and the timer's.
    void reload();
    // Hands the selected device to onSelect and stops refreshing; nothing without a selection.
    // Connect's action, Return's and a row's double click.
    void connectClicked();
    // Stops the refresh for good (also at the application's end).
    void stopPolling();

    const std::vector<DeviceInfo>& devices() const { return devices_; }
    bool isPolling() const { return polling_; }
    QListWidget* table() const { return table_; }
    QPushButton* refreshButton() const { return refreshButton_; }
    QPushButton* connectButton() const { return connectButton_; }
    ElidedLabel* emptyLabel() const { return emptyLabel_; }

private:
    void scheduleTick();
    void apply(std::vector<DeviceInfo> devices);
    std::optional<int> selectedRow() const;
    // Each row shows whether it is the selected one.
    void showSelection();

    Dependencies dependencies_;
    std::vector<DeviceInfo> devices_;
    Cancellable pollTimer_;
    bool polling_ = true;
    bool requestOut_ = false;
    QListWidget* table_;
    QPushButton* refreshButton_;
    QPushButton* connectButton_;
    ElidedLabel* emptyLabel_;
};

}  // namespace tessaray
