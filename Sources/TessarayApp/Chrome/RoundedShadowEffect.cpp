/*
 * Draws a blurred, tinted rounded rectangle beneath a widget and then the widget itself.
 * shadowFor() paints the shape in black with padding around it, blurs its alpha channel and
 * colours the result; draw() keeps that image until the widget's size changes. The same padding
 * widens the bounding rectangle, enlarges the image and shifts it back when drawn, so all three
 * have to agree.
 */
#include "TessarayApp/Chrome/RoundedShadowEffect.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tessaray {

namespace {

// One running-sum box blur of the alpha channel along rows (`step` 1) or columns (`step` the
// row length), `radius` pixels each side, edges clamped.
void boxBlur(std::vector<int>& alpha, int lines, int length, int lineStride, int step, int radius) {
    // The results overwrite the pixels in place, so the sums read from a copy of the line.
    std::vector<int> line(static_cast<std::size_t>(length));
    const int window = 2 * radius + 1;
    for (int l = 0; l < lines; ++l) {
        int* first = alpha.data() + static_cast<std::ptrdiff_t>(l) * lineStride;
        for (int i = 0; i < length; ++i) line[static_cast<std::size_t>(i)] = first[i * step];
        const auto at = [&](int i) { return line[static_cast<std::size_t>(std::clamp(i, 0, length - 1))]; };
        int sum = 0;
        for (int i = -radius; i <= radius; ++i) sum += at(i);
        for (int i = 0; i < length; ++i) {
            first[i * step] = sum / window;
            sum += at(i + radius + 1) - at(i - radius);
        }
    }
}

}  // namespace

RoundedShadowEffect::RoundedShadowEffect(const Look& look, QObject* parent) : QGraphicsEffect(parent), look_(look) {}

int RoundedShadowEffect::padding(const Look& look) { return static_cast<int>(std::ceil(look.blurRadius)); }

QRectF RoundedShadowEffect::boundingRectFor(const QRectF& rect) const {
    const qreal pad = padding(look_);
    // The card's own rectangle stays included, since a large offset can move the shadow off part
    // of it.
    return rect.united(rect.translated(look_.offset).adjusted(-pad, -pad, pad, pad));
}

QImage RoundedShadowEffect::shadowFor(const Look& look, const QSize& size) {
    const int pad = padding(look);
    QImage shape(size + QSize(2 * pad, 2 * pad), QImage::Format_ARGB32_Premultiplied);
    shape.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixels are read.
        QPainter painter(&shape);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(pad, pad, size.width(), size.height()), look.cornerRadius, look.cornerRadius);
        painter.fillPath(path, Qt::black);
    }
    const int width = shape.width();
    const int height = shape.height();
    std::vector<int> alpha(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(shape.constScanLine(y));
        for (int x = 0; x < width; ++x) alpha[static_cast<std::size_t>(y * width + x)] = qAlpha(row[x]);
    }
    // Three box passes each way come close to a Gaussian whose extent is the blur radius.
    const int radius = std::max(1, pad / 3);
    for (int pass = 0; pass < 3; ++pass) {
        boxBlur(alpha, height, width, width, 1, radius);
        // The same buffer by columns: neighbouring lines start 1 apart and the pixels within a
        // line are a row length apart.
        boxBlur(alpha, width, height, 1, width, radius);
    }
    QImage shadow(shape.size(), QImage::Format_ARGB32_Premultiplied);
    const QColor color = look.color;
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(shadow.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int a = alpha[static_cast<std::size_t>(y * width + x)] * color.alpha() / 255;
            // The format is premultiplied, so each colour channel is scaled by the final alpha. A
            // blurred 128 under a colour alpha of 100 gives 50, and a red of 255 is then stored as
            // 50.
            row[x] = qRgba(color.red() * a / 255, color.green() * a / 255, color.blue() * a / 255, a);
        }
    }
    return shadow;
}

void RoundedShadowEffect::draw(QPainter* painter) {
    const QRectF source = sourceBoundingRect(Qt::LogicalCoordinates);
    const QSize size = source.size().toSize();
    if (!size.isEmpty()) {
        if (size != shadowSize_ || shadow_.isNull()) {
            shadow_ = shadowFor(look_, size);
            shadowSize_ = size;
        }
        const qreal pad = padding(look_);
        painter->drawImage(source.topLeft() + look_.offset - QPointF(pad, pad), shadow_);
    }
    drawSource(painter);
}

}  // namespace tessaray
