#include "TessarayApp/Chrome/DeviceHubHeaderBar.h"

#include <QCoreApplication>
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
// sidebar open, 398 with it collapsed and 356 without one.
TEST(HeaderBarLayoutTest, NoTwoItemsOverlapAndThePillStaysReadableAtTheDefaultWidth) {
    struct Case {
        int width;
        bool pillWhole;
    };
    DeviceHubHeaderBar bar;
    bar.show();
    // The longest rate texts: a three-digit rate, and a still picture.
    for (const char* link : {"Network · 120 FPS", "Network · Live · still"}) {
        writePill(bar, "Léa’s iPhone", link, "120ms");
        for (const Case& c : {Case{216, false}, Case{258, false}, Case{356, false}, Case{398, false}, Case{480, false},
                              Case{552, false}, Case{692, true}, Case{760, true}, Case{900, true}, Case{1400, true}}) {
            SCOPED_TRACE(std::string(link) + " at " + std::to_string(c.width));
            bar.resize(c.width, 38);
            settle();
            std::vector<std::pair<const char*, QRect>> items{{"pill", bar.devicePillView()->geometry()},
                                                             {"quick buttons", bar.quickActionStack()->geometry()}};
            if (bar.modeSegmentControl()->isVisibleTo(&bar))
                items.emplace_back("modes", bar.modeSegmentControl()->geometry());
            for (std::size_t a = 0; a < items.size(); ++a) {
                const auto& [name, rect] = items[a];
                EXPECT_GE(rect.left(), 0) << name;
                EXPECT_LE(rect.right(), c.width - 1) << name << " " << describe(rect);
                for (std::size_t b = a + 1; b < items.size(); ++b) {
                    // At least 12 points apart.
                    EXPECT_FALSE(rect.adjusted(0, 0, 11, 0).intersects(items[b].second))
                        << name << " " << describe(rect) << " and " << items[b].first << " "
                        << describe(items[b].second);
                }
            }
            EXPECT_EQ(bar.quickActionStack()->geometry().right(), c.width - 1 - 12);
            // The modes never cut the pill's texts: they go first.
            if (bar.modeSegmentControl()->isVisibleTo(&bar)) {
                EXPECT_TRUE(shownWhole(bar.deviceNameLabel())) << shownLines(bar.deviceNameLabel());
                EXPECT_TRUE(shownWhole(bar.linkBadgeLabel())) << shownLines(bar.linkBadgeLabel());
            }
            if (c.pillWhole) {
                EXPECT_TRUE(bar.modeSegmentControl()->isVisibleTo(&bar));
                EXPECT_TRUE(shownWhole(bar.deviceNameLabel())) << shownLines(bar.deviceNameLabel());
                EXPECT_TRUE(shownWhole(bar.linkBadgeLabel())) << shownLines(bar.linkBadgeLabel());
                EXPECT_TRUE(shownWhole(bar.latencyChipLabel()));
            }
        }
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

}  // namespace header_bar_layout_tests
}  // namespace
}  // namespace tessaray
