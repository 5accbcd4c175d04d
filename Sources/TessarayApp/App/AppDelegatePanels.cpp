// The settings, performance, privacy and AI provider panels, one at a time: opening one closes the
// other, so that none piles over another. The diagnostics behind the performance panel, and the
// About alert.
#include "TessarayApp/App/AppDelegate.h"

#include "ControlKit/TessaraySettings.h"
#include "Support/NumberText.h"
#include "TessarayApp/Panels/PanelTexts.h"

namespace tessaray {

namespace {

// Removes an overlay from the window; later, since its own button's handler may be running.
template <typename Panel>
void dismiss(QPointer<Panel>& field) {
    // The field is cleared at once, though the panel is deleted later, so the guard in the
    // matching show method already sees it as closed and can open a new one.
    if (Panel* panel = field.data()) {
        panel->hide();
        panel->deleteLater();
    }
    field.clear();
}

}  // namespace

// Fields that are empty are skipped by dismiss, so this may be called with nothing open. The
// provider panel has no field here; its owner closes it.
void AppDelegate::closePanels() {
    dismiss(settingsPanel_);
    dismiss(performancePanel_);
    dismiss(privacyPanel_);
    if (const auto& providers = dependencies_.neighbours.providers) providers->closeSettings();
}

void AppDelegate::showSettings() {
    // The test comes before closePanels: asking again for an open panel leaves it as it is, where
    // the other order would close and rebuild it, losing what was being edited.
    if (settingsPanel_ || !contentView_) return;
    closePanels();
    auto* panel = new SettingsPanel(contentView_);
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The handlers hold the controller weakly, so a panel that outlives it does nothing when its
    // button is pressed, and the panel does not keep the controller alive.
    panel->onClose = [weak] {
        if (const auto self = weak.lock()) dismiss(self->settingsPanel_);
    };
    panel->onApply = [weak] {
        const auto self = weak.lock();
        if (!self) return;
        // The message reads the frame rate and keyboard mode from TessaraySettings, not from the
        // panel. The panel stays open after applying; only onClose dismisses it.
        self->showStatusMessage(QString::fromStdString(
            "settings saved · " + decimalText(TessaraySettings::captureFPS()) + " fps · " +
            std::string(TessaraySettings::rawValue(TessaraySettings::keyboardMode()))));
        // A running capture opens again at the new frame rate; one that is not running stays so.
        const auto& video = self->dependencies_.video;
        if (video && video->figures().captureRunning) video->restartCapture();
    };
    settingsPanel_ = panel;
}

void AppDelegate::showPerformance() {
    if (performancePanel_ || !contentView_) return;
    closePanels();
    PerformancePanel::Dependencies panelDependencies;
    // This is a raw pointer, so the executor must outlive the panel, including the time until its
    // deferred deletion.
    panelDependencies.mainExecutor = dependencies_.mainExecutor.get();
    panelDependencies.now = dependencies_.wallClock;
    auto* panel = new PerformancePanel(contentView_, std::move(panelDependencies));
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The panel pulls its figures through this call; each call builds a new report, and an empty
    // one once the controller is gone.
    panel->metricsProvider = [weak] {
        const auto self = weak.lock();
        return self ? self->makeDiagnostics() : DiagnosticsReport{};
    };
    panel->onClose = [weak] {
        if (const auto self = weak.lock()) dismiss(self->performancePanel_);
    };
    performancePanel_ = panel;
}

void AppDelegate::showPrivacy() {
    if (privacyPanel_ || !contentView_) return;
    closePanels();
    auto* panel = new PrivacyPanel(contentView_);
    panel->onClose = [weak = weak_from_this()] {
        if (const auto self = weak.lock()) dismiss(self->privacyPanel_);
    };
    privacyPanel_ = panel;
}

void AppDelegate::showProviderSettings() {
    const auto& providers = dependencies_.neighbours.providers;
    // With no field for this panel, the provider owner is asked whether it is already showing.
    if (!providers || providers->isShowingSettings() || !contentView_) return;
    closePanels();
    providers->showSettings(contentView_, [weak = weak_from_this()](const std::string& profileName) {
        if (const auto self = weak.lock()) self->showStatusMessage(QString::fromStdString("AI provider saved · " + profileName));
    });
}

void AppDelegate::showAbout() {
    if (!dependencies_.alerts) return;
    const auto& api = dependencies_.neighbours.localAPI;
    // The alert shows the port of the local API when there is one, and otherwise the one apiPort()
    // gives.
    const Alert alert = PanelTexts::aboutAlert(api ? api->port() : apiPort());
    // The privacy panel opens only after run has returned the button pressed.
    if (dependencies_.alerts->run(alert) == PanelTexts::aboutPrivacyButton) showPrivacy();
}

DiagnosticsReport AppDelegate::makeDiagnostics() const {
    // The live figures are read once, so latency, rates, transport and stall in one report come
    // from the same reading.
    const LiveFigures figures = liveFigures();
    DiagnosticsReport report;
    report.latencyP50Ms = figures.latency.p50Ms;
    report.latencyP95Ms = figures.latency.p95Ms;
    report.captureFps = figures.sources.captureFps;
    report.displayFps = figures.displayFps;
    report.videoTransport = figures.captureFresh ? "Screen capture device" : "Engine HEVC/RAKO";
    report.inputTransport = control_->hidSocketPath() ? "Engine input socket (HID)" : "HTTP fallback";
    report.deviceName = cachedDeviceName_;
    {
        // The lock covers only the device copy. It must end before session(), which takes
        // bootLock_ itself. The dash stands for no boot yet; after a session is stopped the last
        // device is still reported.
        std::lock_guard lock(bootLock_);
        report.udid = bootState_.lastBootDevice ? bootState_.lastBootDevice->udid : "—";
    }
    const auto current = session();
    report.engineAlive = current && current->isAlive();
    report.connectionState = connectionState_.title();
    report.captureStalled = figures.sources.captureStalled;
    report.keyboardMode = std::string(TessaraySettings::rawValue(TessaraySettings::keyboardMode()));
    report.targetFps = TessaraySettings::captureFPS();
    return report;
}

}  // namespace tessaray
