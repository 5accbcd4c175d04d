/*
 * Checks how a label lays its text out in a given width: what it cuts, where it breaks lines and
 * what height it asks for. Most tests set a text and a line limit, then compare what linesForWidth
 * returns with widths measured in the label's own font, so the expectations don't depend on the
 * font installed. Texts are chosen so that the kept parts can be traced back to the original
 * string. The last test renders the label to an image, since the others never look at painted
 * pixels.
 */
#include "TessarayApp/Chrome/ElidedLabel.h"

#include <QFontMetrics>
#include <QImage>

#include <gtest/gtest.h>

namespace tessaray {
namespace {
namespace elided_label_tests {

// A single character, so chopped(1) and mid(cut + 1) below remove exactly the ellipsis and leave
// only text taken from the label.
const QString ellipsis = QString(QChar(0x2026));

class ElidedLabelTest : public ::testing::Test {
protected:
    // Reads the label's font at each call, so a width measured before a setFont no longer applies
    // after it.
    int widthOf(const QString& text) const { return QFontMetrics(label.font()).horizontalAdvance(text); }
    ElidedLabel label;
};

TEST_F(ElidedLabelTest, TextThatFitsIsShownWhole) {
    label.setText("iPhone 15 Pro");
    EXPECT_EQ(label.linesForWidth(widthOf("iPhone 15 Pro") + 2), QStringList{"iPhone 15 Pro"});
    EXPECT_EQ(label.linesForWidth(1000), QStringList{"iPhone 15 Pro"});
}

TEST_F(ElidedLabelTest, TailElisionKeepsTheStart) {
    const QString name = "Jean-Baptiste's iPhone with a very long name";
    label.setText(name);
    // Room for the first word alone: the ellipsis has to fit in this width too, so it takes the
    // place of some of that word's letters.
    const int width = widthOf("Jean-Baptiste's");
    const QStringList lines = label.linesForWidth(width);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(ellipsis)) << lines[0].toStdString();
    EXPECT_TRUE(name.startsWith(lines[0].chopped(1)));
    EXPECT_LE(widthOf(lines[0]), width);
}

TEST_F(ElidedLabelTest, MiddleElisionKeepsBothEnds) {
    const QString detail = "iPhone16,1  \u00B7  iOS 17.4.1 \u00B7 00008110-001A2B3C4D5E";
    label.setText(detail);
    label.setElision(ElidedLabel::Elision::middle);
    const int width = widthOf("iPhone16,1  \u00B7  iOS 17");
    const QStringList lines = label.linesForWidth(width);
    ASSERT_EQ(lines.size(), 1);
    // Splits the line at the ellipsis: what stands before it must start the original text, and
    // what follows must end it.
    const qsizetype cut = lines[0].indexOf(ellipsis);
    ASSERT_GT(cut, 0) << lines[0].toStdString();
    EXPECT_TRUE(detail.startsWith(lines[0].left(cut)));
    EXPECT_TRUE(detail.endsWith(lines[0].mid(cut + 1)));
    // endsWith is true for an empty string, so a line cut at its tail would pass the check above
    // without this one.
    EXPECT_FALSE(lines[0].mid(cut + 1).isEmpty());
    EXPECT_LE(widthOf(lines[0]), width);
}

TEST_F(ElidedLabelTest, WrapsByWordsUpToTheLineLimit) {
    label.setText("Connect a trusted USB cable, unlock the phone, then choose a device.");
    label.setMaximumLines(2);
    // Three words and 2 pixels fit, "cable," does not. The second line is the last one allowed, so
    // it takes all the remaining text and is elided.
    const int width = widthOf("Connect a trusted USB") + 2;
    const QStringList lines = label.linesForWidth(width);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], "Connect a trusted USB");
    EXPECT_TRUE(lines[1].startsWith("cable,")) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].endsWith(ellipsis)) << lines[1].toStdString();
    EXPECT_EQ(label.heightForWidth(width), 2 * QFontMetrics(label.font()).lineSpacing());

    // Zero lifts the limit. Joining with spaces must give the text back, which shows that a break
    // drops just the space it falls on.
    label.setMaximumLines(0);
    const QStringList all = label.linesForWidth(width);
    EXPECT_GT(all.size(), 2);
    EXPECT_FALSE(all.join(' ').contains(ellipsis));
    EXPECT_EQ(all.join(' '), label.text());
}

