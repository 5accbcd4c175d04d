/*
 * Makes a temporary folder and exports it as XDG_RUNTIME_DIR, with path_ recording whether the
 * destructor has anything to undo.
 */
#include "TessarayApp/App/RuntimeFolder.h"

#include "Support/Environment.h"
#include "Support/StderrLine.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tessaray {

RuntimeFolder::RuntimeFolder() {
    const auto current = Environment::get("XDG_RUNTIME_DIR");
    if (current && !current->empty()) return;
    const auto tmp = Environment::get("TMPDIR");
    // A TMPDIR that is unset or relative gives way to /tmp; mkdtemp replaces the six X's in place,
    // so pattern then holds the real name.
    std::string pattern = (tmp && tmp->starts_with('/') ? *tmp : std::string("/tmp")) + "/Tessaray-runtime-XXXXXX";
    // mkdtemp makes the folder with mode 0700 under a name nobody can predict.
    if (!::mkdtemp(pattern.data())) {
        writeStderrLine("Tessaray: no runtime folder for Qt: " + std::string(std::strerror(errno)));
        return;
    }
    path_ = pattern;
    Environment::set("XDG_RUNTIME_DIR", path_);
}

RuntimeFolder::~RuntimeFolder() {
    // Empty means this object set no variable, so none is unset.
    if (path_.empty()) return;
    Environment::unset("XDG_RUNTIME_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace tessaray
