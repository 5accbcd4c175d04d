// Window fitting on a real window. The offscreen platform has no window manager, so the window
// gets exactly the geometry asked for.
#include "AppDelegateFixture.h"

#include "FontSets.h"

#include "TessarayApp/Chrome/ControlCenterDock.h"
#include "TessarayApp/Chrome/DeviceHubHeaderBar.h"

#include <QLabel>
#include <QMenuBar>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;

// Counts the window's resizes.
class ResizeCounter final : public QObject {
public:
    explicit ResizeCounter(QWidget* window) { window->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) ++count;
        return false;
    }
};

class WindowFittingWindowTest : public AppDelegateTest {
protected:
    void launchAt(QPoint topLeft, AppArgs args = {}) {
        launch(std::move(args));
        app->window()->move(topLeft);
        run();
        origin = app->window()->geometry().topLeft();
    }
    int menuHeight() const { return app->window()->height() - app->contentView()->height(); }

    QPoint origin;
    // The side pads and the open sidebar beside the stage.
    static constexpr int sideChrome = 16 + AutomationSidebar::expandedWidth;
};

TEST_F(WindowFittingWindowTest, ARotationRefitsAndKeepsTheTopLeftCorner) {
    launchAt({100, 80});
    // A phone close to the command line's shape changes nothing.
    app->noteVideoSize(1179, 2556);
    run();
    EXPECT_EQ(contentSize(), QSize(340 + sideChrome, 840));
    EXPECT_EQ(app->deviceBadge()->text().toStdString(), "Tessaray");
    EXPECT_EQ(app->mirrorView()->videoSize(), (Size{1179, 2556}));

    app->noteVideoSize(2556, 1179);
    run();
    // A stage of max(720, 640) by 720 ÷ 2.1679.
    EXPECT_EQ(contentSize(), QSize(720 + sideChrome, 332 + 120));
    EXPECT_EQ(app->window()->geometry().topLeft(), origin);
    EXPECT_EQ(app->deviceBadge()->symbolName().toStdString(), "iphone.landscape");
    EXPECT_EQ(app->deviceBadge()->text().toStdString(), "Tessaray · landscape");
    EXPECT_EQ(app->deviceBadge()->toolTip().toStdString(), "Appareil connecté · orientation landscape");
    EXPECT_EQ(app->mirrorView()->touchMode(), TouchMap::Mode::landscapeRight);
    EXPECT_NEAR(app->stage()->aspect, 2556.0 / 1179, 1e-9);
    // The minimum follows the new aspect: a stage of 160 × 2.1679 by 160.
    EXPECT_EQ(app->window()->minimumSize(), QSize(347 + sideChrome, 280 + menuHeight()));
}

