#include "Platform/Desktop/SystemLog.h"

#include <climits>
#include <syslog.h>

namespace tessaray {

void SystemLog::write(std::string_view line) {
    const int length = line.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(line.size());
    // The line is data, never a format.
    ::syslog(LOG_USER | LOG_NOTICE, "%.*s", length, line.data());
}

}  // namespace tessaray
