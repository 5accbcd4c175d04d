#pragma once

#include <string_view>

namespace tessaray_engine::device_services {

// Whether `text` opens more than `limit` arrays and objects inside one another, counted outside
// strings. One pass over the bytes, so that a parser without a depth bound of its own can be
// given only text that is within it; text that is not JSON is left to the parser to refuse.
bool nestsDeeperThan(std::string_view text, int limit);

}  // namespace tessaray_engine::device_services