// The simulated phone's pill takes two lines at the width a portrait picture gives the window and
// one at a landscape one. After the phone turns to landscape and back, the stage and the sidebar
// start below the header, nothing covers the pill, the bezel shows whole, and the window is back
// where it was and as large, its stage as tall as before the turn. Under each font set the test
// loads.
TEST_F(WindowFittingWindowTest, AfterLandscapeAndBackTheStageAndTheSidebarStartBelowTheHeader) {
    for (const FontSet& fonts : fontSets()) {
        SCOPED_TRACE(fonts.name);
        const FontSetInForce inForce(fonts);
        ASSERT_EQ(inForce.missing(), "");
        launchAt({40, 30});
        DeviceHubHeaderBar& header = *app->headerBar();
        header.deviceNameLabel()->setText(QStringLiteral("Tessaray Simulator"));
        header.linkBadgeLabel()->setText(QStringLiteral("Network · Live · still"));
        header.latencyChipLabel()->setText(QStringLiteral("120ms"));
        run();
        const QRect window = app->window()->geometry();
        const int stageHeight = app->stage()->height();
        int landscapeHeader = 0;
        for (const QSize picture : {QSize(1179, 2556), QSize(2556, 1179), QSize(1179, 2556)}) {
            app->noteVideoSize(picture.width(), picture.height());
            run();
            if (picture.width() > picture.height()) landscapeHeader = header.height();
        }
        EXPECT_GT(header.height(), landscapeHeader) << "two lines beside a portrait picture, one beside a landscape one";
        const QWidget& content = *app->contentView();
        const auto placed = [&](const QWidget& view) { return QRect(view.mapTo(&content, QPoint(0, 0)), view.size()); };
        const QRect stage = placed(*app->stage());
        const QRect sidebar = placed(*app->automationSidebar());
        const QRect pill = placed(*header.devicePillView());
        EXPECT_EQ(stage.top(), header.geometry().bottom() + 1 + 6);
        EXPECT_EQ(sidebar.top(), header.geometry().bottom() + 1);
        EXPECT_TRUE(header.geometry().contains(pill));
        EXPECT_FALSE(pill.intersects(stage));
        EXPECT_FALSE(pill.intersects(sidebar));
        EXPECT_TRUE(stage.contains(placed(*app->stage()->bezel)));
        EXPECT_LE(stage.bottom(), placed(*app->dock()).top() - 8);
        EXPECT_EQ(stage.height(), stageHeight);
        EXPECT_EQ(app->window()->geometry(), window);
        app->applicationWillTerminate();
        app.reset();
        run();
    }
}

// A window the user moved and sized comes back to that place and size when the phone turns back,
// but a picture of another shape, or a sidebar opened or closed meanwhile, is fitted anew.
TEST_F(WindowFittingWindowTest, TurnedBackTheWindowReturnsToWhereTheUserLeftIt) {
    struct Case {
        const char* name;
        QSize back;
        bool toggleSidebar;
        bool returns;
    };
    for (const Case c : {Case{"the same phone", QSize(1179, 2556), false, true},
                         Case{"another shape", QSize(1536, 2048), false, false},
                         Case{"the sidebar closed meanwhile", QSize(1179, 2556), true, false}}) {
        SCOPED_TRACE(c.name);
        launchAt({40, 30});
        app->noteVideoSize(1179, 2556);
        run();
        app->window()->setGeometry(QRect(QPoint(150, 90), QSize(460 + sideChrome, 1000 + menuHeight())));
        run();
        advance(AppDelegate::resizeSettle);
        const QRect placed = app->window()->geometry();
        ASSERT_EQ(placed.topLeft(), QPoint(150, 90));
        app->noteVideoSize(2556, 1179);
        run();
        ASSERT_NE(app->window()->geometry().size(), placed.size());
        if (c.toggleSidebar) app->automationSidebar()->toggleCollapsed();
        run();
        app->noteVideoSize(c.back.width(), c.back.height());
        run();
        advance(AppDelegate::resizeSettle);
        if (c.returns)
            EXPECT_EQ(app->window()->geometry(), placed);
        else
            EXPECT_NE(app->window()->geometry().size(), placed.size());
        app->applicationWillTerminate();
        app.reset();
        run();
    }
}

TEST_F(WindowFittingWindowTest, TwoSizeChangesQueueOneRefit) {
    launchAt({40, 30});
    ResizeCounter resizes(app->window());
    app->noteVideoSize(2556, 1179);
    app->noteVideoSize(1920, 1080);
    run();
    EXPECT_EQ(resizes.count, 1);
    EXPECT_EQ(contentSize(), QSize(720 + sideChrome, 405 + 120));
    EXPECT_EQ(app->window()->geometry().topLeft(), origin);
}

TEST_F(WindowFittingWindowTest, NoRefitDuringATouch) {
    launchAt({40, 30});
    QTest::mousePress(app->mirrorView(), Qt::LeftButton, {}, QPoint(50, 50));
    ASSERT_TRUE(app->mirrorView()->hasActiveTouch());
    app->noteVideoSize(2556, 1179);
    run();
    EXPECT_EQ(contentSize(), QSize(340 + sideChrome, 840));
    // The badge and the stage follow the picture at once; only the window waits.
    EXPECT_EQ(app->deviceBadge()->symbolName().toStdString(), "iphone.landscape");

    QTest::mouseRelease(app->mirrorView(), Qt::LeftButton, {}, QPoint(50, 50));
    app->noteVideoSize(1920, 1080);
    run();
    EXPECT_EQ(contentSize(), QSize(720 + sideChrome, 405 + 120));
}

