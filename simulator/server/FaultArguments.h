#pragma once

#include <cstdint>
#include <optional>

#include "Json.h"

namespace phonesim {

// Arguments of the control "fault" request; each throws ControlError naming what is wrong.
const Json& faultArgument(const Json& request, const char* key);
std::int64_t faultWholeNumber(const Json& request, const char* key, std::int64_t maximum);
// "count": absent (nullopt: until cleared) or 1 to 10^9.
std::optional<std::uint64_t> faultCount(const Json& request);

}  // namespace phonesim
