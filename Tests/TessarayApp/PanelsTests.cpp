// The settings, performance and privacy panels and the About alert, driven through the controller
// on the fixture's manual executor.
#include "AppDelegateFixture.h"

#include "ControlKit/TessaraySettings.h"
#include "Platform/Desktop/InMemoryPasteboard.h"
#include "Platform/Desktop/Pasteboard.h"
#include "Platform/Desktop/Qt/MessageBoxAlerts.h"
#include "Support/Environment.h"
#include "TessarayApp/Panels/DiagnosticsReport.h"
#include "TessarayApp/Panels/PanelTexts.h"

#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/TempDir.h"

#include <sys/utsname.h>

#include <fstream>
#include <iterator>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;
namespace Settings = TessaraySettings;

// The result is UTF-8, so it compares directly with literals that hold characters such as ’ and …,
// and gtest can print it.
std::string str(const QString& text) { return text.toStdString(); }

// The rows the performance panel shows, or none while its grid is hidden.
std::vector<DiagnosticsReport::Row> shownRows(const PerformancePanel& panel) {
    // isVisibleTo(&panel) asks whether the grid would show if the panel did, so the answer doesn't
    // hang on the window being on screen. The early return keeps text that a hidden grid may still
    // hold out of the result.
    std::vector<DiagnosticsReport::Row> rows;
    if (!panel.grid()->isVisibleTo(&panel)) return rows;
    for (const auto& row : panel.rows()) rows.push_back({str(row.label->text()), str(row.value->text())});
    return rows;
}
// The note under the rows, empty while it is hidden.
std::string shownNote(const PerformancePanel& panel) {
    // An empty result can mean a hidden note or a shown one without text; the tests don't tell the
    // two apart.
    return panel.note()->isVisibleTo(&panel) ? str(panel.note()->text()) : std::string();
}

// The point of `panel` a few points inside its top-left corner: the dimmed area, off the card.
void clickBackdrop(QWidget* panel) { QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(3, 3)); }
// A press on the card where no control is (just inside its top-left corner).
void clickCard(OverlayCard* panel) { QTest::mouseClick(panel->card(), Qt::LeftButton, {}, QPoint(4, 4)); }

// Picks an entry by the data stored with it, not by its label, so tests use the setting's own
// value, such as 60 or "fr". A failed ASSERT returns from this helper alone: the test goes on with
// the pop-up unchanged and fails there as well.
void choose(QComboBox* popup, const QVariant& value) {
    const int index = popup->findData(value);
    ASSERT_GE(index, 0) << str(value.toString());
    popup->setCurrentIndex(index);
}

// The fixture for tests that drive panels through a running application. The fake video sources
// write their calls to the fixture's log, where restarts() counts them, and their currentFigures
// are what the tests set to steer the diagnostics. The general pasteboard is process-wide, so it
// is replaced for the length of one test.
class PanelsTest : public AppDelegateTest {
protected:
    PanelsTest() {
        video = std::make_shared<FakeVideoSources>(log);
        Pasteboard::setGeneral(std::make_shared<InMemoryPasteboard>());
    }
    // The pasteboard set in the constructor is static state that would outlive the fixture, so it
    // is taken out again before the next test.
    ~PanelsTest() override { Pasteboard::setGeneral(nullptr); }

    // Goes through the menu action as a user would, then run() lets the queued work happen before
    // the panel is looked up. As in choose(), a failed ASSERT leaves just this helper.
    void openSettings() {
        app->menuAction(QStringLiteral("Settings…"))->trigger();
        run();
        ASSERT_NE(app->settingsPanel(), nullptr);
    }
    // Counts from the last time a test cleared log->calls, or from the start if it did not.
    std::size_t restarts() const { return std::count(log->calls.begin(), log->calls.end(), "video.restartCapture"); }
    // Counts the live widgets of one panel type directly under the content view, hidden ones
    // included. A result of 0 therefore shows that a closed panel was removed, not merely hidden,
    // and 1 that a second request made no second panel.
    template <typename Panel>
    std::size_t shown() const {
        return static_cast<std::size_t>(app->contentView()->findChildren<Panel*>(Qt::FindDirectChildrenOnly).size());
    }
};

