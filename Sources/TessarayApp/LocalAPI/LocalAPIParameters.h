#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// Reading one request parameter: it counts only when its key is present and its value has the
// kind the parameter needs. Routes take numbers and booleans for each other where the value is
// exact (true is 1, 1 is true, 2 is no boolean); script steps take each kind only as itself.
namespace LocalAPIParameters {

enum class Kinds { bridged, strict };

std::optional<double> number(const nlohmann::json& object, std::string_view key, Kinds kinds);
// An integral value that fits a signed 64-bit integer (300 and 300.0; not 300.5).
std::optional<std::int64_t> integer(const nlohmann::json& object, std::string_view key, Kinds kinds);
std::optional<bool> boolean(const nlohmann::json& object, std::string_view key, Kinds kinds);
std::optional<std::string> string(const nlohmann::json& object, std::string_view key);

// The body as a JSON object; an empty object when it is empty, not JSON, or not an object.
nlohmann::json requestObject(std::string_view body);

}  // namespace LocalAPIParameters
}  // namespace tessaray
