/*
 * Converts the chat vocabulary to and from its wire words and JSON. Two constant tables pair enum
 * values with words, and a pair of templates searches them in either direction, so the public
 * functions just name a table. Token usage goes through JSON under the same three keys both ways.
 */
#include "AgentChatModel.h"

#include <array>
#include <utility>

namespace tessaray {

namespace {
constexpr std::array<std::pair<AgentChatRole, const char*>, 4> roles{{
    {AgentChatRole::system, "system"},
    {AgentChatRole::user, "user"},
    {AgentChatRole::assistant, "assistant"},
    {AgentChatRole::tool, "tool"},
}};
constexpr std::array<std::pair<AgentChatImage::Detail, const char*>, 3> details{{
    {AgentChatImage::Detail::automatic, "auto"},
    {AgentChatImage::Detail::low, "low"},
    {AgentChatImage::Detail::high, "high"},
}};

// Linear search by value; a value without a row gives an empty string.
template <class Table, class Value>
std::string rawOf(const Table& table, Value value) {
    for (const auto& [candidate, raw] : table)
        if (candidate == value) return raw;
    return {};
}

// Value comes first among the template parameters because callers must name it: it appears only in
// the return type and cannot be deduced.
template <class Value, class Table>
std::optional<Value> valueOf(const Table& table, std::string_view raw) {
    for (const auto& [value, text] : table)
        if (raw == text) return value;
    return std::nullopt;
}
}  // namespace

std::string AgentChatRoleValues::rawValue(AgentChatRole role) { return rawOf(roles, role); }
std::optional<AgentChatRole> AgentChatRoleValues::fromRaw(std::string_view raw) {
    return valueOf<AgentChatRole>(roles, raw);
}

std::string AgentChatImage::rawValue(Detail detail) { return rawOf(details, detail); }

nlohmann::json AgentTokenUsage::toJSON() const {
    return {{"promptTokens", promptTokens}, {"completionTokens", completionTokens}, {"totalTokens", totalTokens}};
}

AgentTokenUsage AgentTokenUsage::fromJSON(const nlohmann::json& json) {
    // Values fill the fields in declaration order, and all three share a type, so a swap would
    // still compile.
    return {json.at("promptTokens").get<std::int64_t>(), json.at("completionTokens").get<std::int64_t>(),
            json.at("totalTokens").get<std::int64_t>()};
}

}  // namespace tessaray
