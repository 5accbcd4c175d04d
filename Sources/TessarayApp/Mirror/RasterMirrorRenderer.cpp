/*
 * Paints the mirror in software through a plain widget. A paint request leads to the surface's
 * paint event, which lends its QPainter to the renderer and runs the paint handler; clearing and
 * drawing have an effect only during that call. Uploading an engine frame is separate: it copies
 * the pixels into an image that later paints can draw, and asks for no paint itself.
 */
#include "TessarayApp/Mirror/RasterMirrorRenderer.h"

#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cstring>

namespace tessaray {

namespace {

// B, G, R and a byte that is taken as opaque: the layout of both frame sources.
constexpr QImage::Format frameFormat = QImage::Format_RGB32;

}  // namespace

class RasterMirrorRenderer::Surface final : public QWidget {
public:
    explicit Surface(RasterMirrorRenderer& renderer) : renderer_(renderer) {
        // Every paint covers the whole surface.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The painter lives on this stack frame, so the pointer must be reset before returning; a
        // draw call made outside a paint then finds null and does nothing.
        renderer_.painter_ = &painter;
        if (renderer_.paintHandler_)
            renderer_.paintHandler_();
        else
            renderer_.clear();
        renderer_.painter_ = nullptr;
    }

private:
    RasterMirrorRenderer& renderer_;
};

RasterMirrorRenderer::RasterMirrorRenderer() : surface_(new Surface(*this)) {}

// The QPointer becomes null if the widget was already destroyed, for instance by its Qt parent,
// and the delete then does nothing.
RasterMirrorRenderer::~RasterMirrorRenderer() { delete surface_.data(); }

QWidget* RasterMirrorRenderer::surface() const { return surface_.data(); }

void RasterMirrorRenderer::setPaintHandler(std::function<void()> handler) { paintHandler_ = std::move(handler); }

void RasterMirrorRenderer::requestPaint() {
    if (surface_) surface_->update();
}

Size RasterMirrorRenderer::drawableSize() const {
    if (!surface_) return {};
    const double ratio = surface_->devicePixelRatioF();
    // Widget sizes are logical; times the pixel ratio they become device pixels, the unit in which
    // the viewports arrive.
    return {surface_->width() * ratio, surface_->height() * ratio};
}

void RasterMirrorRenderer::clear() {
    if (painter_) painter_->fillRect(surface_->rect(), Qt::black);
}

bool RasterMirrorRenderer::upload(const EngineFramePixels& frame) {
    const auto rowBytes = static_cast<std::size_t>(frame.width) * PixelBuffer::bytesPerPixelBGRA;
    // A frame that is empty or whose stride is shorter than a row is refused before the copy, and
    // the previous picture stays.
    if (frame.width < 1 || frame.height < 1 || frame.bytesPerRow < rowBytes) return false;
    // The image is allocated anew only when the size changes. If that allocation fails, the
    // picture is null and uploadedSize() gives none.
    if (picture_.width() != frame.width || picture_.height() != frame.height) {
        picture_ = QImage(frame.width, frame.height, frameFormat);
        if (picture_.isNull()) return false;
    }
    // Copied row by row because the frame's stride and the image's own may differ.
    for (int y = 0; y < frame.height; ++y)
        std::memcpy(picture_.scanLine(y), frame.data + static_cast<std::size_t>(y) * frame.bytesPerRow, rowBytes);
    return true;
}

std::optional<Size> RasterMirrorRenderer::uploadedSize() const {
    if (picture_.isNull()) return std::nullopt;
    return Size{static_cast<double>(picture_.width()), static_cast<double>(picture_.height())};
}

void RasterMirrorRenderer::drawUploaded(const Rect& viewport) {
    if (!picture_.isNull()) drawImage(picture_, viewport);
}

void RasterMirrorRenderer::drawCapture(const CaptureFrameRing::Slot& slot, const Rect& viewport) {
    const PixelBuffer& pixels = slot.pixels;
    if (!canWrap(pixels) || pixels.width() < 1 || pixels.height() < 1) return;
    // Over the buffer's own memory, which the slot keeps alive for this paint.
    const QImage image(reinterpret_cast<const uchar*>(pixels.data()), pixels.width(), pixels.height(),
                       static_cast<qsizetype>(pixels.bytesPerRow()), frameFormat);
    drawImage(image, viewport);
}

void RasterMirrorRenderer::drawImage(const QImage& image, const Rect& viewport) {
    if (!painter_) return;
    const double ratio = surface_->devicePixelRatioF();
    // From device pixels back to the painter's logical units: at a ratio of 2, a viewport 800 wide
    // is painted 400 wide.
    painter_->drawImage(QRectF(viewport.x / ratio, viewport.y / ratio, viewport.width / ratio, viewport.height / ratio),
                        image);
}

}  // namespace tessaray
