#pragma once

#include <string>

namespace tessaray {

// Qt's platforms expect XDG_RUNTIME_DIR and warn on every start without it. When it is unset or
// empty, a private folder (mode 0700) under $TMPDIR, or /tmp, stands in for it for this process
// and the engine it starts, and goes away with everything in it when the RuntimeFolder does.
// Make it before the application object and let it outlive it.
class RuntimeFolder {
public:
    RuntimeFolder();
    ~RuntimeFolder();
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;

    // The folder made; empty when XDG_RUNTIME_DIR was set already, or none could be made.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace tessaray
