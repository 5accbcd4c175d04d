#include "TessarayApp/Chrome/OverlayCard.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <ostream>

namespace tessaray {
namespace {
namespace overlay_card_tests {

using Metrics = OverlayCard::Metrics;

// Runs the loop until the posts of posts have run (a child shown on the next turn, its layout's
// request, the card's report to the overlay), and deletions asked for with deleteLater().
void settle() {
    for (int round = 0; round < 5; ++round) QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
using Extent = OverlayCard::Extent;

struct GeometryCase {
    const char* name;
    QSizeF host;
    Metrics metrics;
    qreal contentHeight;
    QRectF expected;
};

// The case's name, not its bytes, in test listings.
void PrintTo(const GeometryCase& c, std::ostream* out) { *out << c.name; }

// The device picker's card: 0.9 of the host between 280 and 520 wide, 0.78 between 300 and 440
// high, 12 from the edges.
const Metrics picker{0.55, Extent{0, 0.9, 280, 520}, Extent{0, 0.78, 300, 440}, 12};
// The connecting card: 320 wide, at least 220, 16 from the edges, as high as its content.
const Metrics connecting{0.35, Extent{320, 0, 220}, std::nullopt, 16};

class OverlayCardGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(OverlayCardGeometryTest, PlacesTheCard) {
    const GeometryCase& c = GetParam();
    EXPECT_EQ(OverlayCard::cardRect(c.host, c.metrics, [&](qreal) { return c.contentHeight; }), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, OverlayCardGeometryTest,
    ::testing::Values(
        GeometryCase{"ShareOfTheHost", {500, 500}, picker, 0, {25, 55, 450, 390}},
        GeometryCase{"MaximumsHold", {1200, 900}, picker, 0, {340, 230, 520, 440}},
        GeometryCase{"MinimumsHold", {310, 340}, picker, 0, {15, 20, 280, 300}},
        GeometryCase{"MarginWinsOverTheMinimum", {200, 360}, picker, 0, {12, 30, 176, 300}},
        GeometryCase{"FixedWidthAndContentHeight", {800, 600}, connecting, 250, {240, 175, 320, 250}},
        GeometryCase{"FixedWidthShrinksToTheMargin", {300, 600}, connecting, 250, {16, 175, 268, 250}},
        GeometryCase{"ContentTallerThanTheHostOverflowsEvenly", {356, 200}, connecting, 260, {18, -30, 320, 260}}),
    [](const auto& info) { return std::string(info.param.name); });

class OverlayCardTest : public ::testing::Test {
protected:
    OverlayCardTest() {
        window.resize(400, 600);
        beneath = new QPushButton("beneath", &window);
        beneath->setGeometry(0, 0, 400, 600);
        QObject::connect(beneath, &QPushButton::pressed, [this] { ++pressesBeneath; });
        window.show();
    }

    QWidget window;
    QPushButton* beneath;
    int pressesBeneath = 0;
};

TEST_F(OverlayCardTest, CoversTheHostAndFollowsItsSize) {
    OverlayCard overlay(&window, connecting);
    auto* layout = new QVBoxLayout(overlay.card());
    layout->addWidget(new QLabel("Opening tunnel\u2026"));
    layout->addSpacing(100);
    EXPECT_EQ(overlay.geometry(), window.rect());
    EXPECT_EQ(window.children().last(), &overlay) << "on top of what the host held before";
    settle();
    const QRect card = overlay.card()->geometry();
    EXPECT_EQ(card.width(), 320);
    EXPECT_EQ(card.center(), window.rect().center());
    EXPECT_GE(card.height(), 100);

    window.resize(300, 500);
    EXPECT_EQ(overlay.geometry(), QRect(0, 0, 300, 500));
    EXPECT_EQ(overlay.card()->width(), 268);
}

TEST_F(OverlayCardTest, TheCardGrowsWithItsContent) {
    OverlayCard overlay(&window, connecting);
    auto* layout = new QVBoxLayout(overlay.card());
    auto* spacer = new QWidget;
    spacer->setFixedHeight(50);
    layout->addWidget(spacer);
    settle();
    const int before = overlay.card()->height();
    spacer->setFixedHeight(150);
    settle();
    EXPECT_EQ(overlay.card()->height(), before + 100);
}

TEST_F(OverlayCardTest, ClicksOutsideTheCardCallTheCallbackAndNeverReachTheViewsBeneath) {
    OverlayCard overlay(&window, picker);
    int outside = 0;
    overlay.onOutsideClick = [&] { ++outside; };
    settle();
    const QRect card = overlay.card()->geometry();

    QTest::mouseClick(&overlay, Qt::LeftButton, {}, QPoint(card.left() - 5, card.center().y()));
    EXPECT_EQ(outside, 1);
    // A click on the card that no control takes is not outside.
    QTest::mouseClick(overlay.card(), Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(outside, 1);
    QTest::mouseClick(&overlay, Qt::RightButton, {}, QPoint(2, 2));
    EXPECT_EQ(outside, 2);
    EXPECT_EQ(pressesBeneath, 0);

    // Without a callback, clicks outside do nothing at all.
    overlay.onOutsideClick = nullptr;
    QTest::mouseClick(&overlay, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(pressesBeneath, 0);
}

TEST_F(OverlayCardTest, TheCallbackMayRemoveTheOverlay) {
    auto* overlay = new OverlayCard(&window, picker);
    QPointer<OverlayCard> watch = overlay;
    overlay->onOutsideClick = [overlay] { overlay->deleteLater(); };
    QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(2, 2));
    settle();
    EXPECT_TRUE(watch.isNull());
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(2, 2));
    QTest::mouseClick(beneath, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(pressesBeneath, 1) << "the views beneath get clicks again";
}

}  // namespace overlay_card_tests
}  // namespace
}  // namespace tessaray
