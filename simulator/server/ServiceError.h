#pragma once

#include <exception>
#include <string>

namespace phonesim {

// A failed service request: its code and message go into the error reply.
class ServiceError : public std::exception {
 public:
  ServiceError(std::string code, std::string message)
      : code_(std::move(code)), message_(std::move(message)) {}
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string code_;
  std::string message_;
};

}  // namespace phonesim
