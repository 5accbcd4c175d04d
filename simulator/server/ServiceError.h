#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "EchoedText.h"

namespace phonesim {

// A failed service request: its code and message go into the error reply.
class ServiceError : public std::exception {
 public:
  ServiceError(std::string code, std::string message)
      : code_(std::move(code)), message_(std::move(message)) {}
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // "unknown_op": owner (the service, as the message names it) has no operation op; the
  // operation's name is echoed shortened.
  static ServiceError unknownOperation(std::string_view owner, std::string_view op) {
    return ServiceError("unknown_op", std::string(owner) + " has no operation " + echoed(op));
  }

 private:
  std::string code_;
  std::string message_;
};

}  // namespace phonesim
