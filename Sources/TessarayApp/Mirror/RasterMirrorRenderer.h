#pragma once

#include "TessarayApp/Mirror/MirrorRenderer.h"

#include <QImage>
#include <QPointer>

class QPainter;

namespace tessaray {

// The mirror's picture painted with QPainter, for platforms without OpenGL (offscreen, tests):
// capture frames are images over their own buffers, engine frames are copied into an image of
// the renderer's own, and both are painted smoothly into the viewport.
class RasterMirrorRenderer final : public MirrorRenderer {
public:
    RasterMirrorRenderer();
    ~RasterMirrorRenderer() override;
    RasterMirrorRenderer(const RasterMirrorRenderer&) = delete;
    RasterMirrorRenderer& operator=(const RasterMirrorRenderer&) = delete;

    QWidget* surface() const override;
    void setPaintHandler(std::function<void()> handler) override;
    void requestPaint() override;

    Size drawableSize() const override;
    void clear() override;
    bool upload(const EngineFramePixels& frame) override;
    std::optional<Size> uploadedSize() const override;
    void drawUploaded(const Rect& viewport) override;
    void drawCapture(const CaptureFrameRing::Slot& slot, const Rect& viewport) override;

private:
    class Surface;
    void drawImage(const QImage& image, const Rect& viewport);

    QPointer<Surface> surface_;
    std::function<void()> paintHandler_;
    // Set while the surface paints.
    QPainter* painter_ = nullptr;
    QImage picture_;
};

}  // namespace tessaray
