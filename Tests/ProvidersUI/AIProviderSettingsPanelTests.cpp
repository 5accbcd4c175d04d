// The editor's widgets on the offscreen platform, with a scripted connection test on a manual
// executor over a virtual clock.
#include "ProviderStoreFixture.h"
#include "Platform/Desktop/FakeAlerts.h"
#include "Support/Executor.h"
#include "TessarayApp/ProvidersUI/AIProviderSettingsPanel.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <deque>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;
using Tone = AIProviderStatus::Tone;

std::string str(const QString& text) { return text.toStdString(); }

// Answers each test with the next scripted result after its delay, and records what it was sent.
struct ScriptedProbe {
    struct Call {
        AIProviderProfile profile;
        std::optional<std::string> token;
    };
    std::vector<Call> calls;
    std::deque<std::pair<Nanoseconds, AIProviderConnectionTestResult>> replies;

    AIProviderSettingsPanel::ConnectionTest function() {
        return [this](AIProviderProfile profile, std::optional<std::string> token) {
            calls.push_back({profile, token});
            auto [delay, result] = replies.front();
            replies.pop_front();
            return answer(delay, std::move(result));
        };
    }
    static Task<AIProviderConnectionTestResult> answer(Nanoseconds delay, AIProviderConnectionTestResult result) {
        auto pause = sleepFor(delay);
        co_await std::move(pause);
        co_return result;
    }
};

AIProviderConnectionTestResult succeeded(std::string message, std::vector<std::string> models = {}) {
    return {true, std::move(message), std::move(models), 12, 200};
}

class AIProviderSettingsPanelTest : public ::testing::Test {
protected:
    AIProviderSettingsPanelTest() {
        host.resize(800, 700);
        host.show();
    }
    ~AIProviderSettingsPanelTest() override {
        delete panel;
        loop->runUntilIdle();
    }

    void open(std::optional<AIProviderProfile> profile = std::nullopt) {
        AIProviderSettingsPanel::Dependencies dependencies;
        dependencies.store = fixture.store;
        dependencies.profile = std::move(profile);
        dependencies.connectionTest = probe.function();
        dependencies.mainExecutor = loop.get();
        dependencies.alerts = &alerts;
        panel = new AIProviderSettingsPanel(&host, std::move(dependencies));
        panel->onSave = [this](const AIProviderProfile& profile) { saved.push_back(profile); };
        panel->onCancel = [this] { ++cancels; };
        // Widgets laid out into a shown card are shown from the event loop.
        QCoreApplication::processEvents();
    }
    void advance(Nanoseconds by) {
        loop->advance(by);
        loop->runUntilIdle();
    }
    // Types `text` into `field` as the user would, replacing what it holds.
    static void type(QLineEdit* field, const QString& text) {
        field->selectAll();
        if (text.isEmpty()) {
            QTest::keyClick(field, Qt::Key_Backspace);
        } else {
            QTest::keyClicks(field, text);
        }
    }
    std::vector<std::string> modelItems() const {
        std::vector<std::string> items;
        for (int index = 0; index < panel->modelCombo()->count(); ++index) items.push_back(str(panel->modelCombo()->itemText(index)));
        return items;
    }

    QWidget host;
    VirtualClock clock;
    std::shared_ptr<ManualExecutor> loop = std::make_shared<ManualExecutor>(clock);
    ProviderStoreFixture fixture;
    ScriptedProbe probe;
    FakeAlerts alerts;
    AIProviderSettingsPanel* panel = nullptr;
    std::vector<AIProviderProfile> saved;
    int cancels = 0;
};

TEST_F(AIProviderSettingsPanelTest, TheLocalDefaultShowsItsPresetsFields) {
    open(AIProviderProfile::makeDefault());
    EXPECT_EQ(str(panel->presetPopup()->currentText()), "LM Studio");
    EXPECT_EQ(str(panel->baseURLField()->text()), "http://127.0.0.1:1234/v1");
    EXPECT_EQ(str(panel->modelCombo()->currentText()), "");
    EXPECT_EQ(str(panel->reasoningPopup()->currentText()), "None (fastest)");
    EXPECT_FALSE(panel->screenshotsCheck()->isChecked());
    EXPECT_EQ(str(panel->reasoningHelpLabel()->text()),
              "Disable reasoning when supported. Fastest for phone control; unsupported servers may reject explicit values. "
              "Phone Agent always uses None for reliable, low-latency tool calls.");
    EXPECT_EQ(str(panel->tokenField()->placeholderText()), "Optional API token");
    EXPECT_FALSE(panel->removeTokenButton()->isVisibleTo(panel));
}

