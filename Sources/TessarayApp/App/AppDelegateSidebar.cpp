/*
 * Builds the sidebar's telemetry and API panels, switches between its tabs and keeps the API panel
 * in step with the local API's state. Panels and callbacks hold the delegate weakly, so a late
 * call finds nothing instead of prolonging its life. State notices are posted to the main executor
 * before they touch a panel.
 */
#include "TessarayApp/App/AppDelegate.h"

namespace tessaray {

void AppDelegate::buildMonitorPanels(AutomationSidebar::TabViews& views) {
    // Needs a shared_ptr already owning the delegate: before that the weak pointer is empty and
    // the provider would yield only blank snapshots.
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    telemetryPanel_ = new DeviceTelemetryPanel(dependencies_.mainExecutor.get());
    telemetryPanel_->telemetryProvider = [weak] {
        const auto self = weak.lock();
        return self ? self->telemetrySnapshot() : TelemetrySnapshot{};
    };
    views.telemetry = telemetryPanel_;
    // The examples are requests to the local API: without one there is nothing to show.
    if (!dependencies_.neighbours.localAPI) return;
    apiPanel_ = new DeviceAPIPanel(dependencies_.mainExecutor.get());
    // Gives the new panel its state now instead of leaving it to the next notice.
    showLocalAPIState();
    views.apiStudio = apiPanel_;
}

void AppDelegate::showMonitorTab() {
    if (!automationSidebar_) return;
    // A selected tab in a collapsed sidebar does not count as shown, so the first call opens
    // telemetry and a second moves on to the API tab, if offered.
    const bool telemetryShown =
        !automationSidebar_->isCollapsed() && automationSidebar_->selectedTab() == AutomationSidebarTab::telemetry;
    showSidebarTab(telemetryShown && automationSidebar_->offers(AutomationSidebarTab::apiStudio)
                       ? AutomationSidebarTab::apiStudio
                       : AutomationSidebarTab::telemetry);
}

DeviceHubMode AppDelegate::modeOf(AutomationSidebarTab tab) {
    switch (tab) {
    case AutomationSidebarTab::workflow: return DeviceHubMode::workflows;
    case AutomationSidebarTab::aiRuns: return DeviceHubMode::aiAgent;
    case AutomationSidebarTab::telemetry:
    case AutomationSidebarTab::apiStudio: return DeviceHubMode::telemetry;
    }
    return DeviceHubMode::telemetry;
}

void AppDelegate::showSidebarTab(AutomationSidebarTab tab) {
    if (!automationSidebar_ || !automationSidebar_->offers(tab)) return;
    automationSidebar_->show(tab);
    if (headerBar_) headerBar_->setCurrentMode(modeOf(tab));
}

// Dereferences the local API unchecked, so call it only when there is one.
void AppDelegate::followLocalAPIState() {
    // The notice may come on the server's thread, which must never own the controller: only the
    // main thread takes it.
    dependencies_.neighbours.localAPI->onStateChanged = [weak = weak_from_this(), main = dependencies_.mainExecutor] {
        main->post([weak] {
            if (const auto self = weak.lock()) self->showLocalAPIState();
        });
    };
}

void AppDelegate::showLocalAPIState() {
    const auto& api = dependencies_.neighbours.localAPI;
    if (apiPanel_ && api) apiPanel_->setServerStatus(api->isRunning(), api->port());
}

}  // namespace tessaray
