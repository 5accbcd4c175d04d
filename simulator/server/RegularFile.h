#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace phonesim {

// Files the control socket writes (rendered frames) at paths a client names.
struct RegularFile {
  // Writes bytes as the whole content of the regular file at path: created with mode 0600 when
  // absent, truncated when present. Never through a symbolic link, and never anything but a
  // regular file: a named pipe or a device is refused rather than waited on (the open does not
  // block, and the file's type is checked before anything is written). nullopt on success, else
  // the reason.
  static std::optional<std::string> write(const std::string& path, std::string_view bytes);
};

}  // namespace phonesim
