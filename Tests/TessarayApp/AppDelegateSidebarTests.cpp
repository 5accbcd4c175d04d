// The controller's sidebar: the tabs it hosts, the header's modes and the dock's agent tile, the
// agent panel's polling, the telemetry poll and the API panel following the server.
#include "AppDelegateFixture.h"

#include "TessarayApp/Chrome/Colors.h"

#include <QLabel>
#include <QToolButton>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;

// The agent's panel as the sidebar hosts it: a label that notes what it is told.
class RecordingAgentPanel final : public AgentPanelView {
public:
    QWidget* widget() override { return label_; }
    void useEmbeddedPresentation() override { embedded = true; }
    void setPresentationActive(bool active) override { presentation.push_back(active); }

    bool embedded = false;
    std::vector<bool> presentation;

private:
    QPointer<QLabel> label_ = new QLabel(QStringLiteral("agent"));
};

class RecordingAgentServices final : public AgentServices {
public:
    std::shared_ptr<AgentPanelView> makePanel() override { return panel; }
    void wirePanel(AgentPanelView&, Host) override {}
    void configure(Host) override {}
    bool isRunActive() const override { return false; }
    std::shared_ptr<AIPhoneAgentService> service() const override { return nullptr; }

    std::shared_ptr<RecordingAgentPanel> panel = std::make_shared<RecordingAgentPanel>();
};

class AppDelegateSidebarTest : public AppDelegateTest {
protected:
    AutomationSidebar& sidebar() { return *app->automationSidebar(); }
    std::string title() { return sidebar().titleLabel()->text().toStdString(); }
    std::string badge() { return app->apiPanel()->statusBadge()->text().toStdString(); }
    void chooseMode(DeviceHubMode mode) {
        app->headerBar()->modeSegmentControl()->segmentButton(static_cast<int>(mode))->click();
        run();
    }
};

TEST_F(AppDelegateSidebarTest, TheTabsItOffersAtLaunch) {
    struct Case {
        const char* name;
        bool workflows, agent, localAPI;
        const char* title;
    };
    for (const Case& c : {Case{"every neighbour", true, true, true, "Device Hub · Workflows"},
                          Case{"no workflows", false, true, true, "Device Hub · AI Agent"},
                          Case{"no neighbour", false, false, false, "Device Hub · Telemetry"}}) {
        SCOPED_TRACE(c.name);
        neighbours.workflows = c.workflows ? std::make_shared<FakeWorkflowServices>(log) : nullptr;
        neighbours.agent = c.agent ? std::make_shared<RecordingAgentServices>() : nullptr;
        neighbours.localAPI = c.localAPI ? std::make_shared<FakeLocalAPI>(log) : nullptr;
        launch();
        ASSERT_NE(app->automationSidebar(), nullptr);
        EXPECT_FALSE(sidebar().isCollapsed());
        EXPECT_EQ(title(), c.title);
        EXPECT_EQ(sidebar().offers(AutomationSidebarTab::workflow), c.workflows);
        EXPECT_EQ(sidebar().offers(AutomationSidebarTab::aiRuns), c.agent);
        EXPECT_TRUE(sidebar().offers(AutomationSidebarTab::telemetry));
        EXPECT_EQ(sidebar().offers(AutomationSidebarTab::apiStudio), c.localAPI);
        EXPECT_EQ(app->apiPanel() != nullptr, c.localAPI);
        EXPECT_EQ(app->menuAction(QStringLiteral("AI Runs"))->isEnabled(), c.agent);
        app->applicationWillTerminate();
        app.reset();
        run();
    }
}

TEST_F(AppDelegateSidebarTest, TheAgentPanelPollsOnlyWhileExpandedOnItsTab) {
    const auto agent = std::make_shared<RecordingAgentServices>();
    neighbours.workflows = std::make_shared<FakeWorkflowServices>(log);
    neighbours.agent = agent;
    launch();
    auto& panel = *agent->panel;
    EXPECT_TRUE(panel.embedded);
    EXPECT_EQ(panel.presentation.back(), false);

    panel.presentation.clear();
    app->dock()->button("agent")->click();
    EXPECT_EQ(title(), "Device Hub · AI Agent");
    sidebar().setCollapsed(true);
    sidebar().setCollapsed(false);
    chooseMode(DeviceHubMode::telemetry);
    sidebar().setCollapsed(true);
    sidebar().setCollapsed(false);
    EXPECT_EQ(panel.presentation, (std::vector<bool>{true, false, true, false, false, false}));

    // The panel's close collapses the sidebar.
    app->menuAction(QStringLiteral("AI Runs"))->trigger();
    panel.onClose();
    EXPECT_TRUE(sidebar().isCollapsed());
    EXPECT_EQ(panel.presentation.back(), false);
}

