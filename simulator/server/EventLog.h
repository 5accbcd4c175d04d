#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "Json.h"

namespace phonesim {

// The simulator's event log for tests: numbered, time-stamped entries, the newest kept.
class EventLog {
 public:
  static constexpr std::size_t defaultCapacity = 4096;

  explicit EventLog(std::size_t capacity = defaultCapacity) : capacity_(capacity) {}

  // fields (an object) follow "seq", "t" and "kind" in the entry.
  std::uint64_t add(std::uint64_t timeNs, std::string_view kind, const Json& fields = Json::object());

  // Entries with seq > since, oldest first, at most limit of them.
  Json since(std::uint64_t since, std::size_t limit) const;

 private:
  std::size_t capacity_;
  std::deque<Json> entries_;
  std::uint64_t nextSeq_ = 1;
};

}  // namespace phonesim
