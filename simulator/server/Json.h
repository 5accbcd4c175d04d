#pragma once

#include <nlohmann/json.hpp>

namespace phonesim {

// Every JSON object the simulator reads or writes; ordered so that replies keep the key order
// PROTOCOL.md shows.
using Json = nlohmann::ordered_json;

// Serialises without throwing on text that is not UTF-8 (typed text, names from the command
// line): bad bytes become U+FFFD.
inline std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace phonesim
