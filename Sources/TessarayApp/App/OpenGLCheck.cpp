#include "TessarayApp/App/OpenGLCheck.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>

#include <dlfcn.h>
#include <link.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessaray {
namespace {

// Mesa's GL drivers keep tables they build once for the process; when the display closes, the
// driver is unloaded and those tables are left behind with nothing referring to them. Keeping
// the drivers loaded for the life of the process keeps them referenced until it ends.
void keepGLDriversLoaded() {
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* found) {
            const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
            if (name.ends_with("_dri.so")) static_cast<std::vector<std::string>*>(found)->emplace_back(name);
            return 0;
        },
        &drivers);
    // Opened again outside the iteration, which holds the loader's list.
    for (const auto& driver : drivers) dlopen(driver.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

bool openGLAvailable() {
    QOpenGLContext context;
    if (!context.create()) return false;
    keepGLDriversLoaded();
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface)) return false;
    context.doneCurrent();
    return true;
}

}  // namespace tessaray