TEST_F(WindowFittingWindowTest, NoRefitInFullScreenAndOneWhenItEnds) {
    launchAt({40, 30});
    app->window()->showFullScreen();
    run();
    ASSERT_TRUE(app->window()->isFullScreen());
    const QSize full = app->window()->size();
    app->noteVideoSize(2556, 1179);
    run();
    EXPECT_EQ(app->window()->size(), full);
    // No correction to the aspect either.
    advance(1s);
    EXPECT_EQ(app->window()->size(), full);

    app->window()->showNormal();
    run();
    EXPECT_EQ(contentSize(), QSize(720 + sideChrome, 332 + 120));
}

TEST_F(WindowFittingWindowTest, TheDockGoesCompactBelowA422PointStage) {
    struct Case {
        double width, height;
        bool compact;
    };
    for (const Case& c : {Case{340, 720, true}, Case{421, 900, true}, Case{500, 900, false}}) {
        SCOPED_TRACE(c.width);
        AppArgs args;
        args.width = c.width;
        args.height = c.height;
        launchAt({0, 0}, args);
        EXPECT_EQ(app->dock()->isCompact(), c.compact);
        app->applicationWillTerminate();
        app.reset();
        run();
    }
}

TEST_F(WindowFittingWindowTest, AUsersResizeKeepsTheAspectOnceTheEdgeRests) {
    launchAt({40, 30});
    const int menu = menuHeight();
    // The right edge: the height follows.
    app->window()->resize(440 + sideChrome, 840 + menu);
    run();
    advance(149ms);
    EXPECT_EQ(contentSize(), QSize(440 + sideChrome, 840));
    advance(2ms);
    EXPECT_EQ(contentSize(), QSize(440 + sideChrome, static_cast<int>(std::lround(440 * 720.0 / 340)) + 120));
    EXPECT_EQ(app->window()->geometry().topLeft(), origin);

    // The bottom edge: the width follows.
    const QSize before = contentSize();
    app->window()->resize(before.width(), 700 + menu);
    run();
    advance(AppDelegate::resizeSettle);
    EXPECT_EQ(contentSize(), QSize(static_cast<int>(std::lround(580 * 340.0 / 720)) + sideChrome, 700));
    // Wide enough again for the regular dock? 274 points of stage are not.
    EXPECT_TRUE(app->dock()->isCompact());
}

// At the narrowest window the user can drag to, the dock's tiles all show, none over another, and
// every view of the sidebar is a menu item away (the header has no room left for its modes).
TEST_F(WindowFittingWindowTest, AtTheNarrowestWindowTheDockFitsAndEveryViewIsInTheMenus) {
    neighbours.workflows = std::make_shared<FakeWorkflowServices>(log);
    neighbours.agent = std::make_shared<PanelOnlyAgent>();
    neighbours.localAPI = std::make_shared<FakeLocalAPI>(log);
    launchAt({40, 30});
    app->window()->resize(1, 1);
    run();
    advance(AppDelegate::resizeSettle);
    ASSERT_EQ(app->window()->size(), app->window()->minimumSize());

    const QRect window = app->window()->rect();
    std::vector<QRect> tiles;
    for (const auto& tile : ControlCenterDock::tiles()) {
        SCOPED_TRACE(tile.identifier);
        const QWidget* button = app->dock()->button(tile.identifier);
        ASSERT_TRUE(button->isVisibleTo(app->window()));
        const QRect placed(button->mapTo(app->window(), QPoint(0, 0)), button->size());
        EXPECT_TRUE(QRect(app->dock()->mapTo(app->window(), QPoint(0, 0)), app->dock()->size()).contains(placed));
        EXPECT_TRUE(window.contains(placed));
        for (const QRect& other : tiles) EXPECT_FALSE(placed.intersects(other));
        tiles.push_back(placed);
    }

    struct View {
        const char* item;
        AutomationSidebarTab tab;
    };
    for (const View& view : {View{"Workflows", AutomationSidebarTab::workflow}, View{"AI Runs", AutomationSidebarTab::aiRuns},
                             View{"Telemetry", AutomationSidebarTab::telemetry},
                             View{"API Studio", AutomationSidebarTab::apiStudio}}) {
        SCOPED_TRACE(view.item);
        app->automationSidebar()->setCollapsed(true);
        QAction* item = app->menuAction(QString::fromUtf8(view.item));
        ASSERT_TRUE(item);
        ASSERT_TRUE(item->isEnabled());
        item->trigger();
        run();
        EXPECT_FALSE(app->automationSidebar()->isCollapsed());
        EXPECT_EQ(app->automationSidebar()->selectedTab(), view.tab);
    }
}

