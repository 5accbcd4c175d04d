#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tessaray {

// The one date form of workflow files: "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+HH:MM" /
// "-HH:MM", whole seconds only.
namespace WorkflowDate {

// In UTC with the zone letter Z.
std::string formatUTC(std::chrono::system_clock::time_point time);
// True when `text` is exactly that form with every field in its range (the day within its
// month, leap years counted).
bool isValid(std::string_view text);

}  // namespace WorkflowDate
}  // namespace tessaray
