/*
 * Draws the mirror's picture inside a QOpenGLWidget and tells whether this machine can do so. The
 * renderer's methods forward to the surface, which owns the GL objects and runs the paint handler
 * from paintGL(). Uploading, clearing and drawing issue GL calls without making the context
 * current themselves, so they belong inside that handler. Engine frames overwrite one texture,
 * while each capture slot keeps its own. A generation number shared by the surface and those slot
 * textures tells which context a texture was made in, so one that outlives its context is made
 * again instead of drawn.
 */
#include "TessarayApp/Mirror/GLMirrorRenderer.h"

#include <QOffscreenSurface>
#include <QOpenGLBuffer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLShaderProgram>
#include <QOpenGLVertexArrayObject>
#include <QOpenGLWidget>
#include <QtGlobal>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tessaray {

namespace {

// The two attribute locations must agree with the pointers set in initializeGL().
constexpr const char* vertexSource = R"(#version 330 core
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 coordinate;
out vec2 uv;
void main() {
    uv = coordinate;
    gl_Position = vec4(position, 0.0, 1.0);
}
)";

// The frames' alpha bytes carry nothing, so the picture is opaque.
constexpr const char* fragmentSource = R"(#version 330 core
uniform sampler2D frame;
in vec2 uv;
out vec4 colour;
void main() {
    colour = vec4(texture(frame, uv).rgb, 1.0);
}
)";

// Per vertex of the strip: clip position, then texture coordinate (the texture's first row is the
// picture's top).
constexpr GLfloat strip[] = {
    -1, -1, 0, 1,
    1, -1, 1, 1,
    -1, 1, 0, 0,
    1, 1, 1, 0,
};

// Names of capture textures to delete at the next paint, put here by the textures whose last
// holder let go (often on the capture's frame queue). Every context of the surface is a new
// generation: names of an older one went with it and are not queued.
struct TextureTrash {
    std::mutex lock;
    std::vector<GLuint> names;
    std::uint64_t generation = 0;
};

// Owns one texture name on behalf of whoever shares it. The last holder may let go on a thread
// without a GL context, so the destructor makes no GL call and only queues the name. The reference
// to the trash is weak: once the surface is gone there is no queue left to fill.
struct CaptureTexture {
    CaptureTexture(GLuint n, std::uint64_t g, std::weak_ptr<TextureTrash> t) : name(n), generation(g), trash(std::move(t)) {}
    CaptureTexture(const CaptureTexture&) = delete;
    CaptureTexture& operator=(const CaptureTexture&) = delete;
    ~CaptureTexture() {
        const auto bin = trash.lock();
        if (!bin) return;
        std::lock_guard guard(bin->lock);
        // A name means something only in the context that made it. In a later context the same
        // number may belong to another texture, which deleting it would destroy.
        if (bin->generation == generation) bin->names.push_back(name);
    }
    const GLuint name;
    const std::uint64_t generation;
    const std::weak_ptr<TextureTrash> trash;
};

// Pixels to glViewport's integers: edges rounded, so that neighbouring rectangles meet.
struct PixelRect {
    GLint x, y;
    GLsizei width, height;
};

// Turns a rectangle measured from the top into glViewport's, which counts from the bottom. In a
// drawable 800 high, edges at 100.4 and 700.6 round to 100 and 701, giving y = 800 - 701 = 99 and
// a height of 601.
PixelRect bottomUp(const Rect& rect, double drawableHeight) {
    const auto left = std::lround(rect.minX());
    const auto right = std::lround(rect.maxX());
    const auto top = std::lround(rect.minY());
    const auto bottom = std::lround(rect.maxY());
    const auto height = std::lround(drawableHeight);
    return {static_cast<GLint>(left), static_cast<GLint>(height - bottom), static_cast<GLsizei>(right - left),
            static_cast<GLsizei>(bottom - top)};
}

}  // namespace

class GLMirrorRenderer::Surface final : public QOpenGLWidget, protected QOpenGLFunctions_3_3_Core {
public:
    Surface() : trash_(std::make_shared<TextureTrash>()) { setFormat(surfaceFormat()); }
    ~Surface() override {
        // The base class destroys the context after this body, when this is no Surface any more:
        // its notice must not reach releaseGL() then.
        QObject::disconnect(contextGone_);
        releaseGL();
    }
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    std::function<void()> paintHandler;

