#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaray {

// How much reasoning the model should spend; the raw values are the wire and file words.
enum class AIReasoningEffort { providerDefault, none, low, medium, high };

namespace AIReasoningEffortValues {
// In menu order.
const std::vector<AIReasoningEffort>& allCases();
std::string rawValue(AIReasoningEffort effort);
// Exact, case-sensitive match; none for any other text.
std::optional<AIReasoningEffort> fromRaw(std::string_view raw);
// What is sent to the endpoint: none for providerDefault (the field is left out).
std::optional<std::string> requestValue(AIReasoningEffort effort);
}  // namespace AIReasoningEffortValues

}  // namespace tessaray
