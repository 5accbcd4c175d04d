#pragma once

// The engine's JSON text: the bytes of every reply of the control API and of the session file.
//   - ", " between members and items, ": " after keys, all on one line;
//   - keys in the order the object holds them (ordered_json keeps insertion order);
//   - every character outside printable ASCII as a \u escape with lower-case hexadecimal
//     (\ud83d\ude00 for U+1F600), except \" \\ \b \f \n \r \t; "/" is not escaped; bytes that
//     are not UTF-8 are written as \ufffd;
//   - integers in decimal; floating numbers in the shortest form that reads back to the same
//     value, as 1.0, 0.0001, 1e-05, 1e+16 (fixed notation for exponents -4 to 15, ".0" added to
//     whole numbers); a number that is not finite as null, since JSON has no text for it;
//   - true, false, null.

#include <nlohmann/json.hpp>
#include <string>

namespace tessaray_engine {

std::string jsonText(const nlohmann::ordered_json& value);

// The floating-number form above, on its own.
std::string floatText(double value);

}  // namespace tessaray_engine
