// The provider editor as the application opens it: from the controller's menu, over the real
// store, connection tester and runtime, against a chat endpoint on loopback.
#include "ProviderStoreFixture.h"
#include "TessarayApp/AppDelegateFixture.h"
#include "TessarayApp/Providers/AIProviderRuntimeService.h"
#include "TessarayApp/ProvidersUI/AIProviderSettingsOverlay.h"
#include "TestSupport/FakeChatEndpoint.h"

#include <QAction>
#include <QTest>

namespace tessaray::testing {
namespace {

class ProviderSettingsEndToEndTest : public AppDelegateTest {
protected:
    ProviderSettingsEndToEndTest() {
        AIProviderSettingsOverlay::Dependencies settings;
        settings.store = providers.store;
        settings.runtime = &runtime;
        settings.mainExecutor = loop.get();
        settings.alerts = &alerts;
        overlay = std::make_shared<AIProviderSettingsOverlay>(std::move(settings));
        neighbours.providers = overlay;
    }
    ~ProviderSettingsEndToEndTest() override {
        if (app) app->applicationWillTerminate();
        app.reset();
        run();
    }

    // Runs the loop until `condition` holds; real requests answer from other threads meanwhile.
    bool runUntil(const std::function<bool()>& condition) {
        return QTest::qWaitFor(
            [&] {
                run();
                return condition();
            },
            10000);
    }
    static void type(QLineEdit* field, const QString& text) {
        field->selectAll();
        QTest::keyClicks(field, text);
    }

    FakeChatEndpoint endpoint;
    ProviderStoreFixture providers;
    AIProviderRuntimeService runtime{providers.store};
    std::shared_ptr<AIProviderSettingsOverlay> overlay;
};

TEST_F(ProviderSettingsEndToEndTest, ConfigureTestAndSaveFromTheMenu) {
    launch();
    QAction* item = app->menuAction(QStringLiteral("AI Provider…"));
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->isEnabled());
    item->trigger();
    item->trigger();
    run();
    AIProviderSettingsPanel* panel = overlay->panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(app->contentView()->findChildren<AIProviderSettingsPanel*>(Qt::FindDirectChildrenOnly).size(), 1);

    panel->presetPopup()->setCurrentIndex(panel->presetPopup()->findData(QStringLiteral("openai-compatible")));
    type(panel->nameField(), QStringLiteral("Local"));
    type(panel->baseURLField(), QString::fromStdString(endpoint.baseURL()));
    type(panel->tokenField(), QStringLiteral("sk-typed"));
    panel->testButton()->click();
    ASSERT_TRUE(runUntil([&] { return !panel->isTesting(); }));
    EXPECT_EQ(panel->status().tone, AIProviderStatus::Tone::secondary) << panel->status().text;
    EXPECT_TRUE(panel->status().text.ends_with(". Choose a chat/tool-capable model before saving.")) << panel->status().text;
    ASSERT_EQ(panel->modelCombo()->count(), 1);
    EXPECT_EQ(panel->modelCombo()->itemText(0), QStringLiteral("fake-model"));
    const auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/models");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-typed");

    panel->modelCombo()->setCurrentIndex(0);
    panel->saveButton()->click();
    run();
    EXPECT_EQ(overlay->panel(), nullptr);
    EXPECT_EQ(statusText(), "AI provider saved · Local");
    const auto selected = providers.store->selectedProfile();
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->name, "Local");
    EXPECT_EQ(selected->baseURL, endpoint.baseURL());
    EXPECT_EQ(selected->model, "fake-model");
    EXPECT_EQ(providers.savedToken(*selected), "sk-typed");

    // The runtime resolves the saved profile.
    const auto resolved = spawn(*loop, runtime.resolveSelected(false));
    ASSERT_TRUE(runUntil([&] { return resolved.isDone(); }));
    EXPECT_EQ(resolved.get().profile.name, "Local");
    EXPECT_EQ(resolved.get().model, "fake-model");

    // Opened again and cancelled: the status chip keeps its text.
    item->trigger();
    ASSERT_NE(overlay->panel(), nullptr);
    EXPECT_EQ(overlay->panel()->nameField()->text(), QStringLiteral("Local"));
    QTest::mouseClick(overlay->panel()->cancelButton(), Qt::LeftButton);
    run();
    EXPECT_EQ(overlay->panel(), nullptr);
    EXPECT_EQ(statusText(), "AI provider saved · Local");
}

}  // namespace
}  // namespace tessaray::testing