TEST_F(PanelsTest, DoneStoresTheChoicesAndTheyBeatTheOverridesTheApplicationStartedWith) {
    // The overrides must be in place before launch(), since the test is about values the
    // application starts with. Each one differs from what is chosen below: 30 becomes 60, "us"
    // becomes "fr", and "buffer" becomes "left".
    Environment::set("TESSARAY_CAPTURE_FPS", "30");
    Environment::set("TESSARAY_KB_PHONE", "us");
    Environment::set("TESSARAY_HID_ORIENT", "buffer");
    launch();
    // Makes sure the override is really in force; otherwise reading 60 at the end would not show
    // that the choice beat it.
    ASSERT_EQ(Settings::captureFPS(), 30);
    // The header's gear opens it as the menu item does.
    TileButton* gear = app->headerBar()->quickButton("settings");
    // A click on a disabled button does nothing, so this tells a disabled gear from one that opens
    // no panel.
    ASSERT_TRUE(gear->isEnabled());
    gear->click();
    run();
    SettingsPanel* panel = app->settingsPanel();
    ASSERT_NE(panel, nullptr);
    // The panel opens on what is in force, the overrides included.
    EXPECT_EQ(str(panel->kbPopup()->currentText()), "US / IT / ES QWERTY");
    EXPECT_EQ(str(panel->landPopup()->currentText()), "No remap (debug)");
    choose(panel->fpsPopup(), 60);
    choose(panel->kbPopup(), QStringLiteral("fr"));
    choose(panel->landPopup(), QStringLiteral("left"));
    panel->touchesCheck()->setChecked(false);
    QTest::mouseClick(panel->done(), Qt::LeftButton);
    run();

    // The controller must have let go of the panel and the widget must be gone too; either check
    // alone could pass with the other half undone.
    EXPECT_EQ(app->settingsPanel(), nullptr);
    EXPECT_EQ(shown<SettingsPanel>(), 0u);
    EXPECT_EQ(Settings::frameRate(), Settings::FrameRate::fps60);
    EXPECT_EQ(Settings::captureFPS(), 60);
    EXPECT_EQ(Settings::keyboardMode(), Settings::KeyboardMode::fr);
    EXPECT_EQ(Settings::landscapeHome(), Settings::LandscapeHome::left);
    EXPECT_FALSE(Settings::showTouches());
    // The environment has to follow the stored settings. If TESSARAY_CAPTURE_FPS still held "30",
    // the override would go on contradicting the choice.
    EXPECT_EQ(Environment::get("TESSARAY_CAPTURE_FPS"), "60");
    EXPECT_EQ(Environment::get("TESSARAY_KB_PHONE"), "fr");
    EXPECT_EQ(Environment::get("TESSARAY_LANDSCAPE"), "left");
    // The orientation override is removed rather than rewritten: "left" goes to
    // TESSARAY_LANDSCAPE, and a "buffer" left here would still ask for no remap.
    EXPECT_EQ(Environment::get("TESSARAY_HID_ORIENT"), std::nullopt);
    EXPECT_EQ(statusText(), "settings saved · 60 fps · fr");

    // Reopened, it shows what was just confirmed.
    openSettings();
    EXPECT_EQ(str(app->settingsPanel()->fpsPopup()->currentText()), "60 fps");
    EXPECT_EQ(str(app->settingsPanel()->kbPopup()->currentText()), "French AZERTY");
    EXPECT_EQ(str(app->settingsPanel()->landPopup()->currentText()), "Home on left");
    EXPECT_FALSE(app->settingsPanel()->touchesCheck()->isChecked());
}

