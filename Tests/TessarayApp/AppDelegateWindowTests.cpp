#include "AppDelegateFixture.h"

#include "ControlKit/TessaraySettings.h"
#include "TessarayApp/Chrome/Colors.h"
#include "Platform/Desktop/Qt/Mnemonics.h"

#include <QKeySequence>
#include <QMenuBar>
#include <QSignalSpy>

#include <set>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;

AppArgs withPort(std::int64_t port) {
    AppArgs args;
    args.httpPort = port;
    return args;
}

TEST_F(AppDelegateTest, ContentSizeAtLaunch) {
    launch();
    EXPECT_EQ(app->window()->windowTitle(), QStringLiteral("Tessaray"));
    // The sidebar, open on its telemetry tab, beside the stage.
    EXPECT_EQ(contentSize(), QSize(356 + 336, 840));
    ASSERT_NE(app->automationSidebar(), nullptr);
    EXPECT_EQ(app->automationSidebar()->geometry(), QRect(356, 38, 336, 840 - 38));
    EXPECT_EQ(app->stage()->geometry(), QRect(8, 44, 340, 720));
    EXPECT_EQ(app->dock()->geometry(), QRect(8, 840 - 12 - 56, 340, 56));
    EXPECT_EQ(app->headerBar()->geometry(), QRect(0, 0, 356 + 336, 38));
    // The picture's bezel at the command line's aspect, the mirror 2.5 points inside it.
    EXPECT_EQ(app->stage()->bezel->geometry(), QRect(0, 0, 340, 720));
    const QRect mirror = app->mirrorView()->geometry();
    EXPECT_EQ(mirror, QRectF(2.5, 2.5, 335, 715).toRect()) << mirror.x() << "," << mirror.y() << " " << mirror.width() << "x" << mirror.height();
}

TEST_F(AppDelegateTest, ContentSizeFollowsTheSidebar) {
    neighbours.workflows = std::make_shared<FakeWorkflowServices>(log);
    launch();
    ASSERT_NE(app->automationSidebar(), nullptr);
    EXPECT_EQ(contentSize(), QSize(692, 840));
    EXPECT_EQ(app->stage()->width(), 340);
    const int rightEdge = app->window()->geometry().right();

    app->automationSidebar()->setCollapsed(true);
    run();
    // The narrower header may take two lines: the window grows by them and the stage keeps its size.
    const int header = app->headerBar()->height();
    EXPECT_EQ(header, app->headerBar()->heightAt(356 + 42));
    EXPECT_EQ(contentSize(), QSize(356 + 42, 720 + header + 6 + 76));
    EXPECT_EQ(app->window()->geometry().right(), rightEdge);
    EXPECT_EQ(app->stage()->geometry(), QRect(8, header + 6, 340, 720));
    EXPECT_EQ(app->automationSidebar()->geometry(), QRect(356, header, 42, 720 + 6 + 76));

    app->automationSidebar()->setCollapsed(false);
    run();
    EXPECT_EQ(contentSize(), QSize(692, 840));
    EXPECT_EQ(app->window()->geometry().right(), rightEdge);
}

TEST_F(AppDelegateTest, StudioLineAndBrowser) {
    struct Case {
        const char* name;
        bool web, openWeb, server;
        bool bound;  // the server could listen on its port
        std::optional<std::string> printed;
        bool opened;
    };
    const std::string active = "==> Dez Evorir Ezizez active at http://127.0.0.1:8090/web";
    // Another instance holds the port: this one does not send its user to that one's studio.
    const std::string taken = "==> Dez Evorir Ezizez not served: port 8090 could not be listened on";
    for (const Case& c : {Case{"plain", false, false, true, true, std::nullopt, false},
                          Case{"--web", true, false, true, true, active, false},
                          Case{"--open-web", true, true, true, true, active, true},
                          Case{"--open-web, port taken", true, true, true, false, taken, false},
                          Case{"no server", true, true, false, false, std::nullopt, false}}) {
        SCOPED_TRACE(c.name);
        output.clear();
        workspace.openedURLs.clear();
        auto api = c.server ? std::make_shared<FakeLocalAPI>(log) : nullptr;
        if (api) api->readyAtStart = c.bound;
        neighbours.localAPI = api;
        AppArgs args;
        args.web = c.web;
        args.openWeb = c.openWeb;
        launch(args);
        EXPECT_EQ(output, c.printed ? std::vector<std::string>{*c.printed} : std::vector<std::string>{});
        EXPECT_EQ(workspace.openedURLs,
                  c.opened ? std::vector<std::string>{"http://127.0.0.1:8090/web"} : std::vector<std::string>{});
        app->applicationWillTerminate();
        app.reset();
        run();
    }
}

