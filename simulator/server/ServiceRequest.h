#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Json.h"

namespace phonesim {

// Typed access to the arguments of one request; every miss throws ServiceError "bad_request"
// naming the argument.
class ServiceRequest {
 public:
  explicit ServiceRequest(const Json& message) : message_(message) {}

  const std::string& op() const;
  std::string text(std::string_view key, std::size_t maxLength = 256) const;
  std::int64_t integer(std::string_view key, std::int64_t minimum, std::int64_t maximum) const;
  bool flag(std::string_view key) const;                       // required
  bool flag(std::string_view key, bool absentValue) const;     // optional
  const Json& array(std::string_view key, std::size_t maxSize) const;
  bool has(std::string_view key) const;

 private:
  const Json& member(std::string_view key) const;
  const Json& message_;
};

}  // namespace phonesim