// A simulated phone that follows the application's layout reads it from the run's file.
TEST_F(PanelsTest, DoneWritesTheLayoutNowTypedForToTheRunsLayoutFile) {
    EnvironmentScope scope({"TESSARAY_PHONE_LAYOUT_FILE", "TESSARAY_INPUT_SOURCE"});
    const TempDir files;
    const auto file = files.file("phone-layout");
    scope.set("TESSARAY_PHONE_LAYOUT_FILE", file);
    // Reads the file afresh on each call. A file that can't be opened gives an empty string, which
    // fails the comparisons below because they expect at least a newline.
    const auto content = [&] {
        std::ifstream stream(file);
        return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    };
    launch();
    // One pass: the layout chosen in the panel, the desktop's input source, and the word expected
    // in the file. An explicit choice ignores the desktop, so "de" on a French desktop writes
    // "de". "physical" follows it, giving "fr" on French, and stays "physical" on Swedish-Pro,
    // which has no counterpart.
    struct Case {
        const char* choice;
        const char* desktop;
        const char* phone;
    };
    // Matching the desktop's keys, the phone takes the desktop's layout where it has one like it.
    for (const Case& c : {Case{"de", "com.apple.keylayout.French", "de"}, Case{"fr", "com.apple.keylayout.German", "fr"},
                          Case{"physical", "com.apple.keylayout.French", "fr"},
                          Case{"physical", "com.apple.keylayout.German", "de"},
                          Case{"physical", "com.apple.keylayout.Swedish-Pro", "physical"}}) {
        SCOPED_TRACE(std::string(c.choice) + " on " + c.desktop);
        const char* layout = c.choice;
        // Set before the panel opens and Done is pressed, so that the whole pass sees this desktop
        // layout.
        scope.set("TESSARAY_INPUT_SOURCE", c.desktop);
        openSettings();
        SettingsPanel* panel = app->settingsPanel();
        // The panel says that the phone's own keyboard must agree.
        EXPECT_EQ(str(panel->layoutNote()->text()), PanelTexts::keyboardLayoutNote());
        // isHidden() is true for a widget that was hidden explicitly, so the note must be shown as
        // well as hold the right text.
        EXPECT_FALSE(panel->layoutNote()->isHidden());
        choose(panel->kbPopup(), QString::fromUtf8(layout));
        QTest::mouseClick(panel->done(), Qt::LeftButton);
        run();
        EXPECT_EQ(content(), std::string(c.phone) + "\n");
    }
    // Cancel writes nothing.
    openSettings();
    choose(app->settingsPanel()->kbPopup(), QStringLiteral("us"));
    QTest::mouseClick(app->settingsPanel()->cancel(), Qt::LeftButton);
    run();
    // "physical" is what the last pass of the loop wrote. Had Cancel saved the choice made above,
    // the file would read "us".
    EXPECT_EQ(content(), "physical\n");
}

TEST_F(PanelsTest, DoneRestartsTheCaptureOnlyWhileItRuns) {
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "running" : "not running");
        // Drops the calls of the launch and of the previous pass, so restarts() counts this pass
        // alone.
        log->calls.clear();
        // A capture exists in both passes and just captureRunning differs, so the restart must
        // depend on its running, not on its presence.
        video->currentFigures.hasCapture = true;
        video->currentFigures.captureRunning = running;
        // The second pass reuses the application of the first, which shows that the running state
        // is read when Done is pressed and not remembered from the launch.
        if (!app) launch();
        openSettings();
        // Return presses Done, wherever the focus is.
        QTest::keyClick(app->window(), Qt::Key_Return);
        run();
        EXPECT_EQ(app->settingsPanel(), nullptr);
        EXPECT_EQ(restarts(), running ? 1u : 0u);
    }
    // Nothing chosen and nothing stored before: the defaults are stored and reported.
    EXPECT_EQ(statusText(), "settings saved · 120 fps · auto");
}

TEST_F(PanelsTest, CancelEscapeAndTheBackdropStoreNothingWhileAClickOnTheCardKeepsThePanel) {
    launch();
    // The ways to close the panel without saving. Each function takes the panel, though Escape
    // goes to the window instead, so it must work without a particular control being aimed at.
    const std::vector<std::pair<const char*, std::function<void(SettingsPanel*)>>> closings{
        {"Cancel", [](SettingsPanel* panel) { QTest::mouseClick(panel->cancel(), Qt::LeftButton); }},
        {"Escape", [this](SettingsPanel*) { QTest::keyClick(app->window(), Qt::Key_Escape); }},
        {"backdrop", [](SettingsPanel* panel) { clickBackdrop(panel); }},
    };
    for (const auto& [what, closeIt] : closings) {
        SCOPED_TRACE(what);
        openSettings();
        SettingsPanel* panel = app->settingsPanel();
        // Both choices are changed first, so that a closing which saved them would leave something
        // in the defaults to find.
        choose(panel->fpsPopup(), 60);
        choose(panel->kbPopup(), QStringLiteral("de"));
        clickCard(panel);
        run();
        // The same pointer, not merely some panel: the click on the card must neither close the
        // panel nor replace it.
        ASSERT_EQ(app->settingsPanel(), panel);
        // A second request while it is open changes nothing.
        app->showSettings();
        EXPECT_EQ(shown<SettingsPanel>(), 1u);
        closeIt(panel);
        run();
        EXPECT_EQ(app->settingsPanel(), nullptr);
        // The raw keys are read because a missing key shows that nothing was stored, while a
        // settings getter may answer with a default.
        EXPECT_EQ(UserDefaults::standard()->object(Settings::Keys::captureFPS), std::nullopt);
        EXPECT_EQ(UserDefaults::standard()->object(Settings::Keys::keyboard), std::nullopt);
        EXPECT_EQ(restarts(), 0u);
    }
}