// Widening the window must not push its dock off the screen: the height stops at the screen's and
// the width follows the picture's aspect. The window's frame counts against the screen too.
TEST_F(WindowFittingWindowTest, AResizeStopsAtTheScreensAvailableArea) {
    screenArea = QRect(0, 0, 1600, 1200);
    launchAt({40, 0});
    const int menu = menuHeight();
    app->window()->resize(784 + sideChrome, 900 + menu);
    run();
    advance(AppDelegate::resizeSettle);
    const int frameHeight = app->window()->frameGeometry().height() - app->window()->height();
    const int stageHeight = 1200 - frameHeight - menu - 120;
    EXPECT_EQ(contentSize(), QSize(static_cast<int>(std::lround(stageHeight * 340.0 / 720)) + sideChrome, stageHeight + 120));
    EXPECT_TRUE(screenArea.contains(app->window()->frameGeometry()));
}

// A window low on the screen whose edge is dragged past the screen's: it stops at the screen's
// size and moves up, so its dock stays on the screen, whichever edge led.
TEST_F(WindowFittingWindowTest, AResizePastTheScreenKeepsTheDockOnIt) {
    screenArea = QRect(0, 0, 1600, 1200);
    struct Case {
        const char* edge;
        QSize proposedContent;
    };
    for (const Case& c : {Case{"right", QSize(700 + sideChrome, 840)}, Case{"bottom", QSize(340 + sideChrome, 1500)}}) {
        SCOPED_TRACE(c.edge);
        launchAt({40, 500});
        const int menu = menuHeight();
        app->window()->resize(c.proposedContent + QSize(0, menu));
        run();
        advance(AppDelegate::resizeSettle);
        const QRect frame = app->window()->frameGeometry();
        EXPECT_TRUE(screenArea.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                                << frame.height();
        EXPECT_EQ(frame.left(), 40);
        const QRect dock = QRect(app->dock()->mapTo(app->window(), QPoint(0, 0)), app->dock()->size())
                               .translated(app->window()->geometry().topLeft());
        EXPECT_TRUE(screenArea.contains(dock));
        app->applicationWillTerminate();
        app.reset();
        run();
    }
}

TEST_F(WindowFittingWindowTest, AFitStaysInsideTheScreensAvailableArea) {
    screenArea = QRect(0, 0, 700 + AutomationSidebar::expandedWidth, 600);
    launchAt({100, 80});
    app->noteVideoSize(2556, 1179);
    run();
    const QRect frame = app->window()->frameGeometry();
    EXPECT_TRUE(screenArea.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    const int frameWidth = frame.width() - app->window()->width();
    EXPECT_EQ(contentSize().width(), screenArea.width() - frameWidth);
    EXPECT_NEAR(contentSize().height(), (screenArea.width() - frameWidth - sideChrome) * 1179.0 / 2556 + 120, 1);
}

}  // namespace
}  // namespace tessaray::testing
