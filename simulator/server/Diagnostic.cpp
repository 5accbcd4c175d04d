/*
 * Writes a prefixed line to standard error, resuming after a partial write and dropping the rest
 * once write returns zero or an error.
 */
#include "Diagnostic.h"

#include <unistd.h>

#include <string>

namespace phonesim {

void writeDiagnostic(std::string_view message) {
  std::string line = "PhoneSimulator: ";
  line.append(message);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace phonesim
