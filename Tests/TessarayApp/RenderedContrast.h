#pragma once

// Contrast read from rendered pixels, as WCAG defines it: relative luminance of sRGB colours, and
// the ratio (lighter + 0.05) / (darker + 0.05).

#include <QColor>
#include <QHash>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <cmath>

namespace tessaray::testing {

inline double relativeLuminance(QRgb pixel) {
    const auto linear = [](int channel) {
        const double c = channel / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(pixel)) + 0.7152 * linear(qGreen(pixel)) + 0.0722 * linear(qBlue(pixel));
}

inline double contrastRatio(QRgb a, QRgb b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What `area` of `image` shows: its most common colour is the background, and the pixel that
// stands out most from it is the ink (text or glyph) drawn on it.
struct RenderedInk {
    QRgb background = 0;
    QRgb ink = 0;
    double contrast = 1;
};

inline RenderedInk inkOn(const QImage& image, const QRect& area) {
    const QImage pixels = image.convertToFormat(QImage::Format_RGB32);
    const QRect inside = area.intersected(pixels.rect());
    QHash<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) ++counts[pixels.pixel(x, y)];
    RenderedInk result;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            result.background = it.key();
        }
    }
    result.ink = result.background;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const double ratio = contrastRatio(it.key(), result.background);
        if (ratio > result.contrast) {
            result.contrast = ratio;
            result.ink = it.key();
        }
    }
    return result;
}

// The pixels of `image` that are plainly red: a control that shows a recording in progress.
inline int redPixels(const QImage& image) {
    const QImage pixels = image.convertToFormat(QImage::Format_RGB32);
    int red = 0;
    for (int y = 0; y < pixels.height(); ++y)
        for (int x = 0; x < pixels.width(); ++x) {
            const QRgb pixel = pixels.pixel(x, y);
            if (qRed(pixel) > 150 && qGreen(pixel) < 110 && qBlue(pixel) < 110) ++red;
        }
    return red;
}

}  // namespace tessaray::testing
