#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace phonesim {

// Client text that a reply or a log entry names (an operation, a message type): at most
// maxEchoedBytes of it, cut between whole UTF-8 characters and followed by "..." when cut, so
// that what a client sent never makes what we keep or send back larger.
inline constexpr std::size_t maxEchoedBytes = 64;
std::string echoed(std::string_view text);

}  // namespace phonesim
