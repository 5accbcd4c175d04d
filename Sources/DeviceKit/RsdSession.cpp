#include "RsdSession.h"

#include "EngineRuntimeFolder.h"
#include "Support/Environment.h"

namespace tessaray {

std::string RsdSession::defaultMetaPath() { return EngineRuntimeFolder::file("tessaray_rsd.json"); }

std::string RsdSession::defaultHidSocketPath() { return EngineRuntimeFolder::file("tessaray_hid.sock"); }

std::string RsdSession::defaultVideoSocketPath() { return EngineRuntimeFolder::file("tessaray_video.sock"); }

std::string RsdSession::metaPath() {
    auto path = Environment::get(std::string(metaPathVariable));
    if (!path || path->empty()) return defaultMetaPath();
    return std::move(*path);
}

}  // namespace tessaray