// The engine listens on the port above the API's, so that applications moved apart by the
// variable never share an engine port; above the last port it keeps the command line's.
TEST_F(AppDelegateTest, ApiPortFromTheEnvironmentAndTheEnginePortAboveIt) {
    struct Case {
        std::optional<std::string> variable;
        std::uint16_t api;
    };
    for (const Case& c : {Case{"9100", 9100}, Case{std::nullopt, 9000}, Case{"0", 9000}, Case{"65535", 65535},
                          Case{"65536", 9000}, Case{"91a", 9000}, Case{"", 9000}, Case{"-9100", 9000}, Case{" 9100", 9000},
                          Case{"+9100", 9100}, Case{"+", 9000}, Case{"++9100", 9000}, Case{"+-9100", 9000}}) {
        SCOPED_TRACE(c.variable.value_or("(unset)"));
        environment_.set("TESSARAY_API_PORT", c.variable);
        log->calls.clear();
        output.clear();
        auto api = std::make_shared<FakeLocalAPI>(log);
        neighbours.localAPI = api;
        AppArgs args = withPort(9000);
        args.web = true;
        launch(args);
        EXPECT_EQ(app->apiPort(), c.api);
        const std::string start = "localAPI.start " + std::to_string(c.api);
        EXPECT_EQ(log->calls, (std::vector<std::string>{start, start}));
        EXPECT_EQ(api->remoteAccessAppliedAtFirstStart, true);
        EXPECT_EQ(output, std::vector<std::string>{"==> Dez Evorir Ezizez active at http://127.0.0.1:" + std::to_string(c.api) + "/web"});
        EXPECT_EQ(app->control()->baseURL(), "http://127.0.0.1:" + std::to_string(c.api < 65535 ? c.api + 1 : 9001));
        EXPECT_EQ(app->telemetrySnapshot().apiPort, c.api);
        EXPECT_TRUE(app->telemetrySnapshot().apiRunning);
        app->applicationWillTerminate();
        app.reset();
        run();
    }
}

TEST_F(AppDelegateTest, AnOutOfRangePortFallsBackTo8090) {
    for (const std::int64_t port : {0LL, 65535LL, -1LL, 1LL << 40}) {
        SCOPED_TRACE(port);
        ::testing::internal::CaptureStderr();
        launch(withPort(port));
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(app->args().httpPort, 8090);
        EXPECT_EQ(app->control()->baseURL(), "http://127.0.0.1:8091");
        EXPECT_NE(errors.find("Tessaray: port " + std::to_string(port) + " is out of range (1-65534); using 8090\n"),
                  std::string::npos);
        app->applicationWillTerminate();
        app.reset();
        run();
    }
}

