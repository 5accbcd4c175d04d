#pragma once

#include "Platform/Desktop/Alerts.h"
#include "Support/Executor.h"
#include "Support/Task.h"
#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/OverlayCard.h"
#include "TessarayApp/Chrome/Spinner.h"
#include "TessarayApp/Providers/AIProviderConnectionTester.h"
#include "TessarayApp/ProvidersUI/AIProviderSettingsPresenter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tessaray {

// The editor of one chat endpoint over the window: preset, name, base URL, model, reasoning
// effort, token and the screenshots switch, with Test Connection and Save. It writes nothing
// before Save; the token goes to the store's keyring, never into the profile. At most one
// connection test is current, and a result that comes after a newer test or a cancel is dropped.
// Main thread.
class AIProviderSettingsPanel final : public OverlayCard {
    Q_OBJECT

public:
    using ConnectionTest =
        std::function<Task<AIProviderConnectionTestResult>(AIProviderProfile profile, std::optional<std::string> token)>;

    struct Dependencies {
        std::shared_ptr<AIProviderStore> store;
        // The profile to edit; none: the store's selected one, else a new default one.
        std::optional<AIProviderProfile> profile;
        // None: the standard connection tester.
        ConnectionTest connectionTest;
        // Where the test's result is taken up; it outlives the panel.
        Executor* mainExecutor = nullptr;
        // Asks for consent before screenshots go to a remote host; absent: the save is refused.
        Alerts* alerts = nullptr;
    };

    AIProviderSettingsPanel(QWidget* host, Dependencies dependencies);
    ~AIProviderSettingsPanel() override;

    // After a successful save, with the profile as the store keeps it.
    std::function<void(const AIProviderProfile&)> onSave;
    // Cancel or a click outside the card, after a running test has been cancelled.
    std::function<void()> onCancel;

    void testConnectionClicked();
    void saveClicked();
    void removeTokenClicked();
    void cancelClicked();

    const AIProviderSettingsPresenter& presenter() const { return presenter_; }
    bool isTesting() const { return testing_; }
    QComboBox* presetPopup() const { return presetPopup_; }
    QLineEdit* nameField() const { return nameField_; }
    QLineEdit* baseURLField() const { return baseURLField_; }
    QComboBox* modelCombo() const { return modelCombo_; }
    QComboBox* reasoningPopup() const { return reasoningPopup_; }
    ElidedLabel* reasoningHelpLabel() const { return reasoningHelpLabel_; }
    QLineEdit* tokenField() const { return tokenField_; }
    QPushButton* removeTokenButton() const { return removeTokenButton_; }
    QCheckBox* screenshotsCheck() const { return screenshotsCheck_; }
    ElidedLabel* statusLabel() const { return statusLabel_; }
    const AIProviderStatus& status() const { return status_; }
    QPushButton* testButton() const { return testButton_; }
    QPushButton* saveButton() const { return saveButton_; }

private:
    static Task<> runConnectionTest(QPointer<AIProviderSettingsPanel> panel, std::uint64_t generation, ConnectionTest test,
                                    AIProviderProfile profile, std::optional<std::string> token);

    void buildView();
    QWidget* labeled(const QString& caption, QWidget* control);
    AIProviderForm form() const;
    void fill(const AIProviderForm& form);
    void showStatus(const AIProviderStatus& status);
    void presetChanged();
    void updateTokenPlaceholder();
    void updateReasoningHelp();
    void setTesting(bool testing);
    void cancelTest();
    void finishConnectionTest(const AIProviderConnectionTestResult& result);

    Dependencies dependencies_;
    AIProviderSettingsPresenter presenter_;
    AIProviderStatus status_;
    bool testing_ = false;
    // Taken by every test; a result of another one is dropped.
    std::uint64_t testGeneration_ = 0;
    std::stop_source testStop_;

    QComboBox* presetPopup_ = nullptr;
    QLineEdit* nameField_ = nullptr;
    QLineEdit* baseURLField_ = nullptr;
    QComboBox* modelCombo_ = nullptr;
    QComboBox* reasoningPopup_ = nullptr;
    ElidedLabel* reasoningHelpLabel_ = nullptr;
    QLineEdit* tokenField_ = nullptr;
    QPushButton* removeTokenButton_ = nullptr;
    QCheckBox* screenshotsCheck_ = nullptr;
    ElidedLabel* statusLabel_ = nullptr;
    Spinner* progress_ = nullptr;
    QPushButton* testButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
};

}  // namespace tessaray
