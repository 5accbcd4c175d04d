// The controller with the workflow services the program builds: the sidebar's workflow tab
// hosts their bar and timeline, and the shut-down stops a playback and gives its gate back.
#include "TessarayApp/AppDelegateFixture.h"
#include "TessarayApp/CutTexts.h"
#include "TessarayApp/FontSets.h"
#include "TessarayApp/RenderedContrast.h"
#include "TessarayApp/WorkflowsUI/WorkflowSidebarTexts.h"
#include "TessarayApp/WorkflowsUI/WorkflowSidebarServices.h"
#include "Workflows/WorkflowTestSupport.h"
#include "WorkflowsUITestSupport.h"

#include <QAbstractItemView>
#include <QTest>

#include <map>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;

class AppWorkflowsTest : public AppDelegateTest {
protected:
    AppWorkflowsTest() {
        neighbours.workflows = std::make_shared<WorkflowSidebarServices>(desk.dependencies(*loop, recorder, player, control));
    }

    PathBar* bar() const { return app->window()->findChild<PathBar*>(); }

    TestLibrary library;
    WiringDesk desk;
    std::shared_ptr<WorkflowRecorder> recorder = WorkflowRecorder::create(*loop, clock);
    std::shared_ptr<WorkflowPlayer> player = WorkflowPlayer::create(*loop);
    std::shared_ptr<RecordingControl> control = std::make_shared<RecordingControl>(clock);
};