TEST_F(AIProviderSettingsPanelTest, ChangingThePresetResetsUntouchedFieldsAndKeepsCustomOnes) {
    for (const bool custom : {false, true}) {
        SCOPED_TRACE(custom ? "custom" : "untouched");
        delete panel;
        open(AIProviderProfile::makeDefault());
        probe.replies.push_back({0ns, succeeded("connected", {"qwen", "llama"})});
        panel->testButton()->click();
        advance(0ns);
        ASSERT_EQ(modelItems(), (std::vector<std::string>{"qwen", "llama"}));
        panel->screenshotsCheck()->setChecked(true);
        if (custom) {
            type(panel->nameField(), QStringLiteral("Mine"));
            type(panel->baseURLField(), QStringLiteral("http://127.0.0.1:9999/v1"));
        }
        panel->presetPopup()->setCurrentIndex(panel->presetPopup()->findData(QStringLiteral("openai-compatible")));
        EXPECT_EQ(str(panel->nameField()->text()), custom ? "Mine" : "OpenAI-compatible");
        EXPECT_EQ(str(panel->baseURLField()->text()), custom ? "http://127.0.0.1:9999/v1" : "");
        EXPECT_EQ(str(panel->reasoningPopup()->currentText()), "Provider default");
        EXPECT_EQ(str(panel->reasoningHelpLabel()->text()), "Let the provider choose; Tessaray omits reasoning_effort.");
        EXPECT_TRUE(modelItems().empty());
        EXPECT_EQ(str(panel->modelCombo()->currentText()), "");
        EXPECT_FALSE(panel->screenshotsCheck()->isChecked());
    }
}

TEST_F(AIProviderSettingsPanelTest, ANewHostTestsWithoutTheSavedTokenAndSaveRemovesIt) {
    const AIProviderProfile remote = fixture.saveRemote();
    open();
    EXPECT_EQ(str(panel->tokenField()->placeholderText()), "Saved in the desktop keyring — type to replace");
    EXPECT_TRUE(panel->removeTokenButton()->isVisibleTo(panel));
    type(panel->baseURLField(), QStringLiteral("https://other.example.net/v1"));
    EXPECT_EQ(str(panel->tokenField()->placeholderText()), "Saved token blocked for new host — enter its token");
    EXPECT_EQ(panel->status(),
              (AIProviderStatus{"The saved token will not be sent to this new host. Enter its token if required."}));

    probe.replies.push_back({0ns, succeeded("connected")});
    panel->testButton()->click();
    advance(0ns);
    ASSERT_EQ(probe.calls.size(), 1u);
    EXPECT_EQ(probe.calls[0].token, std::nullopt);
    EXPECT_EQ(probe.calls[0].profile.baseURL, "https://other.example.net/v1");
    alerts.answer = [](const Alert&) { return std::size_t{0}; };
    panel->saveButton()->click();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(fixture.savedToken(remote), std::nullopt);
    EXPECT_EQ(panel->status(), (AIProviderStatus{"Provider saved.", Tone::success}));
    EXPECT_FALSE(panel->removeTokenButton()->isVisibleTo(panel));

    // A token typed and erased again is a removal too, and the test sends none.
    fixture.saveRemote("sk-again");
    delete panel;
    open();
    type(panel->tokenField(), QStringLiteral("sk-typed"));
    type(panel->tokenField(), QString());
    EXPECT_EQ(str(panel->tokenField()->placeholderText()), "Optional API token");
    probe.replies.push_back({0ns, succeeded("connected")});
    panel->testButton()->click();
    advance(0ns);
    EXPECT_EQ(probe.calls.back().token, std::nullopt);
    panel->saveButton()->click();
    EXPECT_EQ(fixture.savedToken(*fixture.store->selectedProfile()), std::nullopt);
}

