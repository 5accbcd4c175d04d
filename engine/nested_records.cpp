/*
 * Walks a JSON tree by recursion, handing an object to the visitor before its values; a false
 * answer passes up through the open calls and ends the walk.
 */
#include "nested_records.h"

namespace tessaray_engine {
namespace {

// False once the visitor has ended the walk.
bool walk(const nlohmann::json& value, int depth, const std::function<bool(const nlohmann::json&)>& visit) {
  if (depth > nestedRecordDepthLimit) return true;
  if (!value.is_object() && !value.is_array()) return true;
  if (value.is_object() && !visit(value)) return false;
  std::size_t walked = 0;
  for (const nlohmann::json& member : value) {
    // The 33rd value ends this container's loop only; the walk goes on with the container's
    // siblings.
    if (walked++ == nestedRecordItemLimit) break;
    if (!walk(member, depth + 1, visit)) return false;
  }
  return true;
}

}  // namespace

void walkNestedRecords(const nlohmann::json& root, const std::function<bool(const nlohmann::json& record)>& visit) {
  walk(root, 0, visit);
}

}  // namespace tessaray_engine