TEST_F(AppWorkflowsTest, TheSidebarHostsTheBarAndTheTimelineWiredToTheController) {
    library.add("Long", TestLibrary::workflow("Long", {WorkflowStep::wait(30'000)}), 1s);
    launch();
    ASSERT_TRUE(bar());
    ASSERT_TRUE(app->window()->findChild<WorkflowLiveStrip*>());
    EXPECT_TRUE(app->automationSidebar()->offers(AutomationSidebarTab::workflow));
    EXPECT_EQ(bar()->pathsPopup()->count(), 2);

    bar()->setFieldName("Long");
    bar()->playButton()->click();
    run();
    EXPECT_EQ(bar()->statusLabel()->text().toStdString(), "Connect and unlock the phone first");

    app->applyConnectionState(ConnectionState::connected("test"));
    bar()->playButton()->click();
    run();
    ASSERT_TRUE(player->isPlaying()) << bar()->statusLabel()->text().toStdString();
    EXPECT_EQ(statusText(), "playing workflow · Long");
    // The playback holds the gate: the dock and the mirror's own input are refused.
    EXPECT_FALSE(app->deviceActionGate().allowsManualInput());

    app->applicationWillTerminate();
    EXPECT_TRUE(app->deviceActionGate().allowsManualInput());
    run();
    EXPECT_FALSE(player->isPlaying());
}

TEST_F(AppWorkflowsTest, AFinishedPlaybackGivesTheGateBackToTheDock) {
    library.add("Short", TestLibrary::workflow("Short", {WorkflowStep::wait(100)}), 1s);
    launch();
    app->applyConnectionState(ConnectionState::connected("test"));
    bar()->setFieldName("Short");
    bar()->playButton()->click();
    run();
    ASSERT_TRUE(player->isPlaying());
    // A dock action meanwhile is refused by the gate.
    auto lease = app->deviceActionGate().tryManualLease();
    EXPECT_FALSE(lease);
    advance(1s);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(statusText(), "workflow complete");
    EXPECT_TRUE(app->deviceActionGate().allowsManualInput());
    EXPECT_TRUE(app->deviceActionGate().tryManualLease());
}

// The bar's four buttons as they draw themselves (the setup card is over the window at launch):
// each glyph stands out from its button, and a disabled one is plainly dimmer than it was.
TEST_F(AppWorkflowsTest, TheBarsButtonsAreReadableAndDisabledOnesLookDisabled) {
    launch();
    app->applyConnectionState(ConnectionState::connected("test"));
    run();
    ASSERT_TRUE(bar());
    settle();
    const std::vector<std::pair<const char*, QPushButton*>> buttons{{"play", bar()->playButton()},
                                                                    {"export", bar()->exportButton()},
                                                                    {"delete", bar()->deleteButton()},
                                                                    {"record", bar()->recordButton()}};
    std::map<std::string, double> enabled;
    for (const auto& [name, button] : buttons) {
        ASSERT_TRUE(button->isEnabled()) << name;
        const RenderedInk shown = inkOn(button->grab().toImage(), button->rect().adjusted(3, 3, -3, -3));
        EXPECT_GE(shown.contrast, 3.0) << name << std::hex << " glyph " << shown.ink << " on " << shown.background;
        enabled[name] = shown.contrast;
    }
    // A playback leaves only its stop and the delete button available.
    bar()->setPlaying(true);
    settle();
    for (const auto& [name, button] : buttons) {
        if (button->isEnabled()) continue;
        const RenderedInk shown = inkOn(button->grab().toImage(), button->rect().adjusted(3, 3, -3, -3));
        // Its glyph loses at least a third of its contrast.
        EXPECT_LT(shown.contrast, enabled[name] * 2 / 3) << name << " enabled " << enabled[name];
    }
    EXPECT_FALSE(bar()->exportButton()->isEnabled());
}

// What the field takes is what can be saved.
TEST_F(AppWorkflowsTest, TheNameFieldTakesNoMoreThanANameCanHold) {
    launch();
    ASSERT_TRUE(bar());
    QTest::keyClicks(bar()->nameField(), QString(300, QLatin1Char('n')));
    EXPECT_EQ(bar()->fieldName().size(), WorkflowStore::maxNameCharacters);
}

// Under each font set: a save's two-line failure shows whole in the bar and its red reads as text
// must, 4.5:1, and the list of a library with a name as long as a name can be stays inside the
// window.
TEST_F(AppWorkflowsTest, TheBarsTextsFitAndItsListStaysInTheWindow) {
    std::string longest;
    while (longest.size() < WorkflowStore::maxNameCharacters) longest += "Checkout and pay ";
    longest.resize(WorkflowStore::maxNameCharacters);
    library.add(longest, TestLibrary::workflow(longest, {WorkflowStep::wait(100)}), 1s);
    for (const FontSet& fonts : fontSets()) {
        SCOPED_TRACE(fonts.name);
        const FontSetInForce inForce(fonts);
        ASSERT_EQ(inForce.missing(), "");
        launch();
        ASSERT_TRUE(bar());
        app->automationSidebar()->show(AutomationSidebarTab::workflow);
        bar()->setFailure(WorkflowSidebarTexts::notSavedKept("The disk is full."));
        run();
        EXPECT_EQ(cutTexts(*bar()), std::vector<std::string>{});
        EXPECT_GT(bar()->statusLabel()->visibleLines().size(), 1);
        const QWidget& status = *bar()->statusLabel();
        const RenderedInk failure =
            inkOn(app->window()->grab().toImage(), QRect(status.mapTo(app->window(), QPoint(0, 0)), status.size()));
        EXPECT_GE(failure.contrast, 4.5) << std::hex << "ink " << failure.ink << " on " << failure.background;

        QComboBox& list = *bar()->pathsPopup();
        ASSERT_EQ(list.count(), 2);
        list.showPopup();
        settle();
        const QWidget* popup = list.view()->window();
        ASSERT_NE(popup, app->window());
        const QRect window(app->window()->mapToGlobal(QPoint(0, 0)), app->window()->size());
        EXPECT_TRUE(window.contains(popup->geometry()))
            << popup->geometry().x() << "," << popup->geometry().y() << " " << popup->width() << "x" << popup->height();
        list.hidePopup();
        app->applicationWillTerminate();
        app.reset();
        run();
    }
}

}  // namespace
}  // namespace tessaray::testing