    // The size in device pixels, not widget units: a width of 401 at a ratio of 1.5 is 601.5,
    // rounded to 602.
    Size drawable() const {
        const double ratio = devicePixelRatioF();
        return {std::round(width() * ratio), std::round(height() * ratio)};
    }

    // glClear ignores the viewport, so the bars around the picture turn black too.
    void clearDrawable() {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }

    // Returns false for an empty frame or a row that is not a whole number of pixels, since GL
    // takes the row length in pixels. The texture's storage is allocated anew only when the frame
    // size changes.
    bool upload(const EngineFramePixels& frame) {
        if (frame.width < 1 || frame.height < 1 || frame.bytesPerRow % PixelBuffer::bytesPerPixelBGRA != 0) return false;
        // GL errors stay set until read: an older one would pass for a failure of this upload in
        // the check below.
        discardErrors();
        if (picture_ == 0) picture_ = makeTexture();
        glBindTexture(GL_TEXTURE_2D, picture_);
        if (pictureWidth_ != frame.width || pictureHeight_ != frame.height) {
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, frame.width, frame.height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
            pictureWidth_ = frame.width;
            pictureHeight_ = frame.height;
        }
        // Client memory, no unpack buffer: the bytes have been read when the call returns, so the
        // engine may reuse the slot at once.
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        setRowLength(frame.bytesPerRow);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, frame.width, frame.height, GL_BGRA, GL_UNSIGNED_BYTE, frame.data);
        // The row length is context state; left set, it would skew later uploads whose rows are
        // tightly packed.
        setRowLength(0);
        glBindTexture(GL_TEXTURE_2D, 0);
        const bool uploaded = glGetError() == GL_NO_ERROR;
        // With the size at zero, uploadedSize() reports no picture, drawUploaded() draws nothing,
        // and the next upload allocates the storage afresh under the same name.
        if (!uploaded) pictureWidth_ = pictureHeight_ = 0;
        return uploaded;
    }

    std::optional<Size> uploadedSize() const {
        if (pictureWidth_ == 0) return std::nullopt;
        return Size{static_cast<double>(pictureWidth_), static_cast<double>(pictureHeight_)};
    }

    void drawUploaded(const Rect& viewport) {
        if (pictureWidth_ != 0) drawTexture(picture_, viewport);
    }

    // Uses the slot's texture if it was made in the current context, else makes one from the
    // slot's pixels and stores it for later draws. When that fails nothing is stored, so the next
    // draw tries again.
    void drawCapture(const CaptureFrameRing::Slot& slot, const Rect& viewport) {
        if (!slot.texture) return;
        auto texture = std::static_pointer_cast<CaptureTexture>(slot.texture->get());
        if (!texture || texture->generation != generation_) {
            texture = makeCaptureTexture(slot.pixels);
            if (!texture) return;
            slot.texture->set(texture);
        }
        drawTexture(texture->name, viewport);
    }

protected:
    // Qt calls this once for each new context, before the first paintGL() in it, so everything
    // tied to a context is built here.
    void initializeGL() override {
        initializeOpenGLFunctions();
        {
            std::lock_guard guard(trash_->lock);
            // releaseGL() raises the number as well: the first context is 1, its release makes 2,
            // and the next context is 3.
            generation_ = ++trash_->generation;
        }
        program_ = std::make_unique<QOpenGLShaderProgram>();
        if (!program_->addShaderFromSourceCode(QOpenGLShader::Vertex, vertexSource) ||
            !program_->addShaderFromSourceCode(QOpenGLShader::Fragment, fragmentSource) || !program_->link())
            qFatal("FrameView: cannot build the drawing program: %s", qPrintable(program_->log()));
        program_->bind();
        program_->setUniformValue("frame", 0);
        program_->release();

        // The vertex array must be bound while the attributes are set: it records them together
        // with their buffer, so drawing later needs only the array.
        vertexArray_.create();
        vertexArray_.bind();
        vertices_.create();
        vertices_.bind();
        vertices_.allocate(strip, sizeof(strip));
        glEnableVertexAttribArray(0);
        // Each vertex is four floats, 16 bytes: the position starts at byte 0, the coordinate at
        // byte 8.
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat), nullptr);
        glEnableVertexAttribArray(1);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat),
                              reinterpret_cast<const void*>(2 * sizeof(GLfloat)));
        vertexArray_.release();
        vertices_.release();

        // The surface may move to another window, which gives it a new context.
        QObject::disconnect(contextGone_);
        contextGone_ = QObject::connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] { releaseGL(); });
        ready_ = true;
    }

    void paintGL() override {
        emptyTrash();
        if (paintHandler)
            paintHandler();
        else
            clearDrawable();
    }

