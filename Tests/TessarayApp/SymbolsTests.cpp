/*
 * Renders symbols by name to small images and measures the pixels, so the drawings are checked
 * without reference pictures. Opacity summed over an image tells how much was drawn, which is
 * compared across weights and pixel densities and held within bounds at each size; the raw bytes
 * tell one symbol from another. Tests that walk the symbols share one name list, so a name added
 * there is covered by them at once. The view and button tests check that a widget remembers the
 * name it was given, drawn or not.
 */
#include "TessarayApp/Chrome/SymbolImageView.h"
#include "TessarayApp/Chrome/Symbols.h"

#include <QImage>
#include <QPixmap>
#include <QPushButton>

#include <gtest/gtest.h>

#include <map>

namespace tessaray {
namespace {

// Every system symbol that the window's views and the workflow views ask for.
const std::vector<QString> chromeSymbols = {
    "arrow.clockwise", "arrow.triangle.2.circlepath", "button.programmable", "cable.connector", "camera.fill",
    "chart.bar.fill", "chevron.left", "chevron.right", "exclamationmark.triangle", "gearshape.fill",
    "hammer.fill", "hand.draw.fill", "hand.tap.fill", "house.fill", "iphone", "iphone.gen3",
    "iphone.landscape", "key.fill", "keyboard.fill", "lock.fill", "lock.open", "pause.circle.fill",
    "play.fill", "record.circle", "safari", "sparkles", "sparkles.tv", "speaker.minus.fill",
    "speaker.plus.fill", "square.and.arrow.up", "square.stack.3d.up.fill", "stop.circle.fill", "stop.fill",
    "switch.2", "trash", "wifi",
};

// The side is in device-independent units: the image is side times scale pixels wide, so 14 at
// scale 2 gives 28.
QImage render(const QString& name, int side, SymbolWeight weight, qreal scale = 1) {
    return Symbols::icon(name, weight, Qt::white).pixmap(QSize(side, side), scale).toImage();
}

// The summed opacity of an image: how much ink the symbol put down.
double ink(const QImage& image) {
    // Colour does not count and an opaque pixel adds 1, so the total reads as a number of fully
    // covered pixels.
    double total = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) total += qAlpha(image.pixel(x, y)) / 255.0;
    return total;
}

TEST(SymbolsTest, EveryNameTheChromeUsesHasADrawing) {
    // The comparison works both ways and in order: a drawing that chromeSymbols does not list
    // fails it just as a missing one does.
    EXPECT_EQ(Symbols::names(), chromeSymbols);
    for (const QString& name : chromeSymbols) EXPECT_TRUE(Symbols::exists(name)) << name.toStdString();
}

TEST(SymbolsTest, UnknownNamesGiveAnEmptyIcon) {
    // These are near misses: the lookup is exact, without ignoring case, trimming spaces or
    // falling back to a shorter name.
    for (const QString name : {"", "iphone.gen9", "IPHONE", "wifi ", "play.circle"}) {
        EXPECT_FALSE(Symbols::exists(name)) << name.toStdString();
        EXPECT_TRUE(Symbols::icon(name, SymbolWeight::regular, Qt::white).isNull()) << name.toStdString();
    }
}

// Each symbol draws inside its square at the chrome's sizes, and no two draw the same thing (a
// name wired to another's drawing shows up here).
TEST(SymbolsTest, EachSymbolDrawsItsOwnPictureAtEverySize) {
    std::map<QByteArray, QString> seen;
    for (const QString& name : chromeSymbols) {
        SCOPED_TRACE(name.toStdString());
        for (const int side : {10, 13, 28}) {
            const QImage image = render(name, side, SymbolWeight::medium);
            ASSERT_EQ(image.size(), QSize(side, side));
            // The bounds are 5 and 90 percent of the square, so at side 10 the ink must lie
            // between 5 and 90 pixels. A blank drawing fails the lower bound, a filled square the
            // upper one.
            EXPECT_GT(ink(image), side * side * 0.05) << "at " << side;
            EXPECT_LT(ink(image), side * side * 0.9) << "at " << side;
        }
        const QImage large = render(name, 48, SymbolWeight::regular).convertToFormat(QImage::Format_ARGB32);
        // At four bytes a pixel the rows have no padding, so equal pictures give equal bytes. The
        // array copies them, because the map key outlives the image.
        const QByteArray bytes(reinterpret_cast<const char*>(large.constBits()), large.sizeInBytes());
        const auto [existing, inserted] = seen.emplace(bytes, name);
        EXPECT_TRUE(inserted) << "draws the same as " << existing->second.toStdString();
    }
}

TEST(SymbolsTest, HeavierWeightsPutDownMoreInk) {
    for (const QString& name : chromeSymbols) {
        SCOPED_TRACE(name.toStdString());
        const double light = ink(render(name, 28, SymbolWeight::light));
        const double medium = ink(render(name, 28, SymbolWeight::medium));
        const double bold = ink(render(name, 28, SymbolWeight::bold));
        // The comparison is strict, so a symbol that ignores its weight fails.
        EXPECT_LT(light, medium);
        EXPECT_LT(medium, bold);
    }
}

TEST(SymbolsTest, HighDensityPixmapsAreDrawnAtTheirPixelSize) {
    const QPixmap pixmap = Symbols::icon("house.fill", SymbolWeight::semibold, Qt::white).pixmap(QSize(14, 14), 2.0);
    EXPECT_EQ(pixmap.size(), QSize(28, 28));
    EXPECT_DOUBLE_EQ(pixmap.devicePixelRatio(), 2.0);
    // Drawn afresh, not a blown-up small picture: about the ink of a 28-point drawing.
    EXPECT_NEAR(ink(pixmap.toImage()), ink(render("house.fill", 28, SymbolWeight::semibold)), 1.0);
}

TEST(SymbolsTest, TheColourIsTheOneAskedFor) {
    const QImage image =
        Symbols::icon("record.circle", SymbolWeight::regular, QColor(10, 132, 255)).pixmap(QSize(24, 24)).toImage();
    const QColor centre = image.pixelColor(12, 12);
    // Alpha needs its own check because rgb() does not carry it; at full opacity the colour has
    // also lost nothing to premultiplying.
    EXPECT_EQ(centre.alpha(), 255);
    EXPECT_EQ(centre.rgb(), QColor(10, 132, 255).rgb());
}

TEST(SymbolsTest, ViewsKeepTheNameTheyAskedFor) {
    SymbolImageView image;
    image.setSymbol("iphone", 28, SymbolWeight::medium, Qt::white);
    EXPECT_EQ(image.symbolName(), "iphone");
    EXPECT_EQ(Symbols::nameOf(image), "iphone");
    EXPECT_TRUE(image.hasImage());
    EXPECT_EQ(image.sizeHint(), QSize(28, 28));

    image.setSymbol("iphone.landscape", 28, SymbolWeight::medium, Qt::white);
    EXPECT_EQ(image.symbolName(), "iphone.landscape");

    // An unknown name shows nothing, and the view still says what it was given.
    image.setSymbol("no.such.symbol", 10, SymbolWeight::semibold, Qt::white);
    EXPECT_EQ(image.symbolName(), "no.such.symbol");
    EXPECT_FALSE(image.hasImage());

    image.clearSymbol();
    EXPECT_EQ(image.symbolName(), "");

    QPushButton button;
    EXPECT_EQ(Symbols::nameOf(button), "");
    Symbols::apply(button, "camera.fill", 12, SymbolWeight::medium, Qt::white);
    EXPECT_EQ(Symbols::nameOf(button), "camera.fill");
    EXPECT_FALSE(button.icon().isNull());
    EXPECT_EQ(button.iconSize(), QSize(12, 12));
    // The list has speaker.minus.fill but not this name. The button must drop its camera icon and
    // still report the new name.
    Symbols::apply(button, "speaker.minus", 15, SymbolWeight::medium, Qt::white);
    EXPECT_EQ(Symbols::nameOf(button), "speaker.minus");
    EXPECT_TRUE(button.icon().isNull());
}

TEST(SymbolsTest, AnImageViewDrawsItsSymbolCentred) {
    SymbolImageView view;
    view.resize(12, 12);
    view.setSymbol("record.circle", 10, SymbolWeight::semibold, Qt::white);
    QImage image(12, 12, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // A symbol of 10 centred in a view of 12 leaves a margin of 1, where pixel (0, 0) lies.
    // Leaving out the window background flag keeps that margin transparent.
    view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_EQ(qAlpha(image.pixel(6, 6)), 255) << "the filled centre of the record symbol";
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "the corner stays clear";
}

}  // namespace
}  // namespace tessaray
