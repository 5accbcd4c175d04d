#include "FontSets.h"
#include "RenderedContrast.h"
#include "TessarayApp/Chrome/DeviceHubHeaderBar.h"

#include <QCoreApplication>
#include <QEvent>
#include <QToolButton>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tessaray {
namespace {
namespace header_bar_layout_tests {

void settle() {
    for (int round = 0; round < 5; ++round) QCoreApplication::processEvents();
}

std::string describe(const QRect& rect) { return std::to_string(rect.x()) + "+" + std::to_string(rect.width()); }

bool shownWhole(const ElidedLabel* label) { return label->visibleLines() == QStringList{label->text()}; }
std::string shownLines(const ElidedLabel* label) { return label->visibleLines().join("|").toStdString(); }

void writePill(DeviceHubHeaderBar& bar, const char* name, const char* link, const char* latency) {
    bar.deviceNameLabel()->setText(QString::fromUtf8(name));
    bar.linkBadgeLabel()->setText(QString::fromUtf8(link));
    bar.latencyChipLabel()->setText(QString::fromUtf8(latency));
}

// From the smallest window to a wide one; the window's content is 692 wide at launch with the
// sidebar open, 398 with it collapsed and 356 without one. From 398 on, the pill shows its texts
// whole, in two lines where one does not fit, under each font set the test loads.
TEST(HeaderBarLayoutTest, NoTwoItemsOverlapAndThePillIsWholeFromTheDefaultWidths) {
    struct Case {
        int width;
        bool pillWhole;
    };
    for (const testing::FontSet& fonts : testing::fontSets()) {
        const testing::FontSetInForce inForce(fonts);
        ASSERT_EQ(inForce.missing(), "");
        DeviceHubHeaderBar bar;
        bar.show();
        // The longest rate texts: a three-digit rate, and a still picture; and the simulated phone.
        for (const char* name : {"Léa’s iPhone", "Tessaray Simulator"}) {
            for (const char* link : {"Network · 120 FPS", "Network · Live · still"}) {
                writePill(bar, name, link, "120ms");
                for (const Case& c : {Case{216, false}, Case{258, false}, Case{356, false}, Case{398, true}, Case{480, true},
                                      Case{552, true}, Case{692, true}, Case{760, true}, Case{900, true}, Case{1400, true}}) {
                    SCOPED_TRACE(std::string(fonts.name) + ": " + name + ", " + link + " at " + std::to_string(c.width));
                    bar.resize(c.width, bar.height());
                    settle();
                    std::vector<std::pair<const char*, QRect>> items{{"pill", bar.devicePillView()->geometry()},
                                                                     {"quick buttons", bar.quickActionStack()->geometry()}};
                    if (bar.modeSegmentControl()->isVisibleTo(&bar))
                        items.emplace_back("modes", bar.modeSegmentControl()->geometry());
                    for (std::size_t a = 0; a < items.size(); ++a) {
                        const auto& [item, rect] = items[a];
                        EXPECT_GE(rect.left(), 0) << item;
                        EXPECT_LE(rect.right(), c.width - 1) << item << " " << describe(rect);
                        EXPECT_GE(rect.top(), 0) << item;
                        EXPECT_LE(rect.bottom(), bar.height() - 1) << item;
                        for (std::size_t b = a + 1; b < items.size(); ++b) {
                            // At least 12 points apart.
                            EXPECT_FALSE(rect.adjusted(0, 0, 11, 0).intersects(items[b].second))
                                << item << " " << describe(rect) << " and " << items[b].first << " "
                                << describe(items[b].second);
                        }
                    }
                    EXPECT_EQ(bar.quickActionStack()->geometry().right(), c.width - 1 - 12);
                    // The modes never cut the pill's texts: they go first.
                    if (bar.modeSegmentControl()->isVisibleTo(&bar) || c.pillWhole) {
                        EXPECT_TRUE(shownWhole(bar.deviceNameLabel())) << shownLines(bar.deviceNameLabel());
                        EXPECT_TRUE(shownWhole(bar.linkBadgeLabel())) << shownLines(bar.linkBadgeLabel());
                        EXPECT_TRUE(shownWhole(bar.latencyChipLabel()));
                    }
                    // Every text inside the pill, the pill inside the bar.
                    for (const ElidedLabel* label : {bar.deviceNameLabel(), bar.linkBadgeLabel(), bar.latencyChipLabel()})
                        EXPECT_TRUE(bar.devicePillView()->rect().contains(label->geometry())) << label->text().toStdString();
                }
            }
        }
    }
}

// Counts the layout requests that reach the widgets under one widget.
class LayoutRequests : public QObject {
public:
    explicit LayoutRequests(QWidget* under) : under_(under) { QCoreApplication::instance()->installEventFilter(this); }
    ~LayoutRequests() override { QCoreApplication::instance()->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest && watched->isWidgetType() &&
            (watched == under_ || under_->isAncestorOf(static_cast<QWidget*>(watched))))
            ++count;
        return false;
    }

private:
    QWidget* under_;
};

// A bar whose texts and width stay as they are lays itself out once and then rests: a still
// phone costs the window nothing.
TEST(HeaderBarLayoutTest, ABarThatDoesNotChangeStopsLayingItselfOut) {
    for (const int width : {398, 692}) {
        SCOPED_TRACE(width);
        DeviceHubHeaderBar bar;
        bar.show();
        writePill(bar, "Tessaray Simulator", "Network · Live · still", "120ms");
        bar.resize(width, bar.height());
        settle();
        const LayoutRequests requests(&bar);
        settle();
        EXPECT_EQ(requests.count, 0);
    }
}

TEST(HeaderBarLayoutTest, LongerPillTextsTurnTheModesIntoSymbols) {
    DeviceHubHeaderBar bar;
    writePill(bar, "iPhone", "USB · 60 FPS", "9ms");
    bar.resize(1000, 38);
    bar.show();
    settle();
    const QToolButton* segment = bar.modeSegmentControl()->segmentButton(1);
    EXPECT_EQ(segment->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);

    writePill(bar, "iPhone 15 Pro Max de Léa-Marie", "Network · 120 FPS", "120ms");
    settle();
    EXPECT_EQ(segment->toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_TRUE(shownWhole(bar.deviceNameLabel())) << shownLines(bar.deviceNameLabel());
    EXPECT_FALSE(bar.devicePillView()->geometry().adjusted(0, 0, 11, 0).intersects(bar.modeSegmentControl()->geometry()));
}

// At the width the window opens at, every control of the header shows: the pill whole, the four
// modes drawn beside it and the quick buttons, under each font set the test loads, with the
// simulated phone's name and the longest rate texts.
TEST(HeaderBarLayoutTest, AtTheDefaultWidthEveryControlShows) {
    for (const testing::FontSet& fonts : testing::fontSets()) {
        const testing::FontSetInForce inForce(fonts);
        ASSERT_EQ(inForce.missing(), "");
        DeviceHubHeaderBar bar;
        bar.show();
        for (const char* link : {"Network · 120 FPS", "Network · Live · still", "USB · Live · still"}) {
            SCOPED_TRACE(std::string(fonts.name) + ": " + link);
            writePill(bar, "Tessaray Simulator", link, "120ms");
            bar.resize(692, bar.height());
            settle();
            ASSERT_TRUE(bar.modeSegmentControl()->isVisibleTo(&bar));
            EXPECT_TRUE(shownWhole(bar.deviceNameLabel())) << shownLines(bar.deviceNameLabel());
            EXPECT_TRUE(shownWhole(bar.linkBadgeLabel())) << shownLines(bar.linkBadgeLabel());
            const QImage pixels = bar.grab().toImage();
            const QRect modes = bar.modeSegmentControl()->geometry();
            EXPECT_TRUE(bar.rect().contains(modes));
            EXPECT_FALSE(bar.devicePillView()->geometry().adjusted(0, 0, 11, 0).intersects(modes));
            EXPECT_FALSE(modes.adjusted(0, 0, 11, 0).intersects(bar.quickActionStack()->geometry()));
            // Each segment draws its symbol.
            for (int index = 0; index < bar.modeSegmentControl()->count(); ++index) {
                const QWidget* segment = bar.modeSegmentControl()->segmentButton(index);
                const QRect drawn(segment->mapTo(&bar, QPoint(0, 0)), segment->size());
                EXPECT_GE(testing::inkOn(pixels, drawn).contrast, 3) << index;
            }
        }
    }
}

}  // namespace header_bar_layout_tests
}  // namespace
}  // namespace tessaray