TEST_F(AIProviderSettingsPanelTest, WhileATestRunsOnlyCancelIsEnabledAndALateResultIsDropped) {
    fixture.saveRemote();
    open();
    probe.replies.push_back({2s, succeeded("first answer")});
    probe.replies.push_back({1s, succeeded("second answer")});
    panel->testButton()->click();
    advance(0ns);
    EXPECT_TRUE(panel->isTesting());
    EXPECT_EQ(panel->status(), AIProviderStatus{"Connecting…"});
    EXPECT_EQ(probe.calls.back().token, "sk-saved");
    for (QWidget* control : std::initializer_list<QWidget*>{panel->testButton(), panel->saveButton(), panel->presetPopup(),
                                                             panel->nameField(), panel->baseURLField(), panel->modelCombo(),
                                                             panel->reasoningPopup(), panel->tokenField(),
                                                             panel->removeTokenButton(), panel->screenshotsCheck()})
        EXPECT_FALSE(control->isEnabled()) << control->metaObject()->className();
    ASSERT_NE(panel->cancelButton(), nullptr);
    EXPECT_TRUE(panel->cancelButton()->isEnabled());

    panel->cancelButton()->click();
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(panel->isTesting());
    EXPECT_TRUE(panel->saveButton()->isEnabled());
    panel->testButton()->click();
    advance(1s);
    EXPECT_EQ(panel->status(), (AIProviderStatus{"second answer", Tone::success}));
    // The first test's answer would have come now.
    advance(2s);
    EXPECT_EQ(panel->status(), (AIProviderStatus{"second answer", Tone::success}));
    EXPECT_TRUE(saved.empty());
}

TEST_F(AIProviderSettingsPanelTest, AGoodTestWithoutAChosenModelListsTheModelsAndSaveStillRefuses) {
    AIProviderProfile local = AIProviderProfile::makeDefault();
    open(local);
    const std::uint64_t revision = fixture.store->revision();
    probe.replies.push_back({0ns, succeeded("connected to 2 models", {"qwen", "llama"})});
    panel->testButton()->click();
    advance(0ns);
    EXPECT_EQ(modelItems(), (std::vector<std::string>{"qwen", "llama"}));
    EXPECT_EQ(str(panel->modelCombo()->currentText()), "");
    EXPECT_EQ(panel->status(),
              AIProviderStatus{"connected to 2 models. Choose a chat/tool-capable model before saving."});
    panel->saveButton()->click();
    EXPECT_EQ(panel->status(), (AIProviderStatus{"Choose a chat/tool-capable model before saving.", Tone::failure}));
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(fixture.store->revision(), revision);

    // A failed test leaves the list alone.
    probe.replies.push_back({0ns, AIProviderConnectionTestResult::failed("Could not connect to the server.")});
    panel->testButton()->click();
    advance(0ns);
    EXPECT_EQ(panel->status(), (AIProviderStatus{"Could not connect to the server.", Tone::failure}));
    EXPECT_EQ(modelItems(), (std::vector<std::string>{"qwen", "llama"}));
    EXPECT_TRUE(panel->saveButton()->isEnabled());
}

TEST_F(AIProviderSettingsPanelTest, ConsentIsAskedThroughTheAlertsAndCancelStoresNothing) {
    open(AIProviderProfile::makeDefault());
    const std::uint64_t revision = fixture.store->revision();
    panel->presetPopup()->setCurrentIndex(panel->presetPopup()->findData(QStringLiteral("openai-compatible")));
    type(panel->baseURLField(), QStringLiteral("https://api.example.com/v1"));
    panel->modelCombo()->setEditText(QStringLiteral("gpt-test"));
    panel->screenshotsCheck()->setChecked(true);
    alerts.answer = [](const Alert&) { return std::size_t{1}; };
    panel->saveButton()->click();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(fixture.store->revision(), revision);
    alerts.answer = nullptr;
    panel->saveButton()->click();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].baseURL, "https://api.example.com/v1");
    EXPECT_TRUE(saved[0].allowsScreenshots);
    panel->saveButton()->click();
    EXPECT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(saved.size(), 2u);
}

TEST_F(AIProviderSettingsPanelTest, AClickOutsideTheCardActsAsCancel) {
    open(AIProviderProfile::makeDefault());
    QTest::mouseClick(panel->card(), Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_EQ(cancels, 0);
    QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(saved.empty());
}

}  // namespace
}  // namespace tessaray::testing
