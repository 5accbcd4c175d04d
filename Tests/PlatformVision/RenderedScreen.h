#pragma once

// Phone screens drawn with Qt for the recognition tests and benchmarks: words in DejaVu Sans at
// given pixel sizes and places, on a light or dark background, with the box each word covers.
// Needs a QGuiApplication (the tests' main makes one on the offscreen platform).

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QString>

#include <string>
#include <vector>

#include "Platform/Imaging/ImagePlane.h"

namespace tessaray::testing {

struct ScreenWord {
    std::string text;  // UTF-8
    int pixelSize;     // font size in pixels
    int left;          // left edge of the text, in pixels
    int top;           // top of the line box, in pixels
    bool bold = false;
    // A filled button behind the word (its colour), or none when invalid.
    QColor button = QColor();
};

struct ScreenTheme {
    QColor background;
    QColor text;
    QColor buttonText;

    static ScreenTheme light() { return {QColor(255, 255, 255), QColor(0, 0, 0), QColor(255, 255, 255)}; }
    static ScreenTheme dark() { return {QColor(0, 0, 0), QColor(255, 255, 255), QColor(255, 255, 255)}; }
};

class RenderedScreen {
public:
    RenderedScreen(int width, int height, const ScreenTheme& theme, const std::vector<ScreenWord>& words)
        : image_(width, height, QImage::Format_ARGB32) {
        image_.fill(theme.background);
        QPainter painter(&image_);
        painter.setRenderHint(QPainter::TextAntialiasing, true);
        for (const ScreenWord& word : words) {
            QFont font(QStringLiteral("DejaVu Sans"));
            font.setPixelSize(word.pixelSize);
            font.setBold(word.bold);
            painter.setFont(font);
            const QFontMetrics metrics(font);
            const QString text = QString::fromStdString(word.text);
            const QRect box(word.left, word.top, metrics.horizontalAdvance(text), metrics.height());
            if (word.button.isValid()) {
                const int pad = word.pixelSize / 2;
                painter.fillRect(box.adjusted(-pad, -pad / 2, pad, pad / 2), word.button);
                painter.setPen(theme.buttonText);
            } else {
                painter.setPen(theme.text);
            }
            painter.drawText(word.left, word.top + metrics.ascent(), text);
            boxes_.push_back(box);
        }
    }

    // BGRA in memory on a little-endian machine, top row first.
    ImagePlane plane() const {
        return ImagePlane{image_.constBits(), image_.width(), image_.height(),
                          static_cast<std::size_t>(image_.bytesPerLine()), ImagePlane::Layout::bgra};
    }

    const QImage& image() const { return image_; }
    // The line box of each word (advance by font height), in pixels from the top left.
    const std::vector<QRect>& boxes() const { return boxes_; }

private:
    QImage image_;
    std::vector<QRect> boxes_;
};

}  // namespace tessaray::testing
