#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaray_engine {

enum class LogLevel { debug, info, warning, error };

// "DEBUG", "INFO", "WARNING", "ERROR".
std::string_view logLevelName(LogLevel level);

// The engine's log: one line per message on standard error, written with a single write so
// that the decoder thread's lines never interleave with the event loop's:
//   2026-12-15 23:06:42,123 INFO message
// (local date and time with milliseconds, the level name, the message). Messages below the
// threshold (information unless verbose) are dropped; callers whose message is costly to build
// check `enabled` first.
namespace engine_log {

void setThreshold(LogLevel level);
bool enabled(LogLevel level);

void write(LogLevel level, std::string_view message);
inline void debug(std::string_view message) { write(LogLevel::debug, message); }
inline void info(std::string_view message) { write(LogLevel::info, message); }
inline void warning(std::string_view message) { write(LogLevel::warning, message); }
inline void error(std::string_view message) { write(LogLevel::error, message); }

// Tests capture lines here instead of standard error (empty restores standard error). The sink
// receives the level and the bare message, without the time stamp.
using Sink = std::function<void(LogLevel, std::string_view)>;
void setSink(Sink sink);

// The whole line as it goes to standard error, for a given local time in milliseconds since
// the epoch (exposed so that the format can be pinned).
std::string formatLine(long long epochMilliseconds, LogLevel level, std::string_view message);

// Counts an event that can repeat as fast as a client sends (a flood of taps) so that its line
// is written at the first event and then at most once per interval, with the count since the
// line before.
class ThrottledCount {
 public:
  explicit ThrottledCount(std::chrono::steady_clock::duration interval = std::chrono::seconds(1))
      : interval_(interval) {}

  // Adds count events at now; answers the count to log now, or 0 while the line waits.
  long long add(long long count, std::chrono::steady_clock::time_point now);
  // The count not logged yet, which this call hands over.
  long long flush();

 private:
  std::chrono::steady_clock::duration interval_;
  std::optional<std::chrono::steady_clock::time_point> lastLine_;
  long long pending_ = 0;
};

}  // namespace engine_log
}  // namespace tessaray_engine