TEST_F(PanelsTest, ThePopUpsOpenOnTheSettingInForce) {
    // arrange prepares the defaults or the environment before the launch; the two strings are the
    // labels the pop-ups must then show.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string frameRate;
        std::string keyboard;
    };
    const std::vector<Case> cases{
        {"a stored 90 is automatic",
         [] { UserDefaults::standard()->setInteger(std::string(Settings::Keys::captureFPS), 90); }, "Automatic (120)",
         "Detect automatically"},
        {"the launch's keyboard variable", [] { Environment::set("TESSARAY_KB_PHONE", "de"); }, "Automatic (120)",
         "German QWERTZ"},
        {"stored choices", [] {
             // A stored 120 stays distinct from the automatic rate, although both come to 120: the
             // label is "120 fps" here and "Automatic (120)" in the other cases.
             Settings::setFrameRate(Settings::FrameRate::fps120);
             Settings::setKeyboardMode(Settings::KeyboardMode::physical);
         },
         "120 fps", "Match this computer’s keys"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from empty defaults and no keyboard variable. Without this, the "de"
        // of the second case would still be set in the third and compete with the stored choice.
        UserDefaults::setStandard(UserDefaults::inMemory());
        Environment::unset("TESSARAY_KB_PHONE");
        c.arrange();
        // The previous application is told to terminate and then destroyed before the next launch,
        // so the new one reads the arranged values from the start.
        if (app) app->applicationWillTerminate();
        app.reset();
        launch();
        openSettings();
        EXPECT_EQ(str(app->settingsPanel()->fpsPopup()->currentText()), c.frameRate);
        EXPECT_EQ(str(app->settingsPanel()->kbPopup()->currentText()), c.keyboard);
    }
}

TEST(DiagnosticsReportTest, TheDisplayTextByteForByte) {
    DiagnosticsReport report;
    // The figures are picked to show the rounding: 59.96 gives 60.0 and 119.94 gives 119.9, with
    // one decimal, while the latencies 12.4 and 30.6 become the whole numbers 12 and 31.
    report.captureFps = 59.96;
    report.displayFps = 119.94;
    report.latencyP50Ms = 12.4;
    report.latencyP95Ms = 30.6;
    report.videoTransport = "Screen capture device";
    report.inputTransport = "Engine input socket (HID)";
    report.deviceName = "Léa’s iPhone";
    report.connectionState = "Connected";
    report.engineAlive = true;
    report.keyboardMode = "fr";
    report.targetFps = 60;
    // Labels are padded so that each value starts at column 23, and the last line has no newline.
    // captureStalled is not set before this, and the capture reads "live".
    EXPECT_EQ(report.displayText(),
              "Capture rate          60.0 fps\n"
              "Displayed rate        119.9 fps\n"
              "Latency p50 / p95     12 / 31 ms\n"
              "Video transport       Screen capture device\n"
              "Input transport       Engine input socket (HID)\n"
              "Device                Léa’s iPhone\n"
              "State                 Connected\n"
              "Engine                alive\n"
              "Capture               live\n"
              "Keyboard              fr\n"
              "Target FPS            60");
    report.engineAlive = false;
    report.captureStalled = true;
    const std::string text = report.displayText();
    // The newlines at both ends make this match whole lines, and the two must follow each other
    // directly.
    EXPECT_NE(text.find("\nEngine                stopped\nCapture               stalled · recovering\n"), std::string::npos);
}

