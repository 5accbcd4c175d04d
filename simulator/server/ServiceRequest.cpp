/*
 * Reads typed arguments out of one request's JSON object. The getters fetch a value through
 * member, which refuses a missing key, and then test its type and bounds; a failed test throws a
 * ServiceError that the connection turns into an error reply. The object is borrowed, so returned
 * references are valid only while the message lives.
 */
#include "ServiceRequest.h"

#include "ServiceError.h"

namespace phonesim {
namespace {

[[noreturn]] void badArgument(std::string_view key, std::string_view what) {
  throw ServiceError("bad_request", "\"" + std::string(key) + "\" " + std::string(what));
}

}  // namespace

bool ServiceRequest::has(std::string_view key) const {
  return message_.contains(std::string(key));
}

const Json& ServiceRequest::member(std::string_view key) const {
  auto it = message_.find(std::string(key));
  if (it == message_.end()) badArgument(key, "is required");
  return *it;
}

// Relies on readLoop having checked that op is a string.
const std::string& ServiceRequest::op() const { return message_.at("op").get_ref<const std::string&>(); }

std::string ServiceRequest::text(std::string_view key, std::size_t maxLength) const {
  const Json& value = member(key);
  if (!value.is_string()) badArgument(key, "must be a string");
  const auto& text = value.get_ref<const std::string&>();
  // Counts bytes, not characters: in UTF-8 "é" takes two.
  if (text.empty() || text.size() > maxLength) {
    badArgument(key, "must be 1 to " + std::to_string(maxLength) + " bytes");
  }
  return text;
}

std::int64_t ServiceRequest::integer(std::string_view key, std::int64_t minimum,
                                     std::int64_t maximum) const {
  const Json& value = member(key);
  std::int64_t number = 0;
  if (value.is_number_unsigned()) {
    auto raw = value.get<std::uint64_t>();
    // Compared before the cast, because 18446744073709551615 would turn into -1 and could pass a
    // range that allows negatives.
    if (raw > static_cast<std::uint64_t>(maximum)) badArgument(key, "is out of range");
    number = static_cast<std::int64_t>(raw);
  } else if (value.is_number_integer()) {
    number = value.get<std::int64_t>();
  } else {
    badArgument(key, "must be a whole number");
  }
  if (number < minimum || number > maximum) {
    badArgument(key, "must be from " + std::to_string(minimum) + " to " + std::to_string(maximum));
  }
  return number;
}

bool ServiceRequest::flag(std::string_view key) const {
  const Json& value = member(key);
  if (!value.is_boolean()) badArgument(key, "must be true or false");
  return value.get<bool>();
}

// Only a missing key gives absentValue; a key holding null is still refused.
bool ServiceRequest::flag(std::string_view key, bool absentValue) const {
  if (!has(key)) return absentValue;
  return flag(key);
}

const Json& ServiceRequest::array(std::string_view key, std::size_t maxSize) const {
  const Json& value = member(key);
  if (!value.is_array()) badArgument(key, "must be an array");
  if (value.size() > maxSize) {
    badArgument(key, "has more than " + std::to_string(maxSize) + " items");
  }
  return value;
}

}  // namespace phonesim
