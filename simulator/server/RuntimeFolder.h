#pragma once

#include <string>

namespace phonesim {

// Qt's platforms expect XDG_RUNTIME_DIR and warn on every start without it. When it is unset or
// empty, a private folder (mkdtemp, mode 0700) under $TMPDIR, or /tmp, stands in for it for
// this process, and goes away with everything in it when the RuntimeFolder does. Create it
// before the QGuiApplication and let it outlive it.
class RuntimeFolder {
 public:
  RuntimeFolder();
  ~RuntimeFolder();
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;

  // The folder made, or empty when XDG_RUNTIME_DIR was already set (or none could be made).
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace phonesim
