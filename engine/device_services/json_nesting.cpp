/*
 * Tracks bracket depth in one scan and stops at the first opening past the limit, skipping string
 * contents so that brackets and escaped quotes there do not count.
 */
#include "json_nesting.h"

namespace tessaray_engine::device_services {

bool nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        // With limit 2, "[[" is within bounds and the third bracket of "[[[" returns true.
        if (++depth > limit) return true;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return false;
}

}  // namespace tessaray_engine::device_services
