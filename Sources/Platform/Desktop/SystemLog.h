#pragma once

#include <string_view>

namespace tessaray {

namespace SystemLog {

// Writes one line to the system log (syslog, user facility, notice level).
void write(std::string_view line);

}  // namespace SystemLog
}  // namespace tessaray
