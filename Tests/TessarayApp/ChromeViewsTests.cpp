/*
 * Builds the widgets of the window's chrome without the application controller and checks what a
 * user or the controller can observe: texts, symbols, geometry, fills, visibility and reported
 * callbacks. Tests plug lambdas into the widgets' callback slots and record the reports in
 * vectors, which tells a click that reports from a setter that stays silent. Geometry is settled
 * by Qt events, so a test that shows, resizes or relabels a widget usually calls settle() before
 * it measures. The sidebar tests share a fixture that holds the recording vectors. Fades need real
 * time and are awaited with QTest instead.
 */
#include "TessarayApp/Chrome/AutomationSidebar.h"
#include "TessarayApp/Chrome/Colors.h"
#include "Platform/Desktop/Qt/Mnemonics.h"
#include "TessarayApp/Chrome/ConnectingOverlay.h"
#include "TessarayApp/Chrome/ControlCenterDock.h"
#include "TessarayApp/Chrome/DeviceHubHeaderBar.h"
#include "TessarayApp/Chrome/InfoBadge.h"
#include "TessarayApp/Chrome/RoundedShadowEffect.h"
#include "TessarayApp/Chrome/StatusChip.h"
#include "TessarayApp/Chrome/WorkflowSidebarView.h"

#include <QCoreApplication>
#include <QKeySequence>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessaray {
namespace {

// Several rounds, because handling one event can post another, as a layout request does. Deferred
// deletes are sent separately since processEvents() outside a running event loop leaves them
// queued. No time is waited for: a timer or an animation that is not yet due stays unfinished.
void settle() {
    for (int round = 0; round < 5; ++round) QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

std::string str(const QString& text) { return text.toStdString(); }

// The bar is neither shown nor laid out here, so these values, the height of 38 included, must
// already stand when the constructor returns.
TEST(DeviceHubHeaderBarTest, PillReadsItsDefaultsUntilTheControllerWritesIt) {
    DeviceHubHeaderBar bar;
    EXPECT_EQ(str(bar.deviceNameLabel()->text()), "iPhone");
    EXPECT_EQ(str(bar.linkBadgeLabel()->text()), "USB · 120 FPS");
    EXPECT_EQ(str(bar.latencyChipLabel()->text()), "18ms");
    EXPECT_EQ(bar.statusDotView()->fill(), Colors::systemGreen());
    EXPECT_EQ(str(bar.deviceIcon()->symbolName()), "iphone.gen3");
    EXPECT_EQ(bar.currentMode(), DeviceHubMode::stage);
    EXPECT_EQ(bar.modeSegmentControl()->selectedSegment(), 0);
    EXPECT_EQ(bar.height(), 38);
}

TEST(DeviceHubHeaderBarTest, ModeSegmentsAndQuickButtons) {
    DeviceHubHeaderBar bar;
    // Label and symbol by segment index. The order matters: the index is also the raw value of the
    // mode, as with segment 2 for the AI agent and 3 for telemetry.
    const std::vector<std::pair<std::string, std::string>> segments{
        {"Stage", "iphone"}, {"Workflows", "arrow.triangle.2.circlepath"}, {"AI Agent", "sparkles"}, {"Monitor & API", "chart.bar.fill"}};
    ASSERT_EQ(bar.modeSegmentControl()->count(), 4);
    for (int index = 0; index < 4; ++index) {
        SCOPED_TRACE(index);
        const QToolButton* segment = bar.modeSegmentControl()->segmentButton(index);
        EXPECT_EQ(str(Mnemonics::shown(segment->text())), segments[static_cast<std::size_t>(index)].first);
        // Qt reads an ampersand in a button's text as the mark of a shortcut key. "Monitor & API"
        // must therefore show its ampersand and still yield no mnemonic.
        EXPECT_TRUE(QKeySequence::mnemonic(segment->text()).isEmpty()) << str(segment->text());
        // Narrow, the label is the tooltip, which shows its text as it is.
        bar.modeSegmentControl()->setSymbolsOnly(true);
        EXPECT_EQ(str(segment->toolTip()), segments[static_cast<std::size_t>(index)].first);
        // Back to labels within the round, so that the next one reads its segment's text in the
        // labelled state again.
        bar.modeSegmentControl()->setSymbolsOnly(false);
        EXPECT_EQ(str(Symbols::nameOf(*segment)), segments[static_cast<std::size_t>(index)].second);
    }
    struct Quick {
        std::string identifier, symbol, tooltip;
    };
    const std::vector<Quick> quick{{"open_web", "safari", "Open Local Web Studio"},
                                   {"screenshot", "camera.fill", "Take Screenshot (Ctrl+Shift+S)"},
                                   {"record", "record.circle", "Screen Record (Ctrl+Shift+R)"},
                                   {"settings", "gearshape.fill", "Settings (Ctrl+,)"}};
    // Starts below any valid position, so the first button passes even at x = 0.
    int left = -1;
    // The positions compared below exist only after a layout pass, hence a real width, show() and
    // settle().
    bar.resize(900, 38);
    bar.show();
    settle();
    for (const auto& expected : quick) {
        SCOPED_TRACE(expected.identifier);
        const TileButton* button = bar.quickButton(expected.identifier);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(str(Symbols::nameOf(*button)), expected.symbol);
        EXPECT_EQ(str(button->toolTip()), expected.tooltip);
        EXPECT_EQ(button->size(), QSize(26, 24));
        // Left to right in table order.
        EXPECT_GT(button->mapTo(&bar, QPoint()).x(), left);
        left = button->mapTo(&bar, QPoint()).x();
    }
    // An identifier without a button gives a null pointer, which callers have to check.
    EXPECT_EQ(bar.quickButton("sidebar"), nullptr);
    // The pill keeps 12 points before the controls after it, with a long name too.
    bar.deviceNameLabel()->setText(QString(200, QLatin1Char('W')));
    // The new text changes the pill's size hint, and the layout follows only when the posted
    // events are handled.
    settle();
    // The point at x = width is the pill's right edge. Mapped into the bar, it can be compared
    // with the left edge of the segments.
    const int pillEnd = bar.devicePillView()->mapTo(&bar, QPoint(bar.devicePillView()->width(), 0)).x();
    EXPECT_LE(pillEnd + 12, bar.modeSegmentControl()->mapTo(&bar, QPoint()).x());
}

TEST(DeviceHubHeaderBarTest, ReportsClicksAndTakesTheControllersModeSilently) {
    DeviceHubHeaderBar bar;
    std::vector<DeviceHubMode> modes;
    std::vector<std::string> actions;
    bar.onModeSelected = [&](DeviceHubMode mode) {
        // The mode is set before the report.
        EXPECT_EQ(bar.currentMode(), mode);
        modes.push_back(mode);
    };
    bar.onQuickAction = [&](const std::string& identifier) { actions.push_back(identifier); };
    // click() works on a button that was never shown, so this test needs no layout.
    bar.modeSegmentControl()->segmentButton(2)->click();
    bar.modeSegmentControl()->segmentButton(0)->click();
    EXPECT_EQ(modes, (std::vector{DeviceHubMode::aiAgent, DeviceHubMode::stage}));
    bar.quickButton("record")->click();
    EXPECT_EQ(actions, std::vector<std::string>{"record"});

    // The controller's setter moves the selected segment but does not call onModeSelected: the
    // record still holds the two clicks from above. A report here would send the controller its
    // own change back.
    bar.setCurrentMode(DeviceHubMode::telemetry);
    EXPECT_EQ(bar.currentMode(), DeviceHubMode::telemetry);
    EXPECT_EQ(bar.modeSegmentControl()->selectedSegment(), 3);
    EXPECT_EQ(modes.size(), 2u);

    // Raw values 0 to 3 are modes. One past the end and a negative value give nullopt instead of a
    // mode that does not exist.
    EXPECT_EQ(deviceHubModeFromRaw(3), DeviceHubMode::telemetry);
    EXPECT_EQ(deviceHubModeFromRaw(4), std::nullopt);
    EXPECT_EQ(deviceHubModeFromRaw(-1), std::nullopt);
}

TEST(ControlCenterDockTest, TilesInTheirGroups) {
    struct Expected {
        std::string identifier, symbol, tooltip;
    };
    const std::vector<Expected> tiles{
        {"home", "house.fill", "Écran d'accueil — bouton Home iPhone"},
        {"lock", "lock.fill", "Verrouiller l'iPhone"},
        {"apps", "square.stack.3d.up.fill", "App Switcher — applications ouvertes"},
        {"volume-down", "speaker.minus.fill", "Volume −"},
        {"volume-up", "speaker.plus.fill", "Volume +"},
        {"agent", "sparkles", "Assistant IA — contrôler l'iPhone par objectif"},
    };
    ControlCenterDock dock;
    // 600 is above the dock's compact limit of 430, so the full metrics apply: tiles of 34, gaps
    // of 6, dividers of 8.
    dock.resize(600, 56);
    dock.show();
    settle();
    int left = -1;
    std::vector<int> lefts;
    for (const auto& expected : tiles) {
        SCOPED_TRACE(expected.identifier);
        const TileButton* tile = dock.button(expected.identifier);
        ASSERT_NE(tile, nullptr);
        EXPECT_EQ(str(Symbols::nameOf(*tile)), expected.symbol);
        EXPECT_EQ(str(tile->toolTip()), expected.tooltip);
        EXPECT_EQ(str(tile->accessibleDescription()), expected.tooltip);
        const int x = tile->mapTo(&dock, QPoint()).x();
        EXPECT_GT(x, left);
        left = x;
        lefts.push_back(x);
    }
    // Within a group tiles are 6 apart; a divider of 8 with its two gaps separates the groups.
    EXPECT_EQ(lefts[1] - lefts[0], 34 + 6);
    // From "apps" to "volume-down" is a change of group: 34 for the tile, 6 for the gap, 8 for the
    // divider and 6 for the second gap, 54 in all, against 40 within a group.
    EXPECT_EQ(lefts[3] - lefts[2], 34 + 6 + 8 + 6);
    EXPECT_EQ(lefts[5] - lefts[4], 34 + 6 + 8 + 6);
    EXPECT_EQ(dock.sizeHint().height(), 56);
}

TEST(ControlCenterDockTest, CompactBelow430PointsOfWidth) {
    struct Metrics {
        int width;
        bool compact;
        int tile, divider, spacing;
        qreal radius;
    };
    ControlCenterDock dock;
    dock.show();
    // 429 and 430 lie on either side of the limit, which itself still gets the full size. The
    // widths alternate on one dock, so the metrics have to change in both directions and not only
    // on the first resize.
    for (const Metrics& expected : {Metrics{429, true, 28, 6, 4, 8}, Metrics{430, false, 34, 8, 6, 10},
                                    Metrics{300, true, 28, 6, 4, 8}, Metrics{700, false, 34, 8, 6, 10}}) {
        SCOPED_TRACE(expected.width);
        dock.resize(expected.width, 56);
        settle();
        EXPECT_EQ(dock.isCompact(), expected.compact);
        EXPECT_EQ(dock.tileSide(), expected.tile);
        EXPECT_EQ(dock.dividerWidth(), expected.divider);
        EXPECT_EQ(dock.rowSpacing(), expected.spacing);
        EXPECT_EQ(dock.button("home")->cornerRadius(), expected.radius);
    }
    // The dock's own rule has the last word over the controller's.
    dock.resize(425, 56);
    settle();
    // 425 is below the limit, so the full look asked for here must not hold once the events have
    // run.
    dock.setCompact(false);
    settle();
    EXPECT_TRUE(dock.isCompact());
}

TEST(ControlCenterDockTest, AClickReportsAtOnceAndTheFlashFades) {
    ControlCenterDock dock;
    std::vector<std::string> reported;
    dock.onAction = [&](const std::string& identifier) {
        reported.push_back(identifier);
        // Checked inside the callback: the tile's fill already differs from its resting white of
        // 0.1 when the action is reported, so the flash starts before the report.
        EXPECT_NE(dock.button(identifier)->fill(), Colors::white(0.1));
    };
    dock.button("volume-up")->click();
    EXPECT_EQ(reported, std::vector<std::string>{"volume-up"});
    // The fade runs on time, so the event loop has to run for a while; settle() would return too
    // early.
    QTest::qWait(250);
    EXPECT_EQ(dock.button("volume-up")->fill(), Colors::white(0.1));

    // The dock has no music or record tile, so their tints change nothing.
    dock.musicOn = true;
    // Both flags are set before refreshTint() is called for identifiers that have no tile. The
    // calls must pass without effect, and the loop confirms that the tiles in the table keep their
    // resting fill.
    dock.recordOn = true;
    dock.refreshTint("music");
    dock.refreshTint("record");
    for (const auto& tile : ControlCenterDock::tiles()) EXPECT_EQ(dock.button(tile.identifier)->fill(), Colors::white(0.1));
}

// A text longer than the chip takes more lines, every word shown, and the chip grows upwards from
// its bottom edge; a short one brings it back to one line.
TEST(StatusChipTest, ALongTextTakesMoreLinesAndTheChipGrowsUpwards) {
    QWidget parent;
    parent.resize(340, 300);
    auto* chip = new StatusChip(&parent);
    chip->setText(QStringLiteral("ok"));
    // Measured and not written as a number, because the height of a line depends on the font.
    const int oneLine = chip->heightForWidth(320);
    // The chip's top is chosen so that its bottom edge stays the same for any font:
    // QRect::bottom() is top + height - 1, so 268 - oneLine + oneLine - 1 = 267.
    chip->setGeometry(10, 268 - oneLine, 320, oneLine);
    const QString text = QStringLiteral("recording failed: No space left on device · 11.1 s kept · Tessaray-20260304-050607.mov in ~/Desktop");
    chip->setText(text);
    const QStringList lines = chip->label()->visibleLines();
    EXPECT_GT(lines.size(), 1);
    // Lines break at spaces, or after a hyphen or a slash; no character is left out.
    EXPECT_EQ(lines.join(QString()).remove(QLatin1Char(' ')), QString(text).remove(QLatin1Char(' ')));
    EXPECT_GT(chip->height(), oneLine);
    EXPECT_EQ(chip->geometry().bottom(), 267);
    chip->setText(QStringLiteral("ok"));
    // Growing must not be one-way: the short text gives back the measured height, again with the
    // bottom edge at 267.
    EXPECT_EQ(chip->height(), oneLine);
    EXPECT_EQ(chip->geometry().bottom(), 267);
}

TEST(InfoBadgeTest, TextDecidesVisibilityAndTheTooltip) {
    QWidget host;
    auto* badge = new InfoBadge(&host);
    // A child reports isVisible() only while its parent is on screen, so the host has to be shown
    // first.
    host.show();
    badge->set(QStringLiteral("wifi"), QStringLiteral("Wi‑Fi tunnel"));
    EXPECT_TRUE(badge->isVisible());
    EXPECT_EQ(str(badge->symbolName()), "wifi");
    EXPECT_EQ(str(badge->toolTip()), "Wi‑Fi tunnel");
    // With a third argument the tooltip is that text; in the call above, without one, the badge's
    // own text served as the tooltip.
    badge->set(QStringLiteral("sparkles.tv"), QStringLiteral("capture…"), QStringLiteral("État de la connexion — capture…"));
    EXPECT_EQ(str(badge->toolTip()), "État de la connexion — capture…");
    // The empty text hides the badge, and a symbol name that is not known leaves the icon without
    // an image instead of failing.
    badge->set(QStringLiteral("no.such.symbol"), QString());
    EXPECT_FALSE(badge->isVisible());
    EXPECT_FALSE(badge->iconView()->hasImage());
}

TEST(ConnectingOverlayTest, DetailLinesOfADevice) {
    struct Case {
        DeviceInfo device;
        std::string expected;
    };
    // The lines are name, model with system version, and the first 12 characters of the identifier
    // plus an ellipsis: "00008110-001A2B…" is cut to "00008110-001…". The ellipsis is added even
    // when nothing was cut, as for "short". A missing name reads "iPhone", a missing model a dash,
    // and a missing version leaves the separator with nothing after it.
    const std::vector<Case> cases{
        {DeviceInfo("00008110-001A2B3C4D5E801E", "USB", "Léa’s iPhone", "iPhone15,2", "17.4"),
         "Léa’s iPhone\niPhone15,2  ·  iOS 17.4\n00008110-001…"},
        {DeviceInfo("00008110-001A2B3C4D5E801E", "USB"), "iPhone\n—  ·  \n00008110-001…"},
        {DeviceInfo("short", "Network", "Pad", "iPhone14,7"), "Pad\niPhone14,7  ·  \nshort…"},
        {DeviceInfo("123456789012", "USB"), "iPhone\n—  ·  \n123456789012…"},
    };
    for (const auto& c : cases) EXPECT_EQ(str(ConnectingOverlay::detailText(c.device)), c.expected);
}

// One overlay goes through connecting, failure, a second failure, connecting again and fading out,
// so each state also has to undo what the state before it left behind.
TEST(ConnectingOverlayTest, FailureLookAndBack) {
    QWidget host;
    host.resize(500, 700);
    host.show();
    auto* overlay = new ConnectingOverlay(&host);
    settle();
    EXPECT_EQ(overlay->geometry(), host.rect());
    EXPECT_EQ(str(overlay->titleLabel()->text()), "Connecting");
    EXPECT_FALSE(overlay->retryButton()->isVisible());

    const DeviceInfo device("00008110-001A2B3C4D5E801E", "USB", "Léa’s iPhone", "iPhone15,2", "17.4");
    overlay->show(device, QStringLiteral("Opening tunnel…"));
    EXPECT_TRUE(overlay->spinner()->isAnimating());
    EXPECT_TRUE(overlay->isPulsing());
    EXPECT_EQ(str(overlay->titleLabel()->text()), "Opening tunnel…");

    const std::vector<QString> steps{QStringLiteral("✗  Connection failed"), QStringLiteral("○  Check cable / unlock / Trust")};
    // An empty message leaves the detail text from show() as it is, all three device lines
    // included.
    overlay->showFailed(QStringLiteral("Couldn’t connect"), QString(), steps);
    EXPECT_EQ(str(overlay->detailLabel()->text()), "Léa’s iPhone\niPhone15,2  ·  iOS 17.4\n00008110-001…");
    EXPECT_EQ(str(overlay->stepsLabel()->text()), "✗  Connection failed\n○  Check cable / unlock / Trust");
    EXPECT_TRUE(overlay->retryButton()->isVisible());
    EXPECT_TRUE(overlay->backButton()->isVisible());
    EXPECT_FALSE(overlay->spinner()->isAnimating());
    EXPECT_FALSE(overlay->isPulsing());
    EXPECT_EQ(overlay->defaultButton(), overlay->retryButton());

    // With a message, the identifier line goes: the first two lines stay, followed by a blank line
    // and the message.
    overlay->showFailed(QStringLiteral("Couldn’t connect"), QStringLiteral("The phone didn’t answer."), steps);
    EXPECT_EQ(str(overlay->detailLabel()->text()), "Léa’s iPhone\niPhone15,2  ·  iOS 17.4\n\nThe phone didn’t answer.");
    // A second failure keeps the two device lines only.
    overlay->showFailed(QStringLiteral("Couldn’t connect"), QStringLiteral("Again."), steps);
    EXPECT_EQ(str(overlay->detailLabel()->text()), "Léa’s iPhone\niPhone15,2  ·  iOS 17.4\n\nAgain.");

    int retries = 0, backs = 0;
    overlay->onRetry = [&] { ++retries; };
    overlay->onBack = [&] { ++backs; };
    overlay->retryButton()->click();
    overlay->backButton()->click();
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(backs, 1);

    // A retry reuses the overlay, so show() must remove the failure's buttons and restart the
    // spinner and the pulse.
    overlay->show(device, QStringLiteral("Opening tunnel…"));
    EXPECT_FALSE(overlay->retryButton()->isVisible());
    EXPECT_FALSE(overlay->actions()->isVisible());
    EXPECT_TRUE(overlay->spinner()->isAnimating());
    EXPECT_TRUE(overlay->isPulsing());

    bool faded = false;
    // Connected before the fade begins, so that the signal cannot be missed.
    QObject::connect(overlay, &ConnectingOverlay::fadedOut, [&] { faded = true; });
    overlay->hideAnimated();
    // The pulse stops at once, while the overlay itself is hidden only by the end of the fade.
    EXPECT_FALSE(overlay->isPulsing());
    EXPECT_TRUE(QTest::qWaitFor([&] { return faded; }, 2000));
    EXPECT_FALSE(overlay->isVisible());
}

// Builds a sidebar and records its three kinds of report: collapsing, tab selection and whether
// the agent's panel is presented.
class AutomationSidebarTest : public ::testing::Test {
protected:
    AutomationSidebar& build(bool withAgent) {
        AutomationSidebar::TabViews views;
        views.workflow = new QLabel(QStringLiteral("workflows"));
        if (withAgent) views.aiRuns = new QLabel(QStringLiteral("agent"));
        sidebar = std::make_unique<AutomationSidebar>(views);
        // The callbacks are attached after construction, so the vectors hold only what later calls
        // report.
        sidebar->onCollapsedChanged = [this](bool collapsed) { collapses.push_back(collapsed); };
        sidebar->onTabSelected = [this](AutomationSidebarTab tab) { tabs.push_back(tab); };
        sidebar->onAgentPresentationChanged = [this](bool active) { presentation.push_back(active); };
        return *sidebar;
    }

    std::unique_ptr<AutomationSidebar> sidebar;
    std::vector<bool> collapses;
    std::vector<AutomationSidebarTab> tabs;
    std::vector<bool> presentation;
};

TEST_F(AutomationSidebarTest, OffersOnlyTheToolsItWasGiven) {
    auto& bar = build(false);
    EXPECT_EQ(bar.selectedTab(), AutomationSidebarTab::workflow);
    EXPECT_EQ(str(bar.titleLabel()->text()), "Device Hub · Workflows");
    EXPECT_FALSE(bar.offers(AutomationSidebarTab::aiRuns));
    // Collapsed first, so that a show() that wrongly expanded the sidebar would be noticed.
    bar.setCollapsed(true);
    bar.show(AutomationSidebarTab::aiRuns);
    EXPECT_TRUE(bar.isCollapsed());
    EXPECT_EQ(bar.selectedTab(), AutomationSidebarTab::workflow);
    // Without an agent panel there is no presentation to report, not even for the collapse above.
    EXPECT_TRUE(presentation.empty());
}

TEST_F(AutomationSidebarTest, ShowExpandsAndReportsOnlyTheCollapse) {
    auto& bar = build(true);
    // The sidebar is already expanded, and setting the state it has is not reported.
    bar.setCollapsed(false);
    EXPECT_TRUE(collapses.empty());
    bar.setCollapsed(true);
    EXPECT_EQ(str(bar.collapseButton()->toolTip()), "Expand studio sidebar");
    EXPECT_EQ(str(Symbols::nameOf(*bar.collapseButton())), "chevron.left");
    bar.show(AutomationSidebarTab::aiRuns);
    EXPECT_FALSE(bar.isCollapsed());
    // The true comes from setCollapsed(true), the false from show(), which had to expand the
    // sidebar. The tab change made by show() is not reported through onTabSelected.
    EXPECT_EQ(collapses, (std::vector<bool>{true, false}));
    EXPECT_TRUE(tabs.empty());
    EXPECT_EQ(str(bar.titleLabel()->text()), "Device Hub · AI Agent");
    EXPECT_EQ(str(Symbols::nameOf(*bar.collapseButton())), "chevron.right");

    // The agent's panel is on screen only while expanded on its tab.
    presentation.clear();
    bar.setCollapsed(true);
    bar.setCollapsed(false);
    bar.show(AutomationSidebarTab::workflow);
    bar.setCollapsed(true);
    // In order: collapsing gives false, expanding on the agent's tab true, switching to the
    // workflow tab false, collapsing there false again. The last report repeats the value, so a
    // receiver must accept the same state twice.
    EXPECT_EQ(presentation, (std::vector<bool>{false, true, false, false}));
}

TEST_F(AutomationSidebarTest, TheHiddenTabControlShowsAndReportsItsTab) {
    AutomationSidebar::TabViews views;
    views.workflow = new QLabel(QStringLiteral("workflows"));
    views.aiRuns = new QLabel(QStringLiteral("agent"));
    views.telemetry = new QLabel(QStringLiteral("telemetry"));
    views.apiStudio = new QLabel(QStringLiteral("api"));
    // Built here and not by build(), which fills two tabs at most; the reports still go into the
    // fixture's record.
    AutomationSidebar bar(views);
    bar.onTabSelected = [this](AutomationSidebarTab tab) { tabs.push_back(tab); };
    bar.resize(336, 600);
    bar.show();
    settle();
    SegmentedControl* control = bar.tabControl();
    EXPECT_FALSE(control->isVisible());
    ASSERT_EQ(control->count(), 4);
    const std::vector<std::string> labels{"Workflow", "AI Runs", "Stats", "API"};
    for (int index = 0; index < 4; ++index)
        EXPECT_EQ(str(Mnemonics::shown(control->segmentButton(index)->text())), labels[static_cast<std::size_t>(index)]);

    struct Case {
        int index;
        AutomationSidebarTab shown;
        const char* title;
        QWidget* view;
    };
    // Indexes 7 and -1 match no segment and fall back to the workflow tab. Each follows a case
    // that shows another tab, so the fallback is a real change and not just the old state.
    for (const Case& c : {Case{3, AutomationSidebarTab::apiStudio, "Device Hub · API Studio", views.apiStudio},
                          Case{2, AutomationSidebarTab::telemetry, "Device Hub · Telemetry", views.telemetry},
                          Case{7, AutomationSidebarTab::workflow, "Device Hub · Workflows", views.workflow},
                          Case{1, AutomationSidebarTab::aiRuns, "Device Hub · AI Agent", views.aiRuns},
                          Case{-1, AutomationSidebarTab::workflow, "Device Hub · Workflows", views.workflow}}) {
        SCOPED_TRACE(c.index);
        // Emptied in each round, so that the comparison below sees this case's report alone.
        tabs.clear();
        bar.tabChanged(c.index);
        EXPECT_EQ(bar.selectedTab(), c.shown);
        EXPECT_EQ(tabs, std::vector<AutomationSidebarTab>{c.shown});
        EXPECT_EQ(str(bar.titleLabel()->text()), c.title);
        // The enum's values double as segment indexes. After the fallback, the control has to mark
        // the workflow segment and not keep the invalid index.
        EXPECT_EQ(control->selectedSegment(), static_cast<int>(c.shown));
        EXPECT_TRUE(c.view->isVisible());
    }
}

// The header's one mode for both: a switch shown above either leads to the other.
TEST_F(AutomationSidebarTest, TelemetryAndAPIReachEachOtherByAVisibleSwitch) {
    AutomationSidebar::TabViews views;
    views.workflow = new QLabel(QStringLiteral("workflows"));
    views.telemetry = new QLabel(QStringLiteral("telemetry"));
    views.apiStudio = new QLabel(QStringLiteral("api"));
    AutomationSidebar bar(views);
    bar.onTabSelected = [this](AutomationSidebarTab tab) { tabs.push_back(tab); };
    bar.resize(336, 600);
    bar.show();
    settle();
    SegmentedControl* monitor = bar.monitorSwitch();
    EXPECT_FALSE(monitor->isVisible()) << "not on the workflow tab";

    // A tab shown by code is not reported, which is why the record checked further down holds the
    // two clicks only.
    bar.show(AutomationSidebarTab::telemetry);
    settle();
    ASSERT_TRUE(monitor->isVisible());
    EXPECT_EQ(str(Mnemonics::shown(monitor->segmentButton(1)->text())), "API");
    // This switch counts for itself: 0 is telemetry and 1 the API, while the hidden tab control
    // has them at 2 and 3.
    monitor->segmentButton(1)->click();
    EXPECT_EQ(bar.selectedTab(), AutomationSidebarTab::apiStudio);
    EXPECT_TRUE(views.apiStudio->isVisible());
    EXPECT_EQ(monitor->selectedSegment(), 1);
    monitor->segmentButton(0)->click();
    EXPECT_EQ(bar.selectedTab(), AutomationSidebarTab::telemetry);
    EXPECT_EQ(tabs, (std::vector<AutomationSidebarTab>{AutomationSidebarTab::apiStudio, AutomationSidebarTab::telemetry}));

    // The switch needs both an expanded sidebar and one of its two tabs; collapsing hides it
    // although telemetry stays selected.
    bar.setCollapsed(true);
    EXPECT_FALSE(monitor->isVisible());
    bar.setCollapsed(false);
    settle();
    EXPECT_TRUE(monitor->isVisible());
    bar.show(AutomationSidebarTab::workflow);
    EXPECT_FALSE(monitor->isVisible());
}

TEST_F(AutomationSidebarTest, WithoutTheAPITabThereIsNoSwitch) {
    AutomationSidebar::TabViews views;
    views.telemetry = new QLabel(QStringLiteral("telemetry"));
    AutomationSidebar bar(views);
    // Without an argument, show() puts the widget on screen; the overload that takes a tab selects
    // that tab.
    bar.show();
    bar.show(AutomationSidebarTab::telemetry);
    settle();
    EXPECT_FALSE(bar.monitorSwitch()->isVisible());
}

TEST_F(AutomationSidebarTest, ATabThatIsNotOfferedIsNeitherShownNorReported) {
    auto& bar = build(false);
    // Index 1 is a valid segment whose view was not given. Unlike an index out of range, it does
    // not fall back with a report: the call has no effect.
    bar.tabChanged(1);
    EXPECT_EQ(bar.selectedTab(), AutomationSidebarTab::workflow);
    EXPECT_TRUE(tabs.empty());
}

// A card whose content repaints (the picture beside it, a changing figure) casts the same shadow
// without blurring it again; a new size blurs it once more.
TEST(RoundedShadowEffectTest, TheShadowIsBlurredOncePerSizeAndFallsBelowTheCard) {
    QWidget host;
    host.resize(300, 300);
    QPalette palette;
    // A white, filled background makes 255 the value of a pixel that no shadow reaches.
    palette.setColor(QPalette::Window, Qt::white);
    host.setPalette(palette);
    host.setAutoFillBackground(true);
    auto* card = new QLabel(QStringLiteral("0"), &host);
    card->setGeometry(100, 100, 100, 60);
    auto* effect = new RoundedShadowEffect({12, 18, QPointF(0, 4), Qt::black}, card);
    card->setGraphicsEffect(effect);
    host.show();
    // The first grab paints the card and with it creates the shadow image read next.
    QImage first = host.grab().toImage();
    // QImage gives changed or newly made contents another cache key, so an equal key after a
    // repaint means that the same blurred image was used.
    const qint64 blurred = effect->shadowImage().cacheKey();
    ASSERT_FALSE(effect->shadowImage().isNull());
    for (int figure = 1; figure <= 3; ++figure) {
        card->setText(QString::number(figure));
        host.grab();
        EXPECT_EQ(effect->shadowImage().cacheKey(), blurred);
    }
    // Dark just below the card, fading out, and nothing far from it.
    const auto grey = [&](int x, int y) { return qGray(first.pixel(x, y)); };
    // The card covers rows 100 to 159. Row 163 is just below it and row 175 near the end of the
    // blur; row 200 lies beyond the blur of 18 plus the offset of 4, which ends at about 181.
    EXPECT_LT(grey(150, 163), 200);
    EXPECT_GT(grey(150, 175), grey(150, 163));
    EXPECT_EQ(grey(150, 200), 255);
    EXPECT_EQ(grey(20, 20), 255);

    card->resize(120, 60);
    host.grab();
    EXPECT_NE(effect->shadowImage().cacheKey(), blurred);
    // The shadow image reaches 18 beyond the card on each side, so a card of 120 by 60 needs 156
    // by 96.
    EXPECT_EQ(effect->shadowImage().size(), QSize(120 + 36, 60 + 36));
}

TEST(WorkflowSidebarViewTest, TheBarKeepsItsHeightAndTheStripTakesTheRest) {
    auto* pathBar = new QLabel(QStringLiteral("path bar"));
    auto* timeline = new QLabel(QStringLiteral("timeline"));
    WorkflowSidebarView view(pathBar, timeline);
    // The same view shrinks from 600 to 390, so the second round also checks that the bar does not
    // give up height when there is less room.
    for (const int height : {600, 390}) {
        SCOPED_TRACE(height);
        view.resize(318, height);
        view.show();
        settle();
        EXPECT_EQ(pathBar->geometry().width(), 318);
        EXPECT_EQ(pathBar->height(), 96);
        EXPECT_EQ(timeline->width(), 318);
        EXPECT_GE(timeline->height(), 90);
        // QRect::bottom() is the last row inside the bar, so adding 1 gives the first row below
        // it, and 9 is the gap. With the bar at the top, the strip starts at 96 + 9 = 105.
        EXPECT_EQ(timeline->y(), pathBar->geometry().bottom() + 1 + 9);
        if (height == 600) {
            EXPECT_EQ(timeline->geometry().bottom(), 599);
        }
    }
}

}  // namespace
}  // namespace tessaray
