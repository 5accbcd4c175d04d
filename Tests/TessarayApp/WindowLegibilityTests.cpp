// What a user sees of the window's texts, read from rendered pixels: titles readable against their
// bars, cards that hide what lies behind them, and labels shown as written.
#include "AppDelegateFixture.h"
#include "CutTexts.h"
#include "FontSets.h"
#include "RenderedContrast.h"

#include "TessarayApp/Chrome/ConnectingOverlay.h"
#include "TessarayApp/Chrome/DeviceHubHeaderBar.h"
#include "TessarayApp/Chrome/DeviceTelemetryPanel.h"
#include "TessarayApp/Chrome/TelemetryMetricCard.h"
#include "TessarayApp/Onboarding/DevicePickerView.h"
#include "TessarayApp/Onboarding/SetupChecklistView.h"
#include "TessarayApp/Panels/PerformancePanel.h"
#include "TessarayApp/Panels/PrivacyPanel.h"
#include "TessarayApp/Panels/SettingsPanel.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QPushButton>
#include <QListWidget>
#include <QMenuBar>
#include <QRegularExpression>

#include <functional>

namespace tessaray::testing {
namespace {

void settleEvents() {
    for (int round = 0; round < 5; ++round) QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(AppDelegateTest, MenuBarTitlesAreReadableOnTheBar) {
    launch();
    QMenuBar* bar = app->window()->menuBar();
    settle();
    const QImage pixels = bar->grab().toImage();
    ASSERT_FALSE(bar->actions().isEmpty());
    for (QAction* menu : bar->actions()) {
        SCOPED_TRACE(menu->text().toStdString());
        const RenderedInk shown = inkOn(pixels, bar->actionGeometry(menu));
        EXPECT_GE(shown.contrast, 4.5) << std::hex << "ink " << shown.ink << " on " << shown.background;
    }
}

// Every button and menu item shows its title as written: a "&" in it is not taken as the mark of
// a mnemonic (it would vanish and underline the next letter).
TEST_F(AppDelegateTest, NoButtonOrMenuItemLosesAnAmpersand) {
    launch();
    app->showSettings();
    app->showPerformance();
    app->showPrivacy();
    run();
    std::vector<std::pair<QString, QString>> titles;
    for (QAbstractButton* button : app->window()->findChildren<QAbstractButton*>())
        titles.emplace_back(button->metaObject()->className(), button->text());
    for (QAction* action : app->window()->findChildren<QAction*>()) titles.emplace_back("QAction", action->text());
    ASSERT_GT(titles.size(), 20u);
    bool sawAmpersand = false;
    for (const auto& [kind, title] : titles) {
        sawAmpersand = sawAmpersand || title.contains(QLatin1Char('&'));
        EXPECT_TRUE(QKeySequence::mnemonic(title).isEmpty()) << kind.toStdString() << " " << title.toStdString();
    }
    EXPECT_TRUE(sawAmpersand) << "the window has titles with \"&\" (\"Privacy & Security…\", \"Monitor & API\")";
}

std::string joined(const std::vector<std::string>& lines) {
    std::string result;
    for (const auto& line : lines) result += "\n  " + line;
    return result;
}

// At the size the window opens at, every tab of the sidebar and every card shows its texts whole,
// with the longest figures they show: a phone of four-digit sides on the network, a five-digit
// API port; and the header's pill shows the simulated phone's name and a still picture's link,
// with the sidebar open and closed. Under each font set the test loads, so that the layout is
// judged and not the machine's fonts.
TEST_F(AppDelegateTest, AtTheDefaultSizeNoTextIsCut) {
    environment_.set("TESSARAY_API_PORT", "65000");
    for (const FontSet& fonts : fontSets()) {
        SCOPED_TRACE(fonts.name);
        const FontSetInForce inForce(fonts);
        ASSERT_EQ(inForce.missing(), "");
        auto api = std::make_shared<FakeLocalAPI>(log);
        neighbours.localAPI = api;
        launch();
        api->reportReady();
        app->noteVideoSize(1179, 2556);
        run();
        advance(DeviceTelemetryPanel::pollInterval);
        EXPECT_EQ(contentSize().width(), 692);
        const QWidget& window = *app->window();
        for (const auto tab : {AutomationSidebarTab::telemetry, AutomationSidebarTab::apiStudio}) {
            SCOPED_TRACE(app->automationSidebar()->title(tab).toStdString());
            app->automationSidebar()->show(tab);
            run();
            EXPECT_EQ(cutTexts(window), std::vector<std::string>{}) << joined(cutTexts(window));
        }
        DeviceHubHeaderBar& header = *app->headerBar();
        for (const bool collapsed : {false, true}) {
            SCOPED_TRACE(collapsed ? "sidebar collapsed" : "sidebar open");
            app->automationSidebar()->setCollapsed(collapsed);
            header.deviceNameLabel()->setText(QStringLiteral("Tessaray Simulator"));
            header.linkBadgeLabel()->setText(QStringLiteral("Network · Live · still"));
            header.latencyChipLabel()->setText(QStringLiteral("120ms"));
            run();
            EXPECT_EQ(cutTexts(header), std::vector<std::string>{}) << joined(cutTexts(header));
            EXPECT_LE(header.devicePillView()->geometry().right(), header.quickActionStack()->geometry().left() - 12);
        }
        app->automationSidebar()->setCollapsed(false);
        run();
        struct Card {
            const char* name;
            std::function<void()> open;
            std::function<QWidget*()> shown;
        };
        const std::vector<Card> cards{
            {"settings", [&] { app->showSettings(); }, [&] { return app->settingsPanel(); }},
            {"performance", [&] { app->showPerformance(); }, [&] { return app->performancePanel(); }},
            {"privacy", [&] { app->showPrivacy(); }, [&] { return app->privacyPanel(); }},
            {"setup checklist", [&] { app->showSetupChecklist(); }, [&] { return app->window()->findChild<SetupChecklistView*>(); }},
            {"device picker (no phone)",
             [&] {
                 devices->devices.clear();
                 app->showDevicePicker();
             },
             [&] { return app->picker(); }},
            {"connecting", [&] { app->showConnecting(phone); }, [&] { return app->connecting(); }},
        };
        for (const Card& card : cards) {
            SCOPED_TRACE(card.name);
            card.open();
            // Past the first refresh and the device list's answer.
            advance(PerformancePanel::refreshInterval);
            QWidget* shown = card.shown();
            ASSERT_TRUE(shown);
            EXPECT_EQ(cutTexts(*shown), std::vector<std::string>{}) << joined(cutTexts(*shown));
            delete shown;
            run();
        }
        // What the picker leaves behind: the status line of a window waiting for a phone.
        EXPECT_EQ(cutTexts(window), std::vector<std::string>{}) << joined(cutTexts(window));
        app->applicationWillTerminate();
        app.reset();
        run();
        devices->devices = {phone};
    }
}

// The status line under the picture reads as text must, 4.5:1 on its chip, also behind the
// onboarding's cards, and so do the header's blue latency figure and the badges, under each font
// set the test loads.
TEST_F(AppDelegateTest, TheStatusLineAndTheBadgesReadOnTheirChips) {
    for (const FontSet& fonts : fontSets()) {
        SCOPED_TRACE(fonts.name);
        const FontSetInForce inForce(fonts);
        ASSERT_EQ(inForce.missing(), "");
        launch();
        // Nothing over the picture: the line as the window shows it once the picker has gone.
        for (QWidget* overlay : std::initializer_list<QWidget*>{app->picker(), app->window()->findChild<SetupChecklistView*>()})
            delete overlay;
        app->applyConnectionState(ConnectionState::pickingDevice());
        run();
        ASSERT_EQ(statusText(), "Select an iPhone");
        const auto readable = [&](const std::vector<std::pair<const char*, const QWidget*>>& texts) {
            const QImage pixels = app->window()->grab().toImage();
            for (const auto& [name, view] : texts) {
                SCOPED_TRACE(name);
                ASSERT_TRUE(view->isVisibleTo(app->window()));
                const RenderedInk shown = inkOn(pixels, QRect(view->mapTo(app->window(), QPoint(0, 0)), view->size()));
                EXPECT_GE(shown.contrast, 4.5) << std::hex << "ink " << shown.ink << " on " << shown.background;
            }
        };
        readable({{"status line", app->status()->label()},
                  {"device badge", app->deviceBadge()},
                  {"link badge", app->linkBadge()},
                  {"latency", app->headerBar()->latencyChipLabel()}});
        // The onboarding's cards dim the window behind them, and leave the line that says what
        // the window waits for readable beside them.
        for (const auto& [name, open] : std::vector<std::pair<const char*, std::function<OverlayCard*()>>>{
                 {"setup checklist",
                  [&]() -> OverlayCard* {
                      app->showSetupChecklist();
                      return app->window()->findChild<SetupChecklistView*>();
                  }},
                 {"device picker",
                  [&]() -> OverlayCard* {
                      app->showDevicePicker();
                      return app->picker();
                  }}}) {
            SCOPED_TRACE(name);
            OverlayCard* card = open();
            advance(PerformancePanel::refreshInterval);
            ASSERT_TRUE(card);
            const QRect line(app->status()->label()->mapTo(app->window(), QPoint(0, 0)), app->status()->label()->size());
            ASSERT_FALSE(QRect(card->card()->mapTo(app->window(), QPoint(0, 0)), card->card()->size()).intersects(line));
            readable({{"status line", app->status()->label()}});
            delete card;
            run();
        }
        app->applicationWillTerminate();
        app.reset();
        run();
    }
}

// White on the selection's blue reads as text must, 4.5:1, measured from pixels: the picker's
// Connect, the sidebar's selected tab and the selected row of a pop-up list, under each font set
// the test loads.
TEST_F(AppDelegateTest, WhiteOnBlueReadsOnTheSelectedControls) {
    for (const FontSet& fonts : fontSets()) {
        SCOPED_TRACE(fonts.name);
        const FontSetInForce inForce(fonts);
        ASSERT_EQ(inForce.missing(), "");
        launch();
        const auto expectReadable = [](const char* name, const QImage& pixels, const QRect& area) {
            SCOPED_TRACE(name);
            ASSERT_FALSE(area.isEmpty());
            const RenderedInk shown = inkOn(pixels, area);
            EXPECT_GE(shown.contrast, 4.5) << std::hex << "ink " << shown.ink << " on " << shown.background;
        };
        const auto inWindow = [&](const QWidget& view) { return QRect(view.mapTo(app->window(), QPoint(0, 0)), view.size()); };

        // The picker opens on the one phone there is, Connect enabled, over nothing else.
        for (QWidget* overlay : std::initializer_list<QWidget*>{app->picker(), app->window()->findChild<SetupChecklistView*>()})
            delete overlay;
        app->showDevicePicker();
        advance(PerformancePanel::refreshInterval);
        ASSERT_TRUE(app->picker());
        const QPushButton& connect = *app->picker()->connectButton();
        ASSERT_TRUE(connect.isEnabled());
        expectReadable("Connect", app->window()->grab().toImage(), inWindow(connect));
        delete app->picker();
        run();

        app->automationSidebar()->show(AutomationSidebarTab::telemetry);
        run();
        const QWidget& stats =
            *app->automationSidebar()->tabControl()->segmentButton(static_cast<int>(AutomationSidebarTab::telemetry));
        ASSERT_EQ(app->automationSidebar()->tabControl()->selectedSegment(), static_cast<int>(AutomationSidebarTab::telemetry));
        expectReadable("selected Stats tab", app->window()->grab().toImage(), inWindow(stats));

        app->showSettings();
        run();
        QComboBox& popup = *app->settingsPanel()->kbPopup();
        popup.showPopup();
        settleEvents();
        QAbstractItemView& list = *popup.view();
        ASSERT_TRUE(list.isVisible());
        const QModelIndex selected = list.currentIndex();
        ASSERT_TRUE(selected.isValid());
        ASSERT_TRUE(list.selectionModel()->isSelected(selected));
        expectReadable("selected row of a pop-up list", list.viewport()->grab().toImage(), list.visualRect(selected));
        popup.hidePopup();

        app->applicationWillTerminate();
        app.reset();
        run();
    }
}

// The performance panel's values stay in their column beside the labels, a long one wrapping
// under itself, and no row runs into the next.
TEST(PerformancePanelLayoutTest, LongValuesWrapInTheirOwnColumn) {
    VirtualClock clock;
    ManualExecutor loop(clock);
    QWidget host;
    host.resize(692, 859);
    auto* panel = new PerformancePanel(&host, {&loop, nullptr, nullptr});
    DiagnosticsReport report;
    report.inputTransport = "Engine input socket (HID) with a long name for the column";
    report.deviceName = "Alexandra’s iPhone 15 Pro Max from the lab on the second floor";
    panel->metricsProvider = [&] { return report; };
    host.show();
    loop.advance(PerformancePanel::refreshInterval);
    settleEvents();
    ASSERT_TRUE(panel->grid()->isVisible());

    int labelsEnd = 0;
    for (const auto& row : panel->rows()) labelsEnd = std::max(labelsEnd, row.label->geometry().right());
    int previousBottom = -1;
    bool sawWrap = false;
    for (const auto& row : panel->rows()) {
        SCOPED_TRACE(row.label->text().toStdString());
        const QRect label = row.label->geometry();
        const QRect value = row.value->geometry();
        EXPECT_GT(value.left(), labelsEnd);
        EXPECT_EQ(value.top(), label.top());
        EXPECT_GT(label.top(), previousBottom);
        previousBottom = std::max(label.bottom(), value.bottom());
        sawWrap = sawWrap || row.value->visibleLines().size() > 1;
    }
    EXPECT_TRUE(sawWrap) << "the long values take more than one line";
    EXPECT_EQ(cutTexts(*panel), std::vector<std::string>{}) << joined(cutTexts(*panel));
}

// The cards over the window: what lies behind one never shows through its fill, whatever it is.
TEST(OverlayCardLookTest, WhatLiesBehindACardNeverShowsThroughIt) {
    VirtualClock clock;
    auto loop = std::make_shared<ManualExecutor>(clock);
    struct Case {
        const char* name;
        std::function<OverlayCard*(QWidget* host)> open;
    };
    const std::vector<Case> cases{
        {"settings", [](QWidget* host) { return new SettingsPanel(host); }},
        {"privacy", [](QWidget* host) { return new PrivacyPanel(host); }},
        {"performance", [&](QWidget* host) { return new PerformancePanel(host, {loop.get(), nullptr, nullptr}); }},
        {"setup checklist", [](QWidget* host) { return new SetupChecklistView(host); }},
        {"device picker",
         [&](QWidget* host) {
             return new DevicePickerView(host, {[] { return std::vector<DeviceInfo>{}; }, loop, loop});
         }},
        {"connecting", [](QWidget* host) { return new ConnectingOverlay(host); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget host;
        host.resize(692, 859);
        // What lies behind: all white, then all black.
        auto* behind = new QWidget(&host);
        behind->setAutoFillBackground(true);
        behind->setGeometry(host.rect());
        OverlayCard* card = c.open(&host);
        host.show();
        settleEvents();
        const auto renderedOver = [&](const QColor& colour) {
            QPalette palette;
            palette.setColor(QPalette::Window, colour);
            behind->setPalette(palette);
            return host.grab().toImage().convertToFormat(QImage::Format_RGB32);
        };
        const QImage overWhite = renderedOver(Qt::white);
        const QImage overBlack = renderedOver(Qt::black);
        // Inside the rounded corners.
        const QRect inside = card->card()->geometry().adjusted(20, 20, -20, -20);
        ASSERT_FALSE(inside.isEmpty());
        int worst = 0;
        for (int y = inside.top(); y <= inside.bottom(); ++y) {
            for (int x = inside.left(); x <= inside.right(); ++x) {
                const QRgb a = overWhite.pixel(x, y);
                const QRgb b = overBlack.pixel(x, y);
                worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                  std::abs(qBlue(a) - qBlue(b))});
            }
        }
        EXPECT_LE(worst, 1);
        card->deleteLater();
        settleEvents();
    }
    // The picker's device list went to the loop with the loop itself to answer on: run it out.
    loop->runUntilIdle();
}

// The picker's selected row, as the picker opens on the one phone there is: its name shows whole,
// the descender of its "y" too, and both its texts (the details shortened in the middle where
// they must) read on the selection's blue, under each font set the test loads.
TEST(DevicePickerLookTest, TheSelectedRowShowsItsTextsWholeAndReadable) {
    VirtualClock clock;
    auto loop = std::make_shared<ManualExecutor>(clock);
    const DeviceInfo simulator{"00008110-001A2B3C4D5E801E", "USB", "Tessaray Simulator", "iPhone15,2", "17.4"};
    for (const FontSet& fonts : fontSets()) {
        SCOPED_TRACE(fonts.name);
        const FontSetInForce inForce(fonts);
        ASSERT_EQ(inForce.missing(), "");
        QWidget host;
        host.resize(692, 859);
        auto* picker = new DevicePickerView(&host, {[&] { return std::vector<DeviceInfo>{simulator}; }, loop, loop});
        host.show();
        loop->runUntilIdle();
        settleEvents();
        QListWidget& table = *picker->table();
        ASSERT_EQ(table.count(), 1);
        ASSERT_TRUE(table.item(0)->isSelected());
        const QWidget* row = table.itemWidget(table.item(0));
        const auto labels = row->findChildren<ElidedLabel*>();
        ASSERT_EQ(labels.size(), 2);
        const QImage pixels = host.grab().toImage();
        // What of a label the list's viewport and the row let show.
        const auto shownPart = [&](const QWidget& view) {
            const QRect viewport(table.viewport()->mapTo(&host, QPoint(0, 0)), table.viewport()->size());
            const QRect inRow(row->mapTo(&host, QPoint(0, 0)), row->size());
            return QRect(view.mapTo(&host, QPoint(0, 0)), view.size()).intersected(viewport).intersected(inRow);
        };
        for (const ElidedLabel* label : labels) {
            SCOPED_TRACE(label->text().toStdString());
            const RenderedInk shown = inkOn(pixels, shownPart(*label));
            EXPECT_GE(shown.contrast, 4.5) << std::hex << "ink " << shown.ink << " on " << shown.background;
        }
        // The rows below the name's baseline hold the "y"'s descender.
        const ElidedLabel& name = *labels[0];
        ASSERT_EQ(name.text(), "Tessaray Simulator");
        EXPECT_EQ(name.visibleLines(), QStringList{name.text()});
        const QFontMetrics metrics(name.font());
        const int lineTop = (name.height() - metrics.lineSpacing()) / 2;
        const int baseline = lineTop + (metrics.lineSpacing() - metrics.height()) / 2 + metrics.ascent();
        const QRect belowBaseline = QRect(name.mapTo(&host, QPoint(0, baseline + 1)), QSize(name.width(), metrics.descent()))
                                        .intersected(shownPart(name));
        EXPECT_GE(inkOn(pixels, belowBaseline).contrast, 3) << "the descender is cut off";
        delete picker;
        loop->runUntilIdle();
        settleEvents();
    }
}

// A session on the phone's network peer: the telemetry's link card reads "Network" whole, beside
// its unit, at the size the window opens at, under each font set the test loads.
TEST_F(AppDelegateTest, TheLinkCardNamesANetworkLinkWhole) {
    devices->devices = {phone, DeviceInfo{phone.udid, "Network", phone.name, phone.productType, phone.productVersion}};
    for (const FontSet& fonts : fontSets()) {
        SCOPED_TRACE(fonts.name);
        const FontSetInForce inForce(fonts);
        ASSERT_EQ(inForce.missing(), "");
        launch();
        app->boot(phone, AppDelegate::BootOrigin::user);
        run();
        ASSERT_TRUE(app->session());
        ASSERT_EQ(app->session()->device().connectionType, "Network");
        app->automationSidebar()->show(AutomationSidebarTab::telemetry);
        advance(DeviceTelemetryPanel::pollInterval);
        const TelemetryMetricCard& link = *app->telemetryPanel()->linkChip();
        ASSERT_EQ(link.valueLabel()->text().toStdString(), "Network");
        EXPECT_EQ(link.valueLabel()->visibleLines(), QStringList{QStringLiteral("Network")});
        EXPECT_EQ(link.unitLabel()->visibleLines(), QStringList{QStringLiteral("usbmux")});
        EXPECT_EQ(cutTexts(*app->telemetryPanel()), std::vector<std::string>{}) << joined(cutTexts(*app->telemetryPanel()));
        app->applicationWillTerminate();
        app.reset();
        run();
    }
}

// The telemetry's values break between words only: a variable's name in the renderer's reason is
// read whole, at the size the window opens at, under each font set the test loads.
TEST_F(AppDelegateTest, TelemetryValuesBreakOnlyBetweenWords) {
    environment_.set("TESSARAY_RENDERER", "raster");
    for (const FontSet& fonts : fontSets()) {
        SCOPED_TRACE(fonts.name);
        const FontSetInForce inForce(fonts);
        ASSERT_EQ(inForce.missing(), "");
        launch();
        app->automationSidebar()->show(AutomationSidebarTab::telemetry);
        advance(DeviceTelemetryPanel::pollInterval);
        ASSERT_EQ(app->telemetryPanel()->detailRows().at(1).second.toStdString(),
                  "Raster on the processor (TESSARAY_RENDERER=raster)");
        for (const ElidedLabel* label : app->telemetryPanel()->findChildren<ElidedLabel*>()) {
            if (!label->isVisibleTo(app->window())) continue;
            SCOPED_TRACE(label->text().toStdString());
            QStringList shownWords;
            for (const QString& line : label->visibleLines()) shownWords += line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            EXPECT_EQ(shownWords, label->text().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
                << label->visibleLines().join(QLatin1Char('|')).toStdString();
        }
        EXPECT_EQ(cutTexts(*app->telemetryPanel()), std::vector<std::string>{}) << joined(cutTexts(*app->telemetryPanel()));
        app->applicationWillTerminate();
        app.reset();
        run();
    }
}

}  // namespace
}  // namespace tessaray::testing
