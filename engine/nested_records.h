#pragma once

// The records (JSON objects) nested in a reply or notification of the phone's services, which
// wrap the records the engine reads at varying depths. The walk is depth-first, each record
// before its contents: a record is visited, then its first 32 values are walked; a list walks
// its first 32 items; other values are passed over. Nothing deeper than 5 levels below the root
// is visited, so an odd reply costs a bounded walk.

#include <functional>
#include <nlohmann/json.hpp>

namespace tessaray_engine {

inline constexpr int nestedRecordDepthLimit = 5;
inline constexpr std::size_t nestedRecordItemLimit = 32;

// visit answers false to end the walk.
void walkNestedRecords(const nlohmann::json& root, const std::function<bool(const nlohmann::json& record)>& visit);

}  // namespace tessaray_engine
