// Proves that this machine can draw with OpenGL before the mirror view depends on it: a BGRA
// texture, the layout of the phone's frames, drawn in a QOpenGLWidget and read back.
#include <QOpenGLBuffer>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

// Two by two texels, top row first, each as blue, green, red, alpha bytes.
constexpr std::array<std::uint8_t, 16> texels = {
    0, 0, 255, 255,    0, 255, 0, 255,  // red, green
    255, 0, 0, 255,    255, 255, 255, 255,  // blue, white
};

// Qt calls initializeGL() once, with the context current, before the first paintGL().
// `initialised` turns true only at the end of that setup, so a failed link or a GL error leaves it
// false for the test to report.
class TextureWidget final : public QOpenGLWidget, protected QOpenGLFunctions {
public:
    bool initialised = false;

protected:
    void initializeGL() override {
        initializeOpenGLFunctions();
        // Clip space has y going up, while the first uploaded row lies at texture coordinate 0, so
        // y is flipped: the corner (-1, 1) gives (0, 0), the red texel, and (1, -1) gives (1, 1),
        // the white one.
        program_.addShaderFromSourceCode(QOpenGLShader::Vertex,
                                         "attribute vec2 position;\n"
                                         "varying vec2 coordinate;\n"
                                         "void main() {\n"
                                         "  coordinate = vec2(position.x + 1.0, 1.0 - position.y) * 0.5;\n"
                                         "  gl_Position = vec4(position, 0.0, 1.0);\n"
                                         "}\n");
        program_.addShaderFromSourceCode(QOpenGLShader::Fragment,
                                         "uniform sampler2D frame;\n"
                                         "varying vec2 coordinate;\n"
                                         "void main() { gl_FragColor = texture2D(frame, coordinate); }\n");
        // A location binding takes effect at the next link, so it has to come before link().
        // paintGL() relies on location 0.
        program_.bindAttributeLocation("position", 0);
        if (!program_.link()) return;

        glGenTextures(1, &texture_);
        glBindTexture(GL_TEXTURE_2D, texture_);
        // Nearest sampling keeps each texel's exact colour, which the test compares. The default
        // minifying filter also wants mipmaps, and only level 0 is uploaded.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        // GL_BGRA names the byte order of the source, so 0, 0, 255, 255 is read as opaque red.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_BGRA, GL_UNSIGNED_BYTE, texels.data());

        // In strip order: bottom left, bottom right, top left, top right, two triangles that fill
        // the viewport.
        const GLfloat quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
        vertices_.create();
        vertices_.bind();
        vertices_.allocate(quad, sizeof(quad));
        // GL keeps an error until it is asked for, so one check here covers the calls above.
        initialised = glGetError() == GL_NO_ERROR;
    }

    void paintGL() override {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        program_.bind();
        vertices_.bind();
        program_.enableAttributeArray(0);
        // The attribute reads from the buffer bound at this moment, two floats per vertex from
        // offset 0.
        program_.setAttributeBuffer(0, GL_FLOAT, 0, 2);
        // A sampler takes the number of a texture unit, not a texture's name: 0 goes with
        // GL_TEXTURE0.
        program_.setUniformValue("frame", 0);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, texture_);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }

private:
    QOpenGLShaderProgram program_;
    QOpenGLBuffer vertices_{QOpenGLBuffer::VertexBuffer};
    GLuint texture_ = 0;
};

TEST(GLTextureReadbackTest, ABgraTextureDrawsAndReadsBack) {
    TextureWidget widget;
    widget.resize(64, 64);
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
    const QImage image = widget.grabFramebuffer();
    ASSERT_TRUE(widget.initialised) << "shaders, texture or buffer failed";
    ASSERT_EQ(image.size(), QSize(64, 64));
    // The texture's top row at the top of the widget, each texel over a quarter.
    EXPECT_EQ(image.pixelColor(16, 16), QColor(255, 0, 0));
    // Pixel 48 of 64 is three quarters across and 16 is one quarter down: the right texel of the
    // top row, well away from its edges.
    EXPECT_EQ(image.pixelColor(48, 16), QColor(0, 255, 0));
    EXPECT_EQ(image.pixelColor(16, 48), QColor(0, 0, 255));
    EXPECT_EQ(image.pixelColor(48, 48), QColor(255, 255, 255));
}

}  // namespace
