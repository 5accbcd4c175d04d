/*
 * Answers two questions for the renderers: whether a requested paint can be expected to arrive,
 * and whether a pixel buffer's layout lets it be drawn in place.
 */
#include "TessarayApp/Mirror/MirrorRenderer.h"

#include <QWidget>
#include <QWindow>

#include <cstdint>

namespace tessaray {

bool MirrorRenderer::isExposed() const {
    const QWidget* view = surface();
    if (!view || !view->isVisible() || view->size().isEmpty()) return false;
    // The window handle is null until the native window exists.
    const QWindow* window = view->window()->windowHandle();
    return window && window->isExposed();
}

bool MirrorRenderer::canWrap(const PixelBuffer& pixels) const {
    return pixels.pixelFormat() == PixelBuffer::formatBGRA && pixels.bytesPerRow() % PixelBuffer::bytesPerPixelBGRA == 0 &&
           (reinterpret_cast<std::uintptr_t>(pixels.data()) % PixelBuffer::bytesPerPixelBGRA) == 0;
}

}  // namespace tessaray
