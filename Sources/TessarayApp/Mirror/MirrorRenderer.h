#pragma once

#include "DezuzOro/CaptureFrameRing.h"
#include "Platform/Media/PixelBuffer.h"
#include "TessarayApp/Mirror/TouchMap.h"

#include <cstddef>
#include <functional>
#include <optional>

class QWidget;

namespace tessaray {

// One engine frame's pixels where the ring holds them: height rows of bytesPerRow bytes, each
// pixel B, G, R and an alpha byte that means nothing.
struct EngineFramePixels {
    const std::byte* data = nullptr;
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
};

// How the mirror view's picture reaches the screen: a surface widget laid over the view, painted
// on the main thread. The view decides at every paint what is drawn; the renderer only copies
// engine frames into a picture of its own and draws that picture or a capture frame into a
// viewport, with alpha taken as 1. It is also the capture ring's texture cache: a capture slot's
// texture is the renderer's, made the first time the slot is drawn.
class MirrorRenderer : public CaptureTextureCache {
public:
    // The surface, made with the renderer and destroyed with it (or with the view it is a child of).
    virtual QWidget* surface() const = 0;
    // Runs whenever the surface paints; the drawing calls below are valid only inside it.
    virtual void setPaintHandler(std::function<void()> handler) = 0;
    // Asks for one paint soon; requests before it runs give that one paint.
    virtual void requestPaint() = 0;
    // Whether a requested paint will come: the surface is shown, not empty, in an exposed window.
    bool isExposed() const;

    // Drawing, inside the paint handler. Rectangles are in the drawable's pixels, from its top-left
    // corner.
    virtual Size drawableSize() const = 0;
    // The whole drawable in opaque black.
    virtual void clear() = 0;
    // Copies the frame into the renderer's own picture (taking the frame's size); its pixels have
    // all been read once this returns. False when the frame could not be copied.
    virtual bool upload(const EngineFramePixels& frame) = 0;
    // The size of the own picture; none before the first upload.
    virtual std::optional<Size> uploadedSize() const = 0;
    virtual void drawUploaded(const Rect& viewport) = 0;
    virtual void drawCapture(const CaptureFrameRing::Slot& slot, const Rect& viewport) = 0;

    // BGRA buffers whose rows are whole pixels (4-byte aligned), which both renderers view in place.
    bool canWrap(const PixelBuffer& pixels) const override;
    // Released textures are deleted at the next paint; nothing is kept to recycle.
    void flush() override {}
};

}  // namespace tessaray