TEST_F(AppDelegateTest, MenusTheirShortcutsAndTheCommandsThisBuildHas) {
    neighbours.workflows = std::make_shared<FakeWorkflowServices>(log);
    launch();
    const auto menus = app->window()->menuBar()->actions();
    ASSERT_EQ(menus.size(), 2);
    struct Item {
        std::string title, shortcut;
        bool enabled;
    };
    const auto itemsOf = [](const QAction* menu) {
        std::vector<Item> items;
        for (const QAction* action : menu->menu()->actions()) {
            if (action->isSeparator()) {
                items.push_back({"-", "", false});
                continue;
            }
            // As the menu shows it, and without a mnemonic that would underline a letter.
            EXPECT_TRUE(QKeySequence::mnemonic(action->text()).isEmpty()) << action->text().toStdString();
            items.push_back({Mnemonics::shown(action->text()).toStdString(), action->shortcut().toString().toStdString(),
                             action->isEnabled()});
        }
        return items;
    };
    const std::vector<Item> application{
        {"About Tessaray", "", true},           {"Privacy & Security…", "", true},
        {"-", "", false},                       {"Settings…", "Ctrl+,", true},
        {"Workflows", "", true},                {"AI Runs", "", false},
        {"Telemetry", "", true},                {"API Studio", "", false},
        {"AI Provider…", "", false},            {"Toggle Automation Sidebar", "", true},
        {"Performance…", "Ctrl+P", true},       {"-", "", false},
        {"Screenshot", "Ctrl+Shift+S", false},  {"Start/Stop Recording", "Ctrl+Shift+R", false},
        {"Paste Desktop Clipboard", "Ctrl+Shift+V", true}, {"Toggle Show Touches", "Ctrl+Shift+T", true},
        {"-", "", false},                       {"Quit Tessaray", "Ctrl+Q", true},
    };
    const auto applicationItems = itemsOf(menus[0]);
    ASSERT_EQ(applicationItems.size(), application.size());
    for (std::size_t i = 0; i < application.size(); ++i) {
        SCOPED_TRACE(application[i].title);
        EXPECT_EQ(applicationItems[i].title, application[i].title);
        EXPECT_EQ(applicationItems[i].shortcut, application[i].shortcut);
        EXPECT_EQ(applicationItems[i].enabled, application[i].enabled);
    }
    EXPECT_EQ(menus[1]->text(), QStringLiteral("Window"));
    std::vector<std::string> windowTitles;
    for (const QAction* action : menus[1]->menu()->actions()) {
        windowTitles.push_back(Mnemonics::shown(action->text()).toStdString());
        // The same command, not a copy with a shortcut of its own.
        EXPECT_EQ(action, app->menuAction(Mnemonics::shown(action->text())));
    }
    EXPECT_EQ(windowTitles, (std::vector<std::string>{"Settings…", "Workflows", "AI Runs", "Telemetry", "API Studio",
                                                      "AI Provider…", "Toggle Automation Sidebar", "Performance…"}));

    // No two commands share a key, so Qt never finds one ambiguous.
    std::set<QString> keys;
    for (const QAction* action : menus[0]->menu()->actions()) {
        if (!action->shortcut().isEmpty()) {
            EXPECT_TRUE(keys.insert(action->shortcut().toString()).second);
        }
    }
    QAction* touches = app->menuAction(QStringLiteral("Toggle Show Touches"));
    const bool touchesWereShown = TessaraySettings::showTouches();
    QSignalSpy triggered(touches, &QAction::triggered);
    // Qt reports an ambiguous key with a warning and triggers nothing.
    static std::vector<std::string> warnings;
    warnings.clear();
    const auto previousHandler = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
        warnings.push_back(message.toStdString());
    });
    app->window()->activateWindow();
    QTest::keyClick(app->window(), Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
    run();
    qInstallMessageHandler(previousHandler);
    EXPECT_EQ(triggered.count(), 1);
    EXPECT_EQ(statusText(), touchesWereShown ? "show touches off" : "show touches on");
    EXPECT_EQ(TessaraySettings::showTouches(), !touchesWereShown);
    for (const auto& warning : warnings) EXPECT_EQ(warning.find("mbiguous"), std::string::npos) << warning;

    // The sidebar's commands.
    app->menuAction(QStringLiteral("Toggle Automation Sidebar"))->trigger();
    EXPECT_TRUE(app->automationSidebar()->isCollapsed());
    app->menuAction(QStringLiteral("Workflows"))->trigger();
    EXPECT_FALSE(app->automationSidebar()->isCollapsed());
}

TEST_F(AppDelegateTest, ShutDownRunsOnceInOrder) {
    auto workflows = std::make_shared<FakeWorkflowServices>(log);
    neighbours.workflows = workflows;
    neighbours.localAPI = std::make_shared<FakeLocalAPI>(log);
    video = std::make_shared<FakeVideoSources>(log);
    engines.queue(EngineBehaviour{EngineBehaviour::Ready{}});
    AppArgs args;
    args.udid = phone.udid;
    launch(args);
    ASSERT_NE(app->session(), nullptr);
    ASSERT_TRUE(workflows->host.beginWorkflowPlayback());
    EXPECT_FALSE(app->deviceActionGate().acquireManualLease());

    log->calls.clear();
    app->applicationWillTerminate();
    app->applicationWillTerminate();
    EXPECT_EQ(log->calls, (std::vector<std::string>{"workflows.cancelPlayback", "localAPI.stop",
                                                    "session.stop " + phone.udid, "video.stop"}));
    // The playback's ownership went back; the sleep and wake observers are gone.
    EXPECT_TRUE(app->deviceActionGate().acquireManualLease());
    const auto before = statusText();
    sleepWake.simulate(SleepWakeSource::Transition::willSleep);
    EXPECT_EQ(statusText(), before);
}