TEST_F(PanelsTest, TheDiagnosticsCopyBeforeAnyBoot) {
    launch();
    app->menuAction(QStringLiteral("Performance…"))->trigger();
    run();
    ASSERT_NE(app->performancePanel(), nullptr);
    // Copy is pressed before the first refresh has filled the panel, so the copy has to gather the
    // figures and show the rows by itself.
    QTest::mouseClick(app->performancePanel()->copyButton(), Qt::LeftButton);
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    // The time is a literal, so the copy can't take it from the wall clock. The kernel release
    // comes from uname(), as it differs between machines. Before any boot there is no device
    // identifier, and the last line ends in a dash.
    const std::string expected = std::string("Tessaray diagnostics\ngenerated: 2025-03-14T08:15:02Z\napp: dev\nLinux: ") +
                                 names.release + "\n\n" + app->makeDiagnostics().displayText() + "\nudid: —";
    EXPECT_EQ(Pasteboard::general()->string(), expected);
    EXPECT_EQ(shownRows(*app->performancePanel()), app->makeDiagnostics().rows());
    EXPECT_EQ(shownNote(*app->performancePanel()), "(copied to clipboard)");
    // The next refresh removes the note.
    advance(PerformancePanel::refreshInterval);
    EXPECT_EQ(shownRows(*app->performancePanel()), app->makeDiagnostics().rows());
    EXPECT_EQ(shownNote(*app->performancePanel()), "");
}

TEST_F(PanelsTest, TheFiguresComeFromTheCaptureWhileItIsFreshAndFromTheEngineOtherwise) {
    // The capture and the engine's reader get different latencies, so the numbers in the report
    // tell which source it used. The first two values of each are the p50 and p95 expected below.
    video->currentFigures.hasCapture = true;
    video->currentFigures.captureFps = 59.96;
    video->currentFigures.captureDeliveryLag = {5.2, 9.7, 40};
    video->currentFigures.readerLatency = {41, 80.5, 12};
    launch();
    struct Step {
        const char* what;
        // Added to the time of the steps before it: 0, then 1999 ms, then 1 ms more, which is
        // exactly 2 s after the frame. The capture thus counts as fresh below 2 s and no longer at
        // 2 s.
        Nanoseconds after;
        std::string transport;
        double p50;
        double p95;
    };
    // The one frame of this test, stamped with the test's clock; every step measures its age from
    // here.
    app->handleCapturedFrame(*PixelBuffer::make(390, 844, clock.now()), nullptr, 0);
    const std::vector<Step> steps{
        {"a capture frame just now", 0ns, "Screen capture device", 5.2, 9.7},
        {"just under 2 s later", 1999ms, "Screen capture device", 5.2, 9.7},
        {"2 s later", 1ms, "Engine HEVC/RAKO", 41, 80.5},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        advance(step.after);
        const DiagnosticsReport report = app->makeDiagnostics();
        EXPECT_EQ(report.videoTransport, step.transport);
        EXPECT_EQ(report.latencyP50Ms, step.p50);
        EXPECT_EQ(report.latencyP95Ms, step.p95);
        // The capture rate does not switch with the latency source and stays the same in each
        // step.
        EXPECT_EQ(report.captureFps, 59.96);
    }
    // No engine reader: an empty window reads 0 / 0.
    video->currentFigures.readerLatency = {};
    EXPECT_NE(app->makeDiagnostics().displayText().find("Latency p50 / p95     0 / 0 ms\n"), std::string::npos);
}

