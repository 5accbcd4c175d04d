// What the telemetry says draws the picture, on an X server whose OpenGL is Mesa's software
// rasteriser: never plain "OpenGL" while the processor paints.
#include "../AppDelegateFixture.h"

#include "TessarayApp/Chrome/DeviceTelemetryPanel.h"
#include "TessarayApp/Mirror/GLMirrorRenderer.h"

#include <QGuiApplication>
#include <QOpenGLWidget>

namespace tessaray::testing {
namespace {

TEST_F(AppDelegateTest, TheTelemetryNamesTheRendererTheMirrorDrawsWith) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "not on X11";
    EnvironmentScope renderer({"TESSARAY_RENDERER"});
    launch();
    advance(DeviceTelemetryPanel::pollInterval);
    const auto rows = app->telemetryPanel()->detailRows();
    ASSERT_GE(rows.size(), 2u);
    ASSERT_EQ(rows[1].first.toStdString(), "Rendering API");
    const std::string shown = rows[1].second.toStdString();
    const std::string driver = GLMirrorRenderer::rendererName().toStdString();
    ASSERT_FALSE(driver.empty()) << "this X server offers no OpenGL 3.3";
    if (app->mirrorView()->findChild<QOpenGLWidget*>()) {
        EXPECT_EQ(shown, "OpenGL 3.3 · " + driver);
    } else {
        // Mesa's llvmpipe: the mirror paints without OpenGL, and says why.
        EXPECT_TRUE(GLMirrorRenderer::rastersInSoftware()) << driver;
        EXPECT_EQ(shown, "Raster on the processor (OpenGL is software: " + driver + ")");
    }
}

}  // namespace
}  // namespace tessaray::testing
