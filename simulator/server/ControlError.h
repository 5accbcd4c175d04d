#pragma once

#include <stdexcept>

namespace phonesim {

// A control request that cannot be carried out; its text is the reply's "error".
class ControlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace phonesim
