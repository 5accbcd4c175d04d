/*
 * Turns a request's body into a JSON object and its members into C++ values. jsonObjectBody parses
 * the text and refuses a root that is not an object; a member picked with memberOr can then go
 * through truthValue, integerValue or textValue. These accept several JSON types for one meaning,
 * and of the three integerValue is the one that refuses values by its own checks, with
 * std::invalid_argument.
 */
#include "request_values.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "json_text.h"
#include "ordered_json_reader.h"

namespace tessaray_engine {
namespace {

constexpr int depthLimit = 64;

[[noreturn]] void notAnInteger(const nlohmann::ordered_json& value) {
  throw std::invalid_argument("not an integer: " + jsonText(value));
}

// The range is checked while the value is still a long double, since casting a number outside
// int's range is undefined.
int checkedInt(long double value, const nlohmann::ordered_json& original) {
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) notAnInteger(original);
  return static_cast<int>(value);
}

}  // namespace

nlohmann::ordered_json jsonObjectBody(std::string_view body) {
  nlohmann::ordered_json parsed = readOrderedJson(body, depthLimit);
  if (!parsed.is_object()) throw std::invalid_argument("body is not a JSON object");
  return parsed;
}

bool truthValue(const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::null: return false;
    case Type::boolean: return value.get<bool>();
    case Type::number_integer: return value.get<std::int64_t>() != 0;
    case Type::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Type::number_float: return value.get<double>() != 0.0;
    // Only the length counts: the texts "false" and "0" are true.
    case Type::string: return !value.get_ref<const std::string&>().empty();
    case Type::array:
    case Type::object: return !value.empty();
    case Type::binary:
    case Type::discarded: return true;
  }
  return true;
}

int integerValue(const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::boolean: return value.get<bool>() ? 1 : 0;
    case Type::number_integer: return checkedInt(static_cast<long double>(value.get<std::int64_t>()), value);
    case Type::number_unsigned: return checkedInt(static_cast<long double>(value.get<std::uint64_t>()), value);
    // Cut before the range check, so 2147483647.9 passes as 2147483647, and -3.7 gives -3.
    case Type::number_float: return checkedInt(std::trunc(static_cast<long double>(value.get<double>())), value);
    case Type::string: {
      std::string_view text = value.get_ref<const std::string&>();
      constexpr std::string_view blanks = " \t\n\r\f\v";
      const std::size_t first = text.find_first_not_of(blanks);
      if (first == std::string_view::npos) notAnInteger(value);
      text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
      // std::from_chars takes a minus but no plus, so one plus is dropped: "+5" is read as "5".
      // "+-5" keeps its plus and is refused, as is a lone "+".
      if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
      int parsed = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      // The whole text must be used up: "12px" stops at the p and "4.5" at the point, so both are
      // refused, though the number 4.5 gives 4.
      if (error != std::errc() || end != text.data() + text.size()) notAnInteger(value);
      return parsed;
    }
    default: notAnInteger(value);
  }
}

std::string textValue(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return jsonText(value);
}

// The result refers into object or to fallback, so both must outlive it; a temporary fallback
// would dangle. A member that is present but null is returned as null.
const nlohmann::ordered_json& memberOr(const nlohmann::ordered_json& object, std::string_view key,
                                       const nlohmann::ordered_json& fallback) {
  const auto found = object.find(key);
  return found == object.end() ? fallback : *found;
}

}  // namespace tessaray_engine