private:
    void discardErrors() {
        // The limit ends the loop even if glGetError() keeps reporting errors, as it can without a
        // working context.
        for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
        }
    }

    void setRowLength(std::size_t bytesPerRow) {
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        // For a picture 1080 pixels wide with rows of 4352 bytes this gives 1088, so GL skips the
        // 8 padding pixels after each row.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(bytesPerRow / PixelBuffer::bytesPerPixelBGRA));
    }

    // Leaves the new texture bound, which both callers rely on for the upload that follows.
    GLuint makeTexture() {
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(GL_TEXTURE_2D, name);
        // The default minifying filter needs mipmaps; without them the texture would be incomplete
        // and could not be sampled.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        return name;
    }

    std::shared_ptr<CaptureTexture> makeCaptureTexture(const PixelBuffer& pixels) {
        if (pixels.width() < 1 || pixels.height() < 1 || pixels.bytesPerRow() % PixelBuffer::bytesPerPixelBGRA != 0)
            return nullptr;
        discardErrors();
        const GLuint name = makeTexture();
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        setRowLength(pixels.bytesPerRow());
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, pixels.width(), pixels.height(), 0, GL_BGRA, GL_UNSIGNED_BYTE,
                     pixels.data());
        setRowLength(0);
        glBindTexture(GL_TEXTURE_2D, 0);
        if (glGetError() != GL_NO_ERROR) {
            // No CaptureTexture owns the name yet, so it must be deleted here.
            glDeleteTextures(1, &name);
            return nullptr;
        }
        return std::make_shared<CaptureTexture>(name, generation_, trash_);
    }

    void drawTexture(GLuint name, const Rect& viewport) {
        const auto rect = bottomUp(viewport, drawable().height);
        // glViewport rejects negative sizes, and an empty rectangle shows nothing.
        if (rect.width <= 0 || rect.height <= 0) return;
        glViewport(rect.x, rect.y, rect.width, rect.height);
        program_->bind();
        vertexArray_.bind();
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, name);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glBindTexture(GL_TEXTURE_2D, 0);
        vertexArray_.release();
        program_->release();
    }

    // With the context current.
    void emptyTrash() {
        std::vector<GLuint> names;
        {
            std::lock_guard guard(trash_->lock);
            // Swapping keeps the lock short: a thread dropping a texture does not wait for the GL
            // deletion.
            names.swap(trash_->names);
        }
        if (!names.empty()) glDeleteTextures(static_cast<GLsizei>(names.size()), names.data());
    }

    // Everything of the current context, which goes away next (or the surface does).
    void releaseGL() {
        // Both the destructor and the context's notice come here. The flag makes a second call, or
        // one before any context existed, do nothing.
        if (!ready_) return;
        ready_ = false;
        makeCurrent();
        emptyTrash();
        {
            // Slot textures still held elsewhere were made in this context and die with it.
            std::lock_guard guard(trash_->lock);
            ++trash_->generation;
        }
        if (picture_ != 0) glDeleteTextures(1, &picture_);
        // Zero makes upload() create a new texture in the next context instead of binding a name
        // from this one.
        picture_ = 0;
        pictureWidth_ = pictureHeight_ = 0;
        vertices_.destroy();
        vertexArray_.destroy();
        program_.reset();
        doneCurrent();
    }

    const std::shared_ptr<TextureTrash> trash_;
    std::uint64_t generation_ = 0;
    bool ready_ = false;
    QMetaObject::Connection contextGone_;
    std::unique_ptr<QOpenGLShaderProgram> program_;
    QOpenGLVertexArrayObject vertexArray_;
    QOpenGLBuffer vertices_{QOpenGLBuffer::VertexBuffer};
    GLuint picture_ = 0;
    // Zero means there is no usable picture, even while picture_ still holds a name.
    int pictureWidth_ = 0;
    int pictureHeight_ = 0;
};

