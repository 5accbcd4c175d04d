#pragma once

// Shared by the input-socket and HID delivery tests.

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_log.h"

namespace tessaray_engine::testing {

// The engine's log lines, captured for one test; safe to fill from the io_context's thread.
class LogCapture {
 public:
  LogCapture() {
    engine_log::setSink([this](LogLevel level, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(level, std::string(message));
    });
  }
  ~LogCapture() { engine_log::setSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> at(LogLevel level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& [lineLevel, text] : lines_) {
      if (lineLevel == level) texts.push_back(text);
    }
    return texts;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

template <typename Error>
std::exception_ptr failure(Error error) {
  return std::make_exception_ptr(std::move(error));
}

}  // namespace tessaray_engine::testing
