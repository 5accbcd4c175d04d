#include "StderrLine.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace tessaray {

void writeStderrLine(std::string_view line) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    const char* data = buffer.data();
    std::size_t left = buffer.size();
    // One write for a line that fits the pipe's atomic size; continue only after a partial write.
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace tessaray