GLMirrorRenderer::GLMirrorRenderer() : surface_(new Surface) {}

// The pointer is a QPointer, so it is null if a parent widget has already deleted the surface, and
// deleting null does nothing. The null checks in the methods below cover the same case.
GLMirrorRenderer::~GLMirrorRenderer() { delete surface_.data(); }

QSurfaceFormat GLMirrorRenderer::surfaceFormat() {
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    return format;
}

namespace {

// What one context of the mirror's format tells about this machine's OpenGL: made once, on the
// main thread, for both questions.
struct GLProbe {
    bool supported = false;
    QByteArray renderer;
};

// Each early return keeps what was learnt so far: the format can be supported while the renderer
// name stays empty because no offscreen surface could be made current.
const GLProbe& glProbe() {
    static const GLProbe probe = [] {
        GLProbe result;
        QOpenGLContext context;
        context.setFormat(GLMirrorRenderer::surfaceFormat());
        if (!context.create()) return result;
        const auto format = context.format();
        // The context may differ from what was requested, so its actual format is checked: OpenGL
        // ES is refused, and the pairs compare the major version first, so 4.1 passes and 3.2 does
        // not.
        result.supported = format.renderableType() == QSurfaceFormat::OpenGL &&
                           std::make_pair(format.majorVersion(), format.minorVersion()) >= std::make_pair(3, 3);
        QOffscreenSurface surface;
        surface.setFormat(format);
        surface.create();
        if (!surface.isValid() || !context.makeCurrent(&surface)) return result;
        if (const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER)))
            result.renderer = QByteArray(name);
        context.doneCurrent();
        return result;
    }();
    return probe;
}

}  // namespace

bool GLMirrorRenderer::isSupported() { return glProbe().supported; }

// An empty name matches nothing, so an unknown renderer does not count as software.
bool GLMirrorRenderer::rastersInSoftware() { return isSoftwareRendererName(glProbe().renderer); }

QByteArray GLMirrorRenderer::rendererName() { return glProbe().renderer; }

bool GLMirrorRenderer::isSoftwareRendererName(const QByteArray& renderer) {
    // Matched anywhere in the string and by exact case, so details after the name do not matter.
    for (const char* software : {"llvmpipe", "softpipe", "Software Rasterizer", "SWR"})
        if (renderer.contains(software)) return true;
    return false;
}

QWidget* GLMirrorRenderer::surface() const { return surface_.data(); }

void GLMirrorRenderer::setPaintHandler(std::function<void()> handler) {
    if (surface_) surface_->paintHandler = std::move(handler);
}

void GLMirrorRenderer::requestPaint() {
    // update() only schedules a paint, and Qt merges several requests made before it runs into
    // one.
    if (surface_) surface_->update();
}

Size GLMirrorRenderer::drawableSize() const { return surface_ ? surface_->drawable() : Size{}; }

void GLMirrorRenderer::clear() {
    if (surface_) surface_->clearDrawable();
}

bool GLMirrorRenderer::upload(const EngineFramePixels& frame) { return surface_ && surface_->upload(frame); }

std::optional<Size> GLMirrorRenderer::uploadedSize() const {
    return surface_ ? surface_->uploadedSize() : std::nullopt;
}

void GLMirrorRenderer::drawUploaded(const Rect& viewport) {
    if (surface_) surface_->drawUploaded(viewport);
}

void GLMirrorRenderer::drawCapture(const CaptureFrameRing::Slot& slot, const Rect& viewport) {
    if (surface_) surface_->drawCapture(slot, viewport);
}

}  // namespace tessaray
