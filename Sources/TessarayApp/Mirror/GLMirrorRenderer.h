#pragma once

#include "TessarayApp/Mirror/MirrorRenderer.h"

#include <QByteArray>
#include <QPointer>
#include <QSurfaceFormat>

#include <memory>

namespace tessaray {

// The mirror's picture through OpenGL 3.3 core in a QOpenGLWidget: one strip of four vertices over
// the viewport, texture 0 sampled clamp-to-edge and linear. An engine frame is one
// glTexSubImage2D straight from the ring's memory into the renderer's own texture; a capture
// slot's texture is made from its buffer the first time the slot is drawn. GL objects are deleted
// only on the GUI thread with the surface's context current: a slot texture whose last holder goes
// elsewhere is queued and deleted at the next paint.
class GLMirrorRenderer final : public MirrorRenderer {
public:
    GLMirrorRenderer();
    ~GLMirrorRenderer() override;
    GLMirrorRenderer(const GLMirrorRenderer&) = delete;
    GLMirrorRenderer& operator=(const GLMirrorRenderer&) = delete;

    // OpenGL 3.3, core profile.
    static QSurfaceFormat surfaceFormat();
    // Whether a context of that format can be made here. Main thread; checked once.
    static bool isSupported();
    // Whether that context draws on the processor (Mesa's llvmpipe, softpipe or its other software
    // rasterisers): each frame then costs the processor more than painting it without OpenGL,
    // since the window composes every frame through the same rasteriser. Main thread; checked once.
    static bool rastersInSoftware();
    // That context's GL_RENDERER string; empty where none can be made. Main thread; checked once.
    static QByteArray rendererName();
    // Whether a GL_RENDERER string names one of those software rasterisers.
    static bool isSoftwareRendererName(const QByteArray& renderer);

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
    QPointer<Surface> surface_;
};

}  // namespace tessaray
