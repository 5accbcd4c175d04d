#pragma once

#include <chrono>

namespace tessaray_engine {

// The steady clock in seconds: the default clock of the parts whose tests pass one of their own.
inline double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace tessaray_engine
