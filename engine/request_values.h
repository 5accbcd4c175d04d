#pragma once

// How the control API takes values out of a request's JSON body.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tessaray_engine {

// The body as a JSON object (at most 64 levels deep); throws std::invalid_argument otherwise.
nlohmann::ordered_json jsonObjectBody(std::string_view body);

// False for false, null, 0, an empty text, an empty list and an empty object; true otherwise.
bool truthValue(const nlohmann::ordered_json& value);

// A number cut toward zero, true or false as 1 or 0, or a text of decimal digits with an
// optional sign and surrounding blanks. Anything else, or a value outside int's range, throws
// std::invalid_argument.
int integerValue(const nlohmann::ordered_json& value);

// A text as it is; null as ""; any other value as its JSON text.
std::string textValue(const nlohmann::ordered_json& value);

// The member under key, or fallback when the object has none.
const nlohmann::ordered_json& memberOr(const nlohmann::ordered_json& object, std::string_view key,
                                       const nlohmann::ordered_json& fallback);

}  // namespace tessaray_engine
