#include "RsdSession.h"

#include "Support/Environment.h"

namespace tessaray {

std::string RsdSession::metaPath() {
    auto path = Environment::get(std::string(metaPathVariable));
    if (!path || path->empty()) return std::string(defaultMetaPath);
    return std::move(*path);
}

}  // namespace tessaray