TEST_F(PanelsTest, ThePerformancePanelRefreshesEveryHalfSecondAndClosesOnEscapeOrTheBackdrop) {
    launch();
    const std::vector<std::pair<const char*, std::function<void()>>> closings{
        {"Escape", [this] { QTest::keyClick(app->window(), Qt::Key_Escape); }},
        {"backdrop", [this] { clickBackdrop(app->performancePanel()); }},
        {"Close", [this] { QTest::mouseClick(app->performancePanel()->closeButton(), Qt::LeftButton); }},
    };
    for (const auto& [what, closeIt] : closings) {
        SCOPED_TRACE(what);
        // The menu item and the dock's command open the same one panel.
        app->menuAction(QStringLiteral("Performance…"))->trigger();
        // Asked for before run(), so both requests are made before the queued work runs, and they
        // must still end in one panel.
        app->dock()->onAction("perf");
        run();
        ASSERT_NE(app->performancePanel(), nullptr);
        EXPECT_EQ(shown<PerformancePanel>(), 1u);
        // Valid until closeIt() runs; after that the panel is gone and the checks go through the
        // application again.
        const PerformancePanel& panel = *app->performancePanel();
        EXPECT_EQ(shownNote(panel), "Collecting…");
        EXPECT_TRUE(shownRows(panel).empty());
        // Stops 1 ns short of the interval, so the next advance, of 1 ns, lands exactly on the
        // first tick.
        advance(PerformancePanel::refreshInterval - 1ns);
        EXPECT_EQ(shownNote(panel), "Collecting…");
        advance(1ns);
        EXPECT_EQ(shownRows(panel), app->makeDiagnostics().rows());
        EXPECT_EQ(shownNote(panel), "");
        // Each tick reads the figures again.
        video->currentFigures.captureFps = 30;
        advance(PerformancePanel::refreshInterval);
        // front() on an empty vector is undefined, so the test must stop here if the rows are
        // hidden.
        ASSERT_FALSE(shownRows(panel).empty());
        EXPECT_EQ(shownRows(panel).front(), (DiagnosticsReport::Row{"Capture rate", "30.0 fps"}));
        // Back to 0, so that the "30.0 fps" of the next round has to come from that round's own
        // second tick.
        video->currentFigures.captureFps = 0;
        clickCard(app->performancePanel());
        run();
        ASSERT_NE(app->performancePanel(), nullptr);
        closeIt();
        run();
        EXPECT_EQ(app->performancePanel(), nullptr);
        EXPECT_EQ(shown<PerformancePanel>(), 0u);
        // A closed panel leaves no tick behind.
        advance(5 * PerformancePanel::refreshInterval);
    }
}

TEST(PanelTextsTest, ThePrivacyStatementLineByLine) {
    // Neighbouring literals without a comma between them form one entry, so a comma added or
    // dropped changes the line breaks of the expected text. The empty entries become blank lines.
    const std::vector<std::string> lines{
        "Tessaray talks only to an iPhone that you have physically connected, unlocked, trusted, and authorized for "
        "development.",
        "",
        "• Screen frames and keystrokes stay on this computer (and the phone), except the screenshots that the phone agent sends "
        "to the AI provider you configure. Nothing is uploaded to Tessaray servers — there are none.",
        "• The local automation API binds to 127.0.0.1 only, unless you turn remote access on.",
        "• Developer Mode is required because touch/keyboard use Apple’s CoreDevice / UniversalHID developer services.",
        "• Pairing records and credentials must never be redistributed.",
        "• DRM apps may show a black screen while mirrored — that is enforced by the OS, not Tessaray.",
        "• Optional diagnostics you copy stay on your clipboard until you paste them elsewhere.",
        "",
        "Permissions: none on Linux; the phone’s screen capture and the engine’s tunnel need no grant.",
    };
    std::string expected = lines.front();
    // The newline goes before each further line, so the expected text has none at its end.
    for (std::size_t index = 1; index < lines.size(); ++index) expected += "\n" + lines[index];
    EXPECT_EQ(PanelTexts::privacyStatement(), expected);
}

TEST_F(PanelsTest, OnePrivacyPanelAtATimeWhichOnlyCloseReturnOrEscapeCloses) {
    launch();
    // 0 is no key here: it stands for a click on the Close button.
    for (const int key : {0, int(Qt::Key_Return), int(Qt::Key_Escape)}) {
        SCOPED_TRACE(key == 0 ? "Close" : key == Qt::Key_Return ? "Return" : "Escape");
        app->menuAction(QStringLiteral("Privacy & Security…"))->trigger();
        app->menuAction(QStringLiteral("Privacy & Security…"))->trigger();
        run();
        ASSERT_NE(app->privacyPanel(), nullptr);
        EXPECT_EQ(shown<PrivacyPanel>(), 1u);
        // Unlike the settings and performance panels, this one must stay open when the backdrop is
        // clicked.
        clickBackdrop(app->privacyPanel());
        run();
        ASSERT_NE(app->privacyPanel(), nullptr);
        if (key != 0) {
            QTest::keyClick(app->window(), static_cast<Qt::Key>(key));
        } else {
            QTest::mouseClick(app->privacyPanel()->closeButton(), Qt::LeftButton);
        }
        run();
        EXPECT_EQ(app->privacyPanel(), nullptr);
        EXPECT_EQ(shown<PrivacyPanel>(), 0u);
    }
}