// Lines break at spaces only: a path or a hyphenated name moves to the next line whole, at every
// width where "in ~/" alone would still fit on the first.
TEST_F(ElidedLabelTest, LinesBreakOnlyAtSpaces) {
    label.setMaximumLines(0);
    struct Case {
        const char* text;
        // The start that would fit if a line could also break after a slash or a hyphen; the test
        // width is measured from it.
        const char* fitsFirst;
        QStringList lines;
    };
    for (const Case& c : {Case{"saved in ~/Desktop", "saved in ~/", {"saved in", "~/Desktop"}},
                          Case{"link Wi-Fi", "link Wi-", {"link", "Wi-Fi"}}}) {
        SCOPED_TRACE(c.text);
        label.setText(QString::fromUtf8(c.text));
        EXPECT_EQ(label.linesForWidth(widthOf(c.fitsFirst) + 1), c.lines);
    }
}

TEST_F(ElidedLabelTest, AWordLongerThanTheLineBreaksInside) {
    label.setText("00008110001A2B3C4D5E6F7A8B9C");
    label.setMaximumLines(0);
    // Room for 8 of 28 characters, with no space to break at. The lines are joined with nothing
    // between them, because a break inside a word drops no character.
    const QStringList lines = label.linesForWidth(widthOf("00008110"));
    EXPECT_GT(lines.size(), 1);
    EXPECT_EQ(lines.join(""), label.text());
}

TEST_F(ElidedLabelTest, LineFeedsStartNewLinesAndBecomeSpacesOnTheLastOne) {
    label.setText("\u25CF  Open TessarayEngine tunnel\n\u25CB  Attach HID control\n\u25CB  Start screen capture");
    label.setMaximumLines(6);
    EXPECT_EQ(label.linesForWidth(1000), (QStringList{"\u25CF  Open TessarayEngine tunnel", "\u25CB  Attach HID control",
                                                      "\u25CB  Start screen capture"}));
    // Three pieces for two lines: the first keeps its own line, and the last line takes the other
    // two, with the line feed between them turned into a space.
    label.setMaximumLines(2);
    EXPECT_EQ(label.linesForWidth(1000),
              (QStringList{"\u25CF  Open TessarayEngine tunnel", "\u25CB  Attach HID control \u25CB  Start screen capture"}));
    label.setMaximumLines(1);
    EXPECT_EQ(label.linesForWidth(1000)[0],
              "\u25CF  Open TessarayEngine tunnel \u25CB  Attach HID control \u25CB  Start screen capture");
    // A single line has the same height at every width, so the label must not ask layouts to work
    // its height out from the width.
    EXPECT_FALSE(label.hasHeightForWidth());
}

TEST_F(ElidedLabelTest, MarkupIsShownAsItIs) {
    const QString text = "<b>Bob's</b> &amp; <a href='x'>iPhone</a>";
    label.setText(text);
    EXPECT_EQ(label.linesForWidth(1000), QStringList{text});
    // The size hint has to count the tags and entities as plain characters too, or the raw text
    // would be cut at the label's preferred width.
    EXPECT_GE(label.sizeHint().width(), widthOf(text));
}

TEST_F(ElidedLabelTest, TextFitsWhollyAtItsOwnWidth) {
    // Bold text at small sizes has fractional advances that the rounded width cut off.
    for (const qreal points : {10.0, 11.0, 12.5, 13.0}) {
        for (const QString& text : {QStringLiteral("18ms"), QStringLiteral("0ms"), QStringLiteral("USB · 120 FPS")}) {
            QFont font = label.font();
            font.setPointSizeF(points);
            font.setWeight(QFont::Bold);
            label.setFont(font);
            label.setText(text);
            // The label's own hint is handed back as the width, so a hint even slightly too narrow
            // would show up as an elided line.
            EXPECT_EQ(label.linesForWidth(label.sizeHint().width()), QStringList{text}) << points << " " << text.toStdString();
        }
    }
}

TEST_F(ElidedLabelTest, EmptyTextShowsNoLines) {
    label.setText("");
    EXPECT_TRUE(label.linesForWidth(100).isEmpty());
    label.setMaximumLines(3);
    // No lines are shown, yet the height is that of one line: neither zero nor the three that the
    // limit allows.
    EXPECT_EQ(label.heightForWidth(100), QFontMetrics(label.font()).lineSpacing());
}

TEST_F(ElidedLabelTest, DrawsTheVisibleLines) {
    label.setText("Connected");
    label.setTextColor(Qt::white);
    label.resize(widthOf("Connected") + 4, 20);
    QImage image(label.size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory. From a transparent start, and with the window
    // background left out of the render flags, a pixel with any alpha was painted by the label.
    image.fill(Qt::transparent);
    label.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) inked += qAlpha(image.pixel(x, y)) > 0;
    EXPECT_GT(inked, 20);
}

}  // namespace elided_label_tests
}  // namespace
}  // namespace tessaray
