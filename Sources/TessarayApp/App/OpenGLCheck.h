#pragma once

namespace tessaray {

// Whether this display offers OpenGL: a context can be created and made current on an offscreen
// surface. Once the application object exists, on the GUI thread.
bool openGLAvailable();

}  // namespace tessaray