TEST_F(AppDelegateTest, ApplyStepForEveryConnectionState) {
    struct Case {
        ConnectionState state;
        std::string title, symbol, badge;
        bool green;
        ConnectionState::StepList steps;
    };
    const std::vector<Case> cases{
        {ConnectionState::idle(), "Waiting for device…", "cable.connector", "USB · waiting", false, ConnectionState::StepList::waiting},
        {ConnectionState::pickingDevice(), "Select an iPhone", "cable.connector", "USB · pick a phone", false,
         ConnectionState::StepList::waiting},
        {ConnectionState::openingTunnel("Wi‑Fi tunnel"), "Opening tunnel…", "wifi", "Wi‑Fi tunnel", false,
         ConnectionState::StepList::opening},
        {ConnectionState::openingTunnel("USB tunnel"), "Opening tunnel…", "cable.connector", "USB tunnel", false,
         ConnectionState::StepList::opening},
        {ConnectionState::attachingHID("USB · HID"), "Attaching controls…", "cable.connector", "USB · HID", false,
         ConnectionState::StepList::attaching},
        {ConnectionState::startingCapture(), "Waiting for screen…", "sparkles.tv", "capture…", false,
         ConnectionState::StepList::capturing},
        {ConnectionState::connected("screen · iPhone"), "Connected", "sparkles.tv", "screen · iPhone", true,
         ConnectionState::StepList::connected},
        {ConnectionState::recovering("Computer woke — restoring…", 1), "Computer woke — restoring… (1/3)", "arrow.clockwise", "recovering…",
         false, ConnectionState::StepList::recovering},
        {ConnectionState::failed("Couldn’t connect", "detail"), "Couldn’t connect", "exclamationmark.triangle", "failed", false,
         ConnectionState::StepList::failed},
    };
    launch();
    for (const bool withOverlay : {false, true}) {
        if (withOverlay) app->showConnecting(phone);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.title + (withOverlay ? " with the overlay" : ""));
            app->applyConnectionState(c.state);
            EXPECT_EQ(app->connectionState(), c.state);
            EXPECT_EQ(statusText(), c.title);
            EXPECT_EQ(app->linkBadge()->symbolName().toStdString(), c.symbol);
            EXPECT_EQ(app->linkBadge()->text().toStdString(), c.badge);
            EXPECT_EQ(app->linkBadge()->toolTip().toStdString(), "État de la connexion — " + c.badge);
            EXPECT_EQ(app->headerBar()->statusDotView()->fill(), c.green ? Colors::systemGreen() : Colors::systemOrange());
            EXPECT_EQ(app->headerBar()->linkBadgeLabel()->text().toStdString(), "USB · 0 FPS");
            EXPECT_EQ(app->headerBar()->latencyChipLabel()->text().toStdString(), "0ms");
            if (!withOverlay) continue;
            ASSERT_NE(app->connecting(), nullptr);
            EXPECT_EQ(app->connecting()->titleLabel()->text().toStdString(), c.title);
            const auto& lines = ConnectionState::lines(c.steps);
            EXPECT_EQ(app->connecting()->stepsLabel()->text().toStdString(),
                      std::string(lines[0]) + "\n" + std::string(lines[1]) + "\n" + std::string(lines[2]));
            const bool failed = std::holds_alternative<ConnectionState::Failed>(c.state.value());
            EXPECT_EQ(app->connecting()->retryButton()->isVisibleTo(app->connecting()), failed);
            if (failed) {
                EXPECT_TRUE(app->connecting()->detailLabel()->text().endsWith(QStringLiteral("\n\ndetail")));
            }
        }
    }
    // The device's name shows in the header once a boot named it.
    EXPECT_EQ(app->headerBar()->deviceNameLabel()->text().toStdString(), "Léa’s iPhone");
}

TEST_F(AppDelegateTest, TelemetryBeforeAnyFrame) {
    // The sanitizer passes draw on the processor by this setting: the row names it in every pass.
    environment_.set("TESSARAY_RENDERER", "raster");
    launch();
    AppDelegate::TelemetrySnapshot expected;
    expected.connectionLink = "USB usbmux";
    expected.keyboardLayout = "auto";
    expected.codec = "rako3";
    expected.renderer = "Raster on the processor (TESSARAY_RENDERER=raster)";
    expected.apiPort = 8090;
    EXPECT_EQ(app->telemetrySnapshot(), expected);
    app->noteVideoSize(1179, 2556);
    run();
    EXPECT_EQ(app->telemetrySnapshot().width, 1179);
    EXPECT_EQ(app->telemetrySnapshot().height, 2556);
}

TEST_F(AppDelegateTest, DockTilesGoThroughTheGate) {
    neighbours.workflows = std::make_shared<FakeWorkflowServices>(log);
    neighbours.agent = nullptr;
    launch();
    ASSERT_TRUE(app->deviceActionGate().beginExclusive(DeviceActionGate::ExclusiveOwner::agentBatch));
    app->dock()->button("home")->click();
    EXPECT_EQ(beeper.beeps, 1);
    EXPECT_EQ(statusText(), "agent action in progress");
    app->deviceActionGate().endExclusive(DeviceActionGate::ExclusiveOwner::agentBatch);
    app->dock()->button("home")->click();
    EXPECT_EQ(beeper.beeps, 1);
    // The lease covers the dispatch only.
    EXPECT_TRUE(app->deviceActionGate().beginExclusive(DeviceActionGate::ExclusiveOwner::agentBatch));
}

}  // namespace
}  // namespace tessaray::testing