TEST_F(AppDelegateSidebarTest, HeaderModesOpenTheirTabsAndTheTabControlMovesTheMode) {
    neighbours.workflows = std::make_shared<FakeWorkflowServices>(log);
    neighbours.agent = std::make_shared<RecordingAgentServices>();
    neighbours.localAPI = std::make_shared<FakeLocalAPI>(log);
    launch();
    sidebar().setCollapsed(true);
    run();
    struct Step {
        DeviceHubMode mode;
        const char* title;
    };
    // "Monitor & API" again on the telemetry tab opens the API tab, and once more the telemetry.
    for (const Step& step : {Step{DeviceHubMode::telemetry, "Device Hub · Telemetry"},
                             Step{DeviceHubMode::telemetry, "Device Hub · API Studio"},
                             Step{DeviceHubMode::telemetry, "Device Hub · Telemetry"},
                             Step{DeviceHubMode::workflows, "Device Hub · Workflows"},
                             Step{DeviceHubMode::aiAgent, "Device Hub · AI Agent"},
                             Step{DeviceHubMode::stage, "Device Hub · AI Agent"}}) {
        SCOPED_TRACE(step.title);
        chooseMode(step.mode);
        EXPECT_FALSE(sidebar().isCollapsed());
        EXPECT_EQ(title(), step.title);
    }
    // Collapsed on the telemetry tab, the mode opens that tab again.
    chooseMode(DeviceHubMode::telemetry);
    sidebar().setCollapsed(true);
    chooseMode(DeviceHubMode::telemetry);
    EXPECT_EQ(title(), "Device Hub · Telemetry");

    for (const auto& [tab, mode] : std::vector<std::pair<int, DeviceHubMode>>{{3, DeviceHubMode::telemetry},
                                                                            {0, DeviceHubMode::workflows},
                                                                            {1, DeviceHubMode::aiAgent},
                                                                            {2, DeviceHubMode::telemetry}}) {
        SCOPED_TRACE(tab);
        app->headerBar()->setCurrentMode(DeviceHubMode::stage);
        sidebar().tabChanged(tab);
        EXPECT_EQ(app->headerBar()->currentMode(), mode);
        EXPECT_EQ(app->headerBar()->modeSegmentControl()->selectedSegment(), static_cast<int>(mode));
    }
}

// The menu's and the dock's commands move the header's mode control with the tab they open.
TEST_F(AppDelegateSidebarTest, TheMenuAndTheDockMoveTheHeadersModeWithTheirTab) {
    neighbours.workflows = std::make_shared<FakeWorkflowServices>(log);
    neighbours.agent = std::make_shared<RecordingAgentServices>();
    neighbours.localAPI = std::make_shared<FakeLocalAPI>(log);
    launch();
    run();
    const auto chosen = [this](const std::function<void()>& command, DeviceHubMode mode, const char* what) {
        SCOPED_TRACE(what);
        app->headerBar()->setCurrentMode(DeviceHubMode::stage);
        command();
        EXPECT_EQ(app->headerBar()->currentMode(), mode);
        EXPECT_EQ(app->headerBar()->modeSegmentControl()->selectedSegment(), static_cast<int>(mode));
    };
    for (const auto& [item, mode] : std::vector<std::pair<const char*, DeviceHubMode>>{{"AI Runs", DeviceHubMode::aiAgent},
                                                                                    {"Workflows", DeviceHubMode::workflows},
                                                                                    {"Telemetry", DeviceHubMode::telemetry},
                                                                                    {"API Studio", DeviceHubMode::telemetry}})
        chosen([&, item = item] { app->menuAction(QString::fromUtf8(item))->trigger(); }, mode, item);
    chosen([&] { app->dock()->onAction("agent"); }, DeviceHubMode::aiAgent, "the dock's agent");
}

