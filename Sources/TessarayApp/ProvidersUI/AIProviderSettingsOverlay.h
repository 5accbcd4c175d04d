#pragma once

#include "Platform/Desktop/Alerts.h"
#include "Support/Executor.h"
#include "TessarayApp/App/ProviderSettingsService.h"
#include "TessarayApp/Providers/AIProviderRuntimeService.h"
#include "TessarayApp/Providers/AIProviderStore.h"
#include "TessarayApp/ProvidersUI/AIProviderSettingsPanel.h"

#include <QPointer>

#include <memory>

namespace tessaray {

// The provider settings the controller opens: one editor at a time over the window's content, for
// the store's selected profile. A save makes the runtime resolve its client afresh. Main thread.
class AIProviderSettingsOverlay final : public ProviderSettingsService {
public:
    struct Dependencies {
        std::shared_ptr<AIProviderStore> store;
        // Outlives the overlay.
        AIProviderRuntimeService* runtime = nullptr;
        Executor* mainExecutor = nullptr;
        Alerts* alerts = nullptr;
        // None: the standard connection tester.
        AIProviderSettingsPanel::ConnectionTest connectionTest;
    };

    explicit AIProviderSettingsOverlay(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}
    ~AIProviderSettingsOverlay() override;

    void showSettings(QWidget* content, std::function<void(const std::string& profileName)> onSaved) override;
    bool isShowingSettings() const override { return !panel_.isNull(); }
    void closeSettings() override;

    // The editor while it is open.
    AIProviderSettingsPanel* panel() const { return panel_; }

private:
    Dependencies dependencies_;
    QPointer<AIProviderSettingsPanel> panel_;
};

}  // namespace tessaray
