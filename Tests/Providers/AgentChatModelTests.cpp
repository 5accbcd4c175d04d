/*
 * Pins down the value types that chat requests and replies are built from: JSON values, reasoning
 * efforts, token counts and provider errors. No request is made; literals go in and the result is
 * compared. JSON makes a full circle of writing, parsing and comparing, and bad JSON text has to
 * end in an exception rather than in a default value.
 */
#include "TessarayApp/Providers/AgentChatModel.h"
#include "TessarayApp/Providers/AgentProviderError.h"
#include "Support/JSONText.h"

#include <gtest/gtest.h>

namespace tessaray {
namespace {

using Object = AgentJSONValue::Object;
using Array = AgentJSONValue::Array;

TEST(AgentJSONValue, ReadsEachKindAsItsOwnCase) {
    struct Case {
        const char* json;
        AgentJSONValue expected;
    };
    const Case cases[] = {
        {"1", AgentJSONValue(1.0)},
        {"true", AgentJSONValue(true)},
        {"\"1\"", AgentJSONValue("1")},
        {"null", AgentJSONValue::null()},
        {"{\"a\":null}", AgentJSONValue(Object{{"a", AgentJSONValue::null()}})},
        {"{\"k\":[2.5,\"s\",null,{\"x\":false}]}",
         AgentJSONValue(Object{{"k", Array{2.5, "s", AgentJSONValue::null(), Object{{"x", false}}}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto value = AgentJSONValue::parse(c.json);
        EXPECT_EQ(value, c.expected);
        // Equality alone would rest on how operator== treats mixed kinds; the variant index shows
        // that the same alternative is held.
        EXPECT_EQ(value.storage().index(), c.expected.storage().index());
    }
    // true is never a number, nor 1 a boolean.
    EXPECT_NE(AgentJSONValue::parse("true"), AgentJSONValue(1.0));
    EXPECT_NE(AgentJSONValue::parse("1"), AgentJSONValue(true));
}

TEST(AgentJSONValue, WritesCompactWithSlashesEscapedAndWholeNumbersPlain) {
    const AgentJSONValue value(Object{{"b", Array{1.0, 2.5, -3.0}}, {"a", "x/y"}, {"n", AgentJSONValue::null()}});
    // Keys come out sorted, not in the order b, a, n given above, so equal objects give equal
    // text.
    EXPECT_EQ(value.text(), R"({"a":"x\/y","b":[1,2.5,-3],"n":null})");
    EXPECT_EQ(AgentJSONValue::parse(value.text()), value);
    // JSON has no form for infinity, so writing must throw rather than produce text that a reader
    // would reject.
    EXPECT_THROW(AgentJSONValue(std::numeric_limits<double>::infinity()).text(), JSONText::WriteError);
}

TEST(AgentJSONValue, RefusesTextThatIsNotJSONOrNestedTooDeeply) {
    EXPECT_THROW(AgentJSONValue::parse(""), JSONText::ReadError);
    EXPECT_THROW(AgentJSONValue::parse("{\"a\":"), JSONText::ReadError);
    // The brackets are balanced, so depth is the only reason to refuse: 100000 levels fail, 100
    // still read.
    EXPECT_THROW(AgentJSONValue::parse(std::string(100000, '[') + std::string(100000, ']')), JSONText::ReadError);
    EXPECT_NO_THROW(AgentJSONValue::parse(std::string(100, '[') + std::string(100, ']')));
}

TEST(AIReasoningEffort, RawValuesAreExactAndRequestValueSkipsTheDefault) {
    using namespace AIReasoningEffortValues;
    EXPECT_EQ(fromRaw("provider-default"), AIReasoningEffort::providerDefault);
    // The default maps to no value at all, so a request can leave the field out.
    EXPECT_EQ(requestValue(AIReasoningEffort::providerDefault), std::nullopt);
    EXPECT_EQ(fromRaw("Provider-default"), std::nullopt);
    EXPECT_EQ(fromRaw("LOW"), std::nullopt);
    EXPECT_EQ(requestValue(AIReasoningEffort::low), "low");
    std::vector<std::string> raws;
    for (const auto effort : allCases()) raws.push_back(rawValue(effort));
    EXPECT_EQ(raws, (std::vector<std::string>{"provider-default", "none", "low", "medium", "high"}));
}

TEST(AgentTokenUsage, ReadsAllThreeKeysAndRefusesAMissingOne) {
    const AgentTokenUsage usage{10, 5, 15};
    EXPECT_EQ(AgentTokenUsage::fromJSON(usage.toJSON()), usage);
    // The total is not worked out as 1 + 2 = 3; a missing one is an error here.
    EXPECT_THROW(AgentTokenUsage::fromJSON(nlohmann::json{{"promptTokens", 1}, {"completionTokens", 2}}),
                 nlohmann::json::exception);
}

TEST(AgentProviderError, MessagesCarryTheirPrefix) {
    const std::pair<AgentProviderError, const char*> cases[] = {
        {AgentProviderError::invalidConfiguration("model is required"), "Invalid provider configuration: model is required"},
        {AgentProviderError::invalidRequest("x"), "Invalid LLM request: x"},
        {AgentProviderError::http(429, "rate limited"), "LLM HTTP 429: rate limited"},
        {AgentProviderError::invalidResponse("y"), "Invalid LLM response: y"},
        {AgentProviderError::invalidToolArguments("tap", "bad"), "Invalid arguments for tap: bad"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
}

}  // namespace
}  // namespace tessaray
