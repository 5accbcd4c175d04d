/*
 * Maps each reasoning effort to its word and back through one table, which also fixes the order of
 * the case list. Reading and writing share the rows, so the two directions agree.
 */
#include "AIReasoningEffort.h"

#include <array>
#include <utility>

namespace tessaray::AIReasoningEffortValues {

namespace {
// Row order is the order allCases returns; a new effort needs a row and a larger count.
constexpr std::array<std::pair<AIReasoningEffort, const char*>, 5> table{{
    {AIReasoningEffort::providerDefault, "provider-default"},
    {AIReasoningEffort::none, "none"},
    {AIReasoningEffort::low, "low"},
    {AIReasoningEffort::medium, "medium"},
    {AIReasoningEffort::high, "high"},
}};
}  // namespace

const std::vector<AIReasoningEffort>& allCases() {
    static const std::vector<AIReasoningEffort> cases = [] {
        std::vector<AIReasoningEffort> all;
        for (const auto& [effort, raw] : table) all.push_back(effort);
        return all;
    }();
    return cases;
}

std::string rawValue(AIReasoningEffort effort) {
    for (const auto& [candidate, raw] : table)
        if (candidate == effort) return raw;
    return {};
}

std::optional<AIReasoningEffort> fromRaw(std::string_view raw) {
    for (const auto& [effort, text] : table)
        if (raw == text) return effort;
    return std::nullopt;
}

std::optional<std::string> requestValue(AIReasoningEffort effort) {
    // An empty optional differs from AIReasoningEffort::none, which yields the word "none" and is
    // sent.
    if (effort == AIReasoningEffort::providerDefault) return std::nullopt;
    return rawValue(effort);
}

}  // namespace tessaray::AIReasoningEffortValues
