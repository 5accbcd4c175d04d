/*
 * Runs a card that waits for camera access or for the user to go on without it. The constructor
 * either posts a finish, when access is already there, or renders the card and starts a poll that
 * re-reads the status and renders again. The poll, the answer to Allow and the Continue and Skip
 * buttons can all end in finish(), which stores the completion and calls onFinished. Timers and
 * posted work hold a QPointer, so they do nothing once the gate is deleted.
 */
#include "TessarayApp/Onboarding/PermissionsGateView.h"

#include "ControlKit/TessaraySettings.h"
#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Onboarding/OnboardingStyle.h"
#include "TessarayApp/Onboarding/OnboardingTexts.h"

#include <QPointer>

namespace tessaray {

using OnboardingStyle::text;

PermissionsGateView::PermissionsGateView(QWidget* host, TessarayPermissions permissions, std::shared_ptr<Executor> mainQueue)
    : OverlayCard(host, OnboardingStyle::cardMetrics(480, 20)), permissions_(permissions), mainQueue_(std::move(mainQueue)) {
    stepLabel_ = OnboardingStyle::label(card(), {}, OnboardingStyle::font(11, QFont::DemiBold), Colors::tertiaryLabel(), 1);
    titleLabel_ = OnboardingStyle::label(card(), {}, OnboardingStyle::font(22, QFont::DemiBold), Colors::label(), 2);
    bodyLabel_ = OnboardingStyle::label(card(), {}, OnboardingStyle::font(13, QFont::Normal), Colors::secondaryLabel(), 6);
    statusLabel_ = OnboardingStyle::label(card(), {}, OnboardingStyle::font(12, QFont::Medium), Colors::secondaryLabel(), 2);
    skipButton_ = OnboardingStyle::button(card(), OnboardingTexts::gateSkip);
    allowButton_ = OnboardingStyle::button(card(), OnboardingTexts::gateAllowInitial);
    nextButton_ = OnboardingStyle::button(card(), OnboardingTexts::gateNextInitial);
    connect(skipButton_, &QPushButton::clicked, this, [this] { skipTapped(); });
    connect(allowButton_, &QPushButton::clicked, this, [this] { allowTapped(); });
    connect(nextButton_, &QPushButton::clicked, this, [this] { nextTapped(); });
    setDefaultButton(nextButton_);

    auto* column = OnboardingStyle::column(card(), 20, 20);
    OnboardingStyle::addInset(column, stepLabel_, 24);
    column->addSpacing(10);
    OnboardingStyle::addInset(column, titleLabel_, 24);
    column->addSpacing(10);
    OnboardingStyle::addInset(column, bodyLabel_, 28);
    column->addSpacing(14);
    OnboardingStyle::addInset(column, statusLabel_, 28);
    column->addSpacing(20);
    OnboardingStyle::addButtonRow(column, {skipButton_, allowButton_, nextButton_});

    // Finishing right here would come before the creator had a chance to set onFinished, so the
    // finish is posted instead.
    if (authorized()) {
        step_ = Step::done;
        postFinish();
        return;
    }
    // The status may have changed since the first look.
    step_ = authorized() ? Step::done : Step::camera;
    if (step_ == Step::done) {
        postFinish();
        return;
    }
    render();
    startPolling();
}

PermissionsGateView::~PermissionsGateView() { pollTimer_.cancel(); }

void PermissionsGateView::postFinish() {
    mainQueue_->post([gate = QPointer(this)] {
        if (gate) gate->finish();
    });
}

// Also a way out of the gate: if access has come since the caller looked, this finishes instead of
// updating the texts, so a caller that goes on afterwards has to check step_.
void PermissionsGateView::render() {
    if (step_ != Step::camera || authorized()) {
        finish();
        return;
    }
    const auto status = permissions_.cameraStatus();
    const bool refused = status == CameraAuthorizationStatus::denied || status == CameraAuthorizationStatus::restricted;
    stepLabel_->setText(text(OnboardingTexts::gateStep));
    titleLabel_->setText(text(OnboardingTexts::gateTitle));
    bodyLabel_->setText(text(OnboardingTexts::gateBody));
    statusLabel_->setText(text(refused ? OnboardingTexts::gateDenied : OnboardingTexts::gateNotGranted));
    allowButton_->setText(text(OnboardingTexts::gateAllow));
    // Worked out anew at each render, so the button returns once the status is no longer denied or
    // restricted.
    allowButton_->setVisible(!refused);
    nextButton_->setText(text(OnboardingTexts::gateNext));
    skipButton_->setVisible(true);
}

void PermissionsGateView::startPolling() {
    pollTimer_.cancel();
    pollTimer_ = mainQueue_->postAfter(pollInterval, [gate = QPointer(this)] {
        if (!gate) return;
        if (gate->authorized()) {
            gate->finish();
            return;
        }
        gate->render();
        // render() may have finished the gate; setting the timer again would then keep polling
        // after the end.
        if (gate->step_ == Step::camera) gate->startPolling();
    });
}

void PermissionsGateView::allowTapped() {
    if (step_ == Step::done) return;
    if (authorized()) {
        finish();
        return;
    }
    // The completion may also run at once, on this thread. It holds its own reference to the queue
    // and looks at the gate only inside the posted task, so both cases reach the widgets the same
    // way.
    permissions_.requestCameraExplicitly([gate = QPointer(this), main = mainQueue_] {
        // The system's answer arrives on a thread of its own.
        main->post([gate] {
            if (!gate) return;
            if (gate->authorized())
                gate->finish();
            else
                gate->render();
        });
    });
}

void PermissionsGateView::finish() {
    pollTimer_.cancel();
    pollTimer_ = {};
    if (finished_) return;
    // Set before the callback, so a finish() called from within it returns early.
    finished_ = true;
    step_ = Step::done;
    // Stored for each way out, so skipping counts as completed too.
    TessaraySettings::setPermissionsGateCompleted(true);
    if (const auto callback = onFinished) callback();
}

}  // namespace tessaray
