#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace phonesim {

// Files at paths a client names: rendered frames the control socket writes, the layout file it
// reads.
struct RegularFile {
  // The whole content of the regular file at path, when it holds at most maxBytes; nullopt when
  // it is absent, not a regular file (never through a symbolic link, never waiting on a named
  // pipe), unreadable or longer.
  static std::optional<std::string> read(const std::string& path, std::size_t maxBytes);

  // Writes bytes as the whole content of the regular file at path: created with mode 0600 when
  // absent, truncated when present. Never through a symbolic link, and never anything but a
  // regular file: a named pipe or a device is refused rather than waited on (the open does not
  // block, and the file's type is checked before anything is written). nullopt on success, else
  // the reason.
  static std::optional<std::string> write(const std::string& path, std::string_view bytes);
};

}  // namespace phonesim
