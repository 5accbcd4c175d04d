/*
 * Supplies the default paths of the engine's files and chooses the session file in use. metaPath()
 * asks the environment at each call, so the variable has to be set before the call that should see
 * it.
 */
#include "RsdSession.h"

#include "EngineRuntimeFolder.h"
#include "Support/Environment.h"

namespace tessaray {

std::string RsdSession::defaultMetaPath() { return EngineRuntimeFolder::file(EngineRuntimeFolder::sessionFileName); }

std::string RsdSession::defaultHidSocketPath() { return EngineRuntimeFolder::file(EngineRuntimeFolder::hidSocketName); }

std::string RsdSession::defaultVideoSocketPath() { return EngineRuntimeFolder::file(EngineRuntimeFolder::videoSocketName); }

std::string RsdSession::metaPath() {
    auto path = Environment::get(std::string(metaPathVariable));
    if (!path || path->empty()) return defaultMetaPath();
    return std::move(*path);
}

}  // namespace tessaray
