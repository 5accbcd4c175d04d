/*
 * Builds success and error replies and tests request ids.
 */
#include "ServiceReply.h"

#include <cstdint>
#include <utility>

namespace phonesim {

namespace {
constexpr std::uint64_t maxRequestId = 9007199254740992ull;  // 2^53
}

Json errorReply(const Json& id, std::string_view code, std::string_view message) {
  return Json{{"id", id}, {"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

Json okReply(const Json& id, Json result) {
  return Json{{"id", id}, {"ok", true}, {"result", std::move(result)}};
}

// Parsed numbers without a minus sign are unsigned and take the first branch; -1 takes the second
// and fails; 1.0 and null match neither.
bool validRequestId(const Json& id) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>() <= maxRequestId;
  if (id.is_number_integer()) return id.get<std::int64_t>() >= 0;
  return false;
}

}  // namespace phonesim