TEST_F(PanelsTest, TheAboutAlertNamesTheServersPortAndCanOpenThePrivacyPanel) {
    auto api = std::make_shared<FakeLocalAPI>(log);
    neighbours.localAPI = api;
    // The port is set before the launch, and the alert's text must show this one.
    Environment::set("TESSARAY_API_PORT", "9123");
    launch();
    // Answers each alert in place of a user, here with the privacy button. It stays in force for
    // the second showAbout() below, until it is cleared.
    alerts.answer = [](const Alert&) { return PanelTexts::aboutPrivacyButton; };
    app->menuAction(QStringLiteral("About Tessaray"))->trigger();
    run();
    ASSERT_EQ(alerts.shown.size(), 1u);
    // Refers into alerts.shown, where a further alert may move the elements, so it is read before
    // the next showAbout() and not after.
    const Alert& about = alerts.shown.front();
    EXPECT_EQ(about.title, "Tessaray");
    EXPECT_EQ(about.text, "Control a development iPhone from this computer.\nLocal API: http://127.0.0.1:9123/v1/status");
    EXPECT_EQ(about.buttons, (std::vector<std::string>{"OK", "Privacy…"}));
    // Both indexes point at "OK", so neither Return nor Escape opens the privacy panel by
    // accident.
    EXPECT_EQ(about.defaultButton, 0u);
    EXPECT_EQ(about.cancelButton, 0u);
    ASSERT_NE(app->privacyPanel(), nullptr);
    // With a panel shown already, "Privacy…" shows no second one; "OK" shows none.
    app->showAbout();
    alerts.answer = nullptr;
    app->showAbout();
    run();
    EXPECT_EQ(shown<PrivacyPanel>(), 1u);
}

// The About alert as the window shows it: Escape closes it as OK does, and opens no panel.
TEST_F(PanelsTest, EscapeClosesTheAboutAlert) {
    MessageBoxAlerts boxes;
    // This test needs real message boxes, so it changes the fixture's dependencies and starts the
    // application by hand instead of calling launch(). The window is passed to the boxes after the
    // launch and before the alert is shown.
    AppDelegate::Dependencies withBoxes = dependencies();
    withBoxes.alerts = &boxes;
    app = AppDelegate::create({}, std::move(withBoxes));
    app->applicationDidFinishLaunching();
    run();
    boxes.setWindow(app->window());
    bool escaped = false;
    bool forced = false;
    // Escape once the box is up; a box still open long after it (a fault's bound) is closed, so
    // that the test ends and says so.
    QTimer poll;
    // Real time, not the test's clock, because the message box runs on a live event loop that no
    // advance() moves.
    const auto start = std::chrono::steady_clock::now();
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Null until the box is up, so earlier ticks do nothing and the timer simply tries again.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        // Escape is sent once, on the first tick that finds the box. Later ticks just wait for the
        // limit, so a box that ignores the key is reported and not closed by repeated presses.
        if (!escaped) {
            escaped = true;
            QTest::keyClick(box, Qt::Key_Escape);
        } else if (std::chrono::steady_clock::now() - start > 10s) {
            forced = true;
            box->done(0);
        }
    });
    // Started before showAbout(), which comes back once the box is closed: the key has to be sent
    // by a timer running inside that call.
    poll.start(20);
    app->showAbout();
    poll.stop();
    EXPECT_TRUE(escaped);
    EXPECT_FALSE(forced) << "Escape left the About alert open";
    // Lets queued work finish first, so a privacy panel that was merely asked for would exist by
    // the time of the check.
    run();
    EXPECT_EQ(app->privacyPanel(), nullptr);
}

}  // namespace
}  // namespace tessaray::testing
