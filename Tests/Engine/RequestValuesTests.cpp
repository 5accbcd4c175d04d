/*
 * Pins down how JSON values from requests become truth values, integers and texts, and which
 * request bodies are refused. Most tests run a table of JSON texts through one conversion and
 * print the failing text. Refusals are expected as std::invalid_argument, while the nesting check
 * answers with a bool and is also tested alone at its exact limit.
 */
#include <gtest/gtest.h>

#include "json_nesting.h"
#include "request_values.h"

namespace tessaray_engine {
namespace {

using nlohmann::ordered_json;

ordered_json parsed(std::string_view text) { return ordered_json::parse(text); }

// Zero, null and empty values are false. A string counts by its length, not its meaning, so "0"
// and "false" are true.
TEST(RequestValues, TruthValues) {
  const std::pair<const char*, bool> cases[] = {
      {"false", false}, {"null", false}, {"0", false},   {"0.0", false}, {"\"\"", false}, {"[]", false},
      {"{}", false},    {"true", true},  {"1", true},    {"-1", true},   {"0.5", true},   {"\"0\"", true},
      {"\"false\"", true}, {"[0]", true}, {"{\"a\": 0}", true},
  };
  for (const auto& [text, truth] : cases) EXPECT_EQ(truthValue(parsed(text)), truth) << text;
}

// Fractions are cut toward zero before the range matters: -2147483648.5 becomes the smallest
// 32-bit integer. Texts may have surrounding whitespace and one sign.
TEST(RequestValues, IntegersFromNumbersTruthsAndDecimalTexts) {
  const std::pair<const char*, int> cases[] = {
      {"12", 12},         {"-7", -7},          {"3.9", 3},        {"-3.9", -3},       {"true", 1},
      {"false", 0},       {"\"42\"", 42},      {"\" -5 \"", -5},  {"\"+8\"", 8},      {"\"\\t9\\n\"", 9},
      {"2147483647", 2147483647}, {"-2147483648.5", -2147483648},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(integerValue(parsed(text)), value) << text;
}

// A fraction is accepted as a number but not as text, and 2147483648 is one past the largest
// value.
TEST(RequestValues, AnythingElseIsNotAnInteger) {
  for (const char* text : {"null", "\"\"", "\"1.5\"", "\"0x10\"", "\"12a\"", "\"+-1\"", "[1]", "{}",
                           "2147483648", "-2147483649", "1e300", "\"99999999999\""}) {
    EXPECT_THROW(integerValue(parsed(text)), std::invalid_argument) << text;
  }
}

// Strings lose their quotes, while arrays and objects keep a space after commas and colons.
TEST(RequestValues, TextsAsTheyAreNullEmptyOthersAsJson) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"a\"", "a"}, {"\"\\u00e9\"", "\xc3\xa9"}, {"null", ""}, {"5", "5"}, {"true", "true"},
      {"1.5", "1.5"}, {"[1, \"x\"]", "[1, \"x\"]"}, {"{\"k\": null}", "{\"k\": null}"},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(textValue(parsed(text)), value) << text;
}

TEST(RequestValues, BodiesMustBeJsonObjectsOfBoundedDepth) {
  EXPECT_EQ(jsonObjectBody(R"({"b": 1, "a": 2})").dump(), R"({"b":1,"a":2})");
  // A NUL byte ends the text for the parser, so what follows it must not slip through unread.
  using namespace std::string_literals;
  // The s suffix keeps the bytes after a NUL, so "{}\0"s really has three characters.
  for (std::string text : {""s, "   "s, "[]"s, "5"s, "\"x\""s, "{"s, "{\"a\": }"s, "\xff"s, "{}\0"s, "{}\0{\"x\":1}"s,
                           "{\"a\": \"\0\"}"s}) {
    EXPECT_THROW(jsonObjectBody(text), std::invalid_argument) << text;
  }
  // The object adds one level to the arrays: 101 levels are refused, 61 accepted.
  const std::string deep = "{\"a\": " + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_THROW(jsonObjectBody(deep), std::invalid_argument);
  const std::string shallow = "{\"a\": " + std::string(60, '[') + std::string(60, ']') + "}";
  EXPECT_NO_THROW(jsonObjectBody(shallow));
  // Brackets inside strings, escaped quotes among them, are text, not nesting.
  const std::string quoted = "{\"a\": \"\\\"" + std::string(100, '[') + "\"}";
  EXPECT_EQ(jsonObjectBody(quoted)["a"].get<std::string>(), "\"" + std::string(100, '['));
}

// The depth bound counts open containers, exactly at its limit, however long the text.
TEST(RequestValues, NestingIsCountedInOnePass) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_FALSE(device_services::nestsDeeperThan(nested(64), 64));
  EXPECT_TRUE(device_services::nestsDeeperThan(nested(65), 64));
  // Siblings do not add up: the outer bracket plus 63 makes 64 levels, though 127 brackets open.
  EXPECT_FALSE(device_services::nestsDeeperThan("[" + nested(63) + "," + nested(63) + "]", 64));
  EXPECT_FALSE(device_services::nestsDeeperThan(R"({"k": "{{{{", "v": [{}]})", 3));
  // The value is an escaped backslash, so the quote after it closes the string. Reading that quote
  // as escaped would hide the array and object that bring the depth to 3.
  EXPECT_TRUE(device_services::nestsDeeperThan(R"({"k": "\\", "v": [{}]})", 2));
}

TEST(RequestValues, MissingMembersTakeTheirDefault) {
  const ordered_json body = parsed(R"({"x": 3})");
  const ordered_json fallback = 0;
  EXPECT_EQ(memberOr(body, "x", fallback), 3);
  // Equal addresses show that the default is returned by reference, not copied, so it must outlive
  // the result.
  EXPECT_EQ(&memberOr(body, "y", fallback), &fallback);
}

}  // namespace
}  // namespace tessaray_engine
