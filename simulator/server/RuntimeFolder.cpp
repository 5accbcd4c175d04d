/*
 * Gives the process a temporary XDG_RUNTIME_DIR when it has none, and undoes that on destruction.
 */
#include "RuntimeFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Diagnostic.h"

namespace phonesim {

RuntimeFolder::RuntimeFolder() {
  const char* current = std::getenv("XDG_RUNTIME_DIR");
  if (current && *current) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/PhoneSimulator-runtime-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    writeDiagnostic("no runtime folder for Qt: " + std::string(std::strerror(errno)));
    return;
  }
  // mkdtemp has replaced the X's in pattern, so this is the real name; path_ stays empty on
  // failure, which tells the destructor to leave the environment alone.
  path_ = pattern;
  ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
}

RuntimeFolder::~RuntimeFolder() {
  if (path_.empty()) return;
  ::unsetenv("XDG_RUNTIME_DIR");
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace phonesim
