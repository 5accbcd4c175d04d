/*
 * Looks up and checks the arguments of a fault request, and names the offending key in each
 * ControlError. The count check builds on the whole-number check, which builds on the lookup of a
 * required key.
 */
#include "FaultArguments.h"

#include <string>

#include "ControlError.h"

namespace phonesim {

const Json& faultArgument(const Json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end()) throw ControlError(std::string("fault needs \"") + key + "\"");
  return *it;
}

std::int64_t faultWholeNumber(const Json& request, const char* key, std::int64_t maximum) {
  const Json& value = faultArgument(request, key);
  // The type is tested first, so the conversions see only integers: 2.0 is refused because JSON
  // holds it as a float.
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
      value.get<std::int64_t>() > maximum) {
    throw ControlError(std::string("\"") + key + "\" must be a whole number from 0 to " +
                       std::to_string(maximum));
  }
  return value.get<std::int64_t>();
}

std::optional<std::uint64_t> faultCount(const Json& request) {
  if (!request.contains("count")) return std::nullopt;
  auto count = faultWholeNumber(request, "count", 1'000'000'000);
  if (count == 0) throw ControlError("\"count\" must be at least 1");
  return static_cast<std::uint64_t>(count);
}

}  // namespace phonesim
