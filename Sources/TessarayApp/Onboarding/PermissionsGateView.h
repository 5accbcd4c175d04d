#pragma once

#include "Support/Executor.h"
#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/OverlayCard.h"
#include "TessarayApp/Onboarding/TessarayPermissions.h"

#include <QPushButton>

#include <functional>
#include <memory>

namespace tessaray {

// Explains, before the first device is chosen, why the phone's screen needs camera access; lets
// the user ask for it, watches the status every 0.5 s, and lets the user go on without it. An
// authorised status finishes the gate on the next turn of the main queue, unseen.
class PermissionsGateView final : public OverlayCard {
    Q_OBJECT

public:
    enum class Step { camera, done };
    static constexpr Nanoseconds pollInterval = std::chrono::milliseconds(500);

    // Covers `host`. `mainQueue` runs the poll and the hand-offs from the system's answer.
    PermissionsGateView(QWidget* host, TessarayPermissions permissions, std::shared_ptr<Executor> mainQueue);
    ~PermissionsGateView() override;

    // Called once, when the gate finishes.
    std::function<void()> onFinished;

    void allowTapped();
    void nextTapped() { finish(); }
    void skipTapped() { finish(); }

    Step step() const { return step_; }
    ElidedLabel* stepLabel() const { return stepLabel_; }
    ElidedLabel* titleLabel() const { return titleLabel_; }
    ElidedLabel* bodyLabel() const { return bodyLabel_; }
    ElidedLabel* statusLabel() const { return statusLabel_; }
    QPushButton* allowButton() const { return allowButton_; }
    QPushButton* nextButton() const { return nextButton_; }
    QPushButton* skipButton() const { return skipButton_; }

private:
    bool authorized() const { return permissions_.cameraStatus() == CameraAuthorizationStatus::authorized; }
    // Marks the gate completed and reports it; only the first call does anything.
    void finish();
    void render();
    void startPolling();
    void postFinish();

    TessarayPermissions permissions_;
    std::shared_ptr<Executor> mainQueue_;
    Step step_ = Step::camera;
    bool finished_ = false;
    Cancellable pollTimer_;
    ElidedLabel* stepLabel_;
    ElidedLabel* titleLabel_;
    ElidedLabel* bodyLabel_;
    ElidedLabel* statusLabel_;
    QPushButton* allowButton_;
    QPushButton* nextButton_;
    QPushButton* skipButton_;
};

}  // namespace tessaray
