#pragma once

#include "DeviceKit/DeviceInfo.h"
#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/OverlayCard.h"
#include "TessarayApp/Chrome/Spinner.h"

#include <QPointer>
#include <QPushButton>
#include <QVariantAnimation>

#include <functional>
#include <string>
#include <vector>

namespace tessaray {

// Covers the window while a session boots: a pulsing phone, a spinner, the current step as the
// title, the device below it and the step checklist. A failed boot shows "Try again" and "Choose
// device" instead of the spinner; the first frame fades the overlay out.
class ConnectingOverlay final : public OverlayCard {
    Q_OBJECT

public:
    // Covers `host` (the window's content view) and follows its size.
    explicit ConnectingOverlay(QWidget* host);
    using QWidget::show;

    // "Try again" and "Choose device".
    std::function<void()> onRetry;
    std::function<void()> onBack;

    // The connecting look for `device`, with `step` as the title.
    void show(const DeviceInfo& device, const QString& step);
    // The failure look: a non-empty `detail` goes below the first two device lines.
    void showFailed(const QString& title, const QString& detail, const std::vector<QString>& steps);
    // Fades out over 0.28 s, then hides.
    void hideAnimated();

    // The three detail lines for a device.
    static QString detailText(const DeviceInfo& device);

    ElidedLabel* titleLabel() const { return titleLabel_; }
    ElidedLabel* detailLabel() const { return detailLabel_; }
    ElidedLabel* stepsLabel() const { return stepsLabel_; }
    QPushButton* retryButton() const { return retryButton_; }
    QPushButton* backButton() const { return backButton_; }
    QWidget* actions() const { return actions_; }
    Spinner* spinner() const { return spinner_; }
    bool isPulsing() const { return pulseAnim_ != nullptr; }

Q_SIGNALS:
    // The fade-out of hideAnimated() has ended and the overlay is hidden.
    void fadedOut();

private:
    void startPulse();
    void stopPulse();
    void setActionsVisible(bool visible);

    QWidget* pulse_;
    Spinner* spinner_;
    ElidedLabel* titleLabel_;
    ElidedLabel* detailLabel_;
    ElidedLabel* stepsLabel_;
    QPushButton* retryButton_;
    QPushButton* backButton_;
    QWidget* actions_;
    QPointer<QVariantAnimation> pulseAnim_;
};

}  // namespace tessaray
