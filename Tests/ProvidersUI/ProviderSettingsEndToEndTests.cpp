// The provider editor as the application opens it: from the controller's menu, over the real
// store, connection tester and runtime, against a chat endpoint on loopback.
#include "ProviderStoreFixture.h"
#include "TessarayApp/AppDelegateFixture.h"
#include "TessarayApp/FontSets.h"
#include "TessarayApp/Providers/AIProviderRuntimeService.h"
#include "TessarayApp/ProvidersUI/AIProviderSettingsOverlay.h"
#include "TestSupport/FakeChatEndpoint.h"
#include "TessarayApp/Panels/PerformancePanel.h"
#include "TessarayApp/Panels/PrivacyPanel.h"
#include "TessarayApp/Panels/SettingsPanel.h"

#include <QAction>
#include <QTest>

namespace tessaray::testing {
namespace {

// Drives the launched application through its menu actions, then checks widgets, window pixels and
// stored state. The constructor builds the overlay over the fixture's store and runtime and puts
// it in `neighbours` before a test calls launch(), so what the panel saves is what the test and
// the runtime read back. After a trigger or click the tests drain the loop with run(), or wait
// with runUntil() where the answer comes from a request. One test follows a single profile from
// typed fields to reopening; the other compares window grabs for ordered pairs of panels.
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
    // The application goes first, while the endpoint, store and runtime still exist: members are
    // destroyed only after this body. The last run() lets work left by the teardown finish before
    // then. `app` is null here when a test has already shut it down.
    ~ProviderSettingsEndToEndTest() override {
        if (app) app->applicationWillTerminate();
        app.reset();
        run();
    }

    // Runs the loop until `condition` holds; real requests answer from other threads meanwhile.
    bool runUntil(const std::function<bool()>& condition) {
        // Returns false once 10 seconds pass without the condition. Draining the loop before each
        // check lets a result posted from another thread count in the same round.
        return QTest::qWaitFor(
            [&] {
                run();
                return condition();
            },
            10000);
    }
    // Sends real key events, so the field reacts as it does to a user. The selection makes the
    // first key replace the old text; an empty `text` sends no key and leaves the old text in
    // place.
    static void type(QLineEdit* field, const QString& text) {
        field->selectAll();
        QTest::keyClicks(field, text);
    }

    FakeChatEndpoint endpoint;
    ProviderStoreFixture providers;
    // Declared after `providers`, whose store its initializer reads.
    AIProviderRuntimeService runtime{providers.store};
    std::shared_ptr<AIProviderSettingsOverlay> overlay;
};

TEST_F(ProviderSettingsEndToEndTest, ConfigureTestAndSaveFromTheMenu) {
    launch();
    QAction* item = app->menuAction(QStringLiteral("AI Provider…"));
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->isEnabled());
    item->trigger();
    // A second trigger with the panel already open must not stack another one; the count of direct
    // children below would then be 2.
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
    // The click only starts the test, so the status and the model list are read after it ends.
    ASSERT_TRUE(runUntil([&] { return !panel->isTesting(); }));
    EXPECT_EQ(panel->status().tone, AIProviderStatus::Tone::secondary) << panel->status().text;
    EXPECT_TRUE(panel->status().text.ends_with(". Choose a chat/tool-capable model before saving.")) << panel->status().text;
    ASSERT_EQ(panel->modelCombo()->count(), 1);
    EXPECT_EQ(panel->modelCombo()->itemText(0), QStringLiteral("fake-model"));
    const auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/models");
    // Nothing has been saved yet, so this token can only have come from the field.
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-typed");

    panel->modelCombo()->setCurrentIndex(0);
    panel->saveButton()->click();
    run();
    // Saving closes the panel, so `panel` must not be used from here on.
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
    // Checked without a run() in between: the trigger itself opens the panel.
    ASSERT_NE(overlay->panel(), nullptr);
    EXPECT_EQ(overlay->panel()->nameField()->text(), QStringLiteral("Local"));
    QTest::mouseClick(overlay->panel()->cancelButton(), Qt::LeftButton);
    run();
    EXPECT_EQ(overlay->panel(), nullptr);
    EXPECT_EQ(statusText(), "AI provider saved · Local");
}

// One panel at a time: whichever panel was open, opening another leaves the window as that panel
// alone shows it, outside its card (where the cursor of a focused field may blink) too: no card
// and no second dimming backdrop of the first is left behind. Under each font set the test loads.
TEST_F(ProviderSettingsEndToEndTest, OpeningAPanelClosesTheOneThatWasOpen) {
    struct Panel {
        const char* name;
        const char* menuItem;
        std::function<OverlayCard*()> shown;
    };
    // The functions look the panel up at each call, because `app` is still null here and is
    // replaced for each font set.
    const std::vector<Panel> panels{
        {"settings", "Settings…", [&]() -> OverlayCard* { return app->settingsPanel(); }},
        {"performance", "Performance…", [&]() -> OverlayCard* { return app->performancePanel(); }},
        {"privacy", "Privacy & Security…", [&]() -> OverlayCard* { return app->privacyPanel(); }},
        {"AI provider", "AI Provider…", [&]() -> OverlayCard* { return overlay->panel(); }},
    };
    for (const FontSet& fonts : fontSets()) {
        SCOPED_TRACE(fonts.name);
        // In force before launch() and, as a local of the loop body, until after the application
        // is gone.
        const FontSetInForce inForce(fonts);
        ASSERT_EQ(inForce.missing(), "");
        launch();
        const auto open = [&](const Panel& panel) {
            app->menuAction(QString::fromUtf8(panel.menuItem))->trigger();
            run();
        };
        for (const Panel& second : panels) {
            open(second);
            ASSERT_TRUE(second.shown());
            const QImage alone = app->window()->grab().toImage();
            // In window coordinates, to match the pixels of the grab. QRect includes its edges: a
            // card at x 100 and 300 wide leaves out columns 100 to 399.
            const QRect card(second.shown()->card()->mapTo(app->window(), QPoint(0, 0)), second.shown()->card()->size());
            // Four panels give 12 ordered pairs, since A then B may leave something behind that B
            // then A does not.
            for (const Panel& first : panels) {
                if (&first == &second) continue;
                SCOPED_TRACE(std::string(first.name) + " then " + second.name);
                app->closePanels();
                run();
                open(first);
                ASSERT_TRUE(first.shown());
                // `first` is deliberately still open here.
                open(second);
                EXPECT_FALSE(first.shown());
                ASSERT_TRUE(second.shown());
                const QImage shown = app->window()->grab().toImage();
                // Must hold before the loops, which read both images at the same coordinates.
                ASSERT_EQ(shown.size(), alone.size());
                int differing = 0;
                for (int y = 0; y < shown.height(); ++y)
                    for (int x = 0; x < shown.width(); ++x)
                        if (!card.contains(x, y) && shown.pixel(x, y) != alone.pixel(x, y)) ++differing;
                EXPECT_EQ(differing, 0);
            }
            app->closePanels();
            run();
        }
        // The next font set needs a fresh application. If an assertion returns early, the
        // destructor does this instead.
        app->applicationWillTerminate();
        app.reset();
        run();
    }
}

}  // namespace
}  // namespace tessaray::testing