TEST_F(AppDelegateSidebarTest, TheTelemetryPanelShowsTheControllersFiguresEachPoll) {
    environment_.set("TESSARAY_API_PORT", "9100");
    environment_.set("TESSARAY_RENDERER", "raster");
    neighbours.localAPI = std::make_shared<FakeLocalAPI>(log);
    launch();
    DeviceTelemetryPanel& panel = *app->telemetryPanel();
    EXPECT_EQ(panel.resolutionChip()->valueLabel()->text().toStdString(), "390×844");
    app->noteVideoSize(1179, 2556);
    run();
    advance(DeviceTelemetryPanel::pollInterval);
    EXPECT_EQ(panel.fpsChip()->valueLabel()->text().toStdString(), "0");
    EXPECT_EQ(panel.resolutionChip()->valueLabel()->text().toStdString(), "1179×2556");
    EXPECT_EQ(panel.linkChip()->valueLabel()->text().toStdString(), "USB");
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& [label, value] : panel.detailRows()) rows.emplace_back(label.toStdString(), value.toStdString());
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"Video Pipeline", "rako3"},
                                                                      {"Rendering API", "Raster on the processor (TESSARAY_RENDERER=raster)"},
                                                                      {"HID Tunnel", "USB usbmux"},
                                                                      {"Keyboard Map", "auto"},
                                                                      {"HTTP API Server", "Active · 127.0.0.1:9100"}}));

    // Gone, the controller's provider answers the neutral figures.
    QPointer<DeviceTelemetryPanel> kept = app->telemetryPanel();
    const auto provider = kept->telemetryProvider;
    app->applicationWillTerminate();
    app.reset();
    run();
    EXPECT_EQ(provider(), DeviceTelemetryPanel::TelemetrySnapshot{});
}

// The renderer row names what really draws the picture: here never OpenGL, and why not.
TEST_F(AppDelegateSidebarTest, TheTelemetryNamesTheRendererInUse) {
    EnvironmentScope renderer({"TESSARAY_RENDERER"});
    for (const auto& [chosen, shown] : std::vector<std::pair<const char*, std::string>>{
             {nullptr, "Raster on the processor (offscreen display)"},
             {"raster", "Raster on the processor (TESSARAY_RENDERER=raster)"},
         }) {
        SCOPED_TRACE(chosen ? chosen : "unset");
        if (chosen) renderer.set("TESSARAY_RENDERER", chosen);
        launch();
        advance(DeviceTelemetryPanel::pollInterval);
        const auto rows = app->telemetryPanel()->detailRows();
        ASSERT_GE(rows.size(), 2u);
        EXPECT_EQ(rows[1].first.toStdString(), "Rendering API");
        EXPECT_EQ(rows[1].second.toStdString(), shown);
        app->applicationWillTerminate();
        app.reset();
        run();
    }
}

TEST_F(AppDelegateSidebarTest, TheAPIBadgeFollowsTheServersReadyAndStoppedNotices) {
    environment_.set("TESSARAY_API_PORT", "9100");
    const auto api = std::make_shared<FakeLocalAPI>(log);
    api->readyAtStart = false;
    neighbours.localAPI = api;
    launch();
    EXPECT_EQ(badge(), "○ Server Stopped");

    // The notice may come from the server's own thread: the panel changes on the main thread.
    api->reportReady();
    EXPECT_EQ(badge(), "○ Server Stopped");
    run();
    EXPECT_EQ(badge(), "● 127.0.0.1:9100 Active");
    EXPECT_EQ(app->apiPanel()->codeSnippetView()->toPlainText().toStdString(),
              "# Read the server, phone and stream status\n\n# cURL Request:\ncurl -s http://127.0.0.1:9100/v1/status");

    app->applicationWillTerminate();
    run();
    EXPECT_EQ(badge(), "○ Server Stopped");
    EXPECT_EQ(app->apiPanel()->statusBadge()->palette().color(QPalette::WindowText), Colors::systemRed());
}

}  // namespace
}  // namespace tessaray::testing
