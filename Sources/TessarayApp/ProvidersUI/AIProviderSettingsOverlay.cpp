/*
 * Opens the settings editor over a host widget, passes it the shared services and takes it down
 * again on cancel, save or request. The guarded panel pointer is the whole open or closed state.
 */
#include "TessarayApp/ProvidersUI/AIProviderSettingsOverlay.h"

namespace tessaray {

// The panel's callbacks capture this overlay, so the panel must not outlive it. If the host has
// already destroyed the panel, the pointer is null and the delete does nothing.
AIProviderSettingsOverlay::~AIProviderSettingsOverlay() { delete panel_.data(); }

void AIProviderSettingsOverlay::showSettings(QWidget* content, std::function<void(const std::string&)> onSaved) {
    // While an editor is open a further call is dropped together with its onSaved.
    if (panel_ || !content) return;
    AIProviderSettingsPanel::Dependencies panelDependencies;
    panelDependencies.store = dependencies_.store;
    panelDependencies.profile = dependencies_.store->selectedProfile();
    panelDependencies.connectionTest = dependencies_.connectionTest;
    panelDependencies.mainExecutor = dependencies_.mainExecutor;
    panelDependencies.alerts = dependencies_.alerts;
    auto* panel = new AIProviderSettingsPanel(content, std::move(panelDependencies));
    panel->onCancel = [this] { closeSettings(); };
    panel->onSave = [this, onSaved = std::move(onSaved)](const AIProviderProfile& profile) {
        if (AIProviderRuntimeService* runtime = dependencies_.runtime) {
            Executor& executor = dependencies_.mainExecutor ? *dependencies_.mainExecutor : MainExecutor::get();
            spawnDetached(executor, runtime->invalidate());
        }
        // A copy: dismissing the panel destroys this callback.
        const auto saved = onSaved;
        closeSettings();
        if (saved) saved(profile.name);
    };
    panel_ = panel;
}

void AIProviderSettingsOverlay::closeSettings() {
    if (AIProviderSettingsPanel* panel = panel_.data()) {
        panel->hide();
        // Later: the panel's own button handler is still running.
        panel->deleteLater();
    }
    // Cleared at once, so a new editor can open before the old one is deleted.
    panel_.clear();
}

}  // namespace tessaray
