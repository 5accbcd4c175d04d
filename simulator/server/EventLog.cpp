/*
 * Keeps numbered JSON entries in a bounded queue, dropping the oldest beyond capacity_, and
 * returns those after a given number, oldest first.
 */
#include "EventLog.h"

namespace phonesim {

std::uint64_t EventLog::add(std::uint64_t timeNs, std::string_view kind, const Json& fields) {
  Json entry = Json::object();
  const std::uint64_t seq = nextSeq_++;
  entry["seq"] = seq;
  entry["t"] = timeNs;
  entry["kind"] = kind;
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) entry[it.key()] = it.value();
  }
  entries_.push_back(std::move(entry));
  while (entries_.size() > capacity_) entries_.pop_front();
  return seq;
}

// A reader pages by passing the last seq it got: with entries 5 to 9 held, since(6, 2) gives 7 and
// 8, then since(8, 2) gives 9.
Json EventLog::since(std::uint64_t since, std::size_t limit) const {
  Json out = Json::array();
  for (const Json& entry : entries_) {
    if (out.size() >= limit) break;
    if (entry["seq"].get<std::uint64_t>() > since) out.push_back(entry);
  }
  return out;
}

}  // namespace phonesim
