#pragma once

#include "Workflow.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace tessaray {

// The JSON form of a workflow file.
class WorkflowDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WorkflowEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace WorkflowCoding {

// Pretty-printed with two-space indents, keys in their fixed order, absent fields left out, no
// trailing line break. Every control character is escaped, so the result is always valid JSON.
// Throws WorkflowEncodingError for a coordinate that is not finite or a text that is not UTF-8.
std::string encode(const Workflow& workflow);

// Any JSON object with the required members in their types; unknown members are ignored. An
// integer member must hold, as written, a whole number within the signed 64-bit range (10.0 and
// 1e1 count as 10). A NUL byte anywhere is refused.
// Throws WorkflowDecodingError on any violation; nothing is returned in part.
Workflow decode(std::string_view bytes);

}  // namespace WorkflowCoding
}  // namespace tessaray
