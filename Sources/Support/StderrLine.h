#pragma once

#include <string_view>

namespace tessaray {

// Writes `line` and a newline to standard error in one write, so lines from several threads
// never interleave. Lines start with the writer's component name ("DezuzOro: ...").
void writeStderrLine(std::string_view line);

}  // namespace tessaray
