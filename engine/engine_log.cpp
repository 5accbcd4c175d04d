/*
 * Drops messages below the threshold, then hands the rest to the sink if one is set, or formats
 * them as a dated line for standard error. The threshold is atomic and the sink sits behind a
 * mutex, so threads may log while either is being changed. ThrottledCount stands apart: it has no
 * lock and writes nothing, it only tells its caller which count to log.
 */
#include "engine_log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <utility>

namespace tessaray_engine {

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}

namespace engine_log {
namespace {

std::atomic<int> threshold{static_cast<int>(LogLevel::info)};
std::mutex sinkLock;
Sink sink;

// Digits come out lowest first, so they are collected and then pushed in reverse after the zero
// padding. 7 at width 3 gives "007"; a value wider than width is not cut.
void appendDigits(std::string& out, long long value, int width) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && count < 20);
  for (int i = count; i < width; ++i) out.push_back('0');
  while (count > 0) out.push_back(digits[--count]);
}

void writeAll(const std::string& line) {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    // A signal before any byte went out is no failure, so the same bytes are tried again. Any
    // other error drops the rest of the line.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void setThreshold(LogLevel level) { threshold.store(static_cast<int>(level)); }

bool enabled(LogLevel level) { return static_cast<int>(level) >= threshold.load(); }

std::string formatLine(long long epochMilliseconds, LogLevel level, std::string_view message) {
  const std::time_t seconds = static_cast<std::time_t>(epochMilliseconds / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string line;
  line.reserve(32 + message.size());
  appendDigits(line, local.tm_year + 1900, 4);
  line.push_back('-');
  appendDigits(line, local.tm_mon + 1, 2);
  line.push_back('-');
  appendDigits(line, local.tm_mday, 2);
  line.push_back(' ');
  appendDigits(line, local.tm_hour, 2);
  line.push_back(':');
  appendDigits(line, local.tm_min, 2);
  line.push_back(':');
  appendDigits(line, local.tm_sec, 2);
  line.push_back(',');
  appendDigits(line, epochMilliseconds % 1000, 3);
  line.push_back(' ');
  line.append(logLevelName(level));
  line.push_back(' ');
  line.append(message);
  line.push_back('\n');
  return line;
}

void write(LogLevel level, std::string_view message) {
  if (!enabled(level)) return;
  // The sink is copied under the lock and called outside it: a sink that itself logs or calls
  // setSink would otherwise deadlock on sinkLock.
  Sink captured;
  {
    std::lock_guard lock(sinkLock);
    captured = sink;
  }
  if (captured) {
    captured(level, message);
    return;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  writeAll(formatLine(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), level, message));
}

void setSink(Sink newSink) {
  std::lock_guard lock(sinkLock);
  sink = std::move(newSink);
}

// The first event finds no lastLine_ and is answered at once. With a 1 s interval, add(3) at 0 s
// answers 3, add(2) at 0.4 s answers 0, and add(1) at 1.1 s answers 3, the two held back included.
long long ThrottledCount::add(long long count, std::chrono::steady_clock::time_point now) {
  pending_ += count;
  if (pending_ == 0 || (lastLine_ && now - *lastLine_ < interval_)) return 0;
  lastLine_ = now;
  return flush();
}

long long ThrottledCount::flush() { return std::exchange(pending_, 0); }

}  // namespace engine_log
}  // namespace tessaray_engine
