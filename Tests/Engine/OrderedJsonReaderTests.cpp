#include <gtest/gtest.h>

#include <string>

#include "ordered_json_reader.h"

namespace tessaray_engine {
namespace {

using nlohmann::ordered_json;

constexpr int depthLimit = 64;
constexpr std::size_t bodyBound = 64 * 1024;

// The reader gives nlohmann's own result: members in the order they first came, a repeated key
// with its last value, in small objects and in large ones, nested too.
TEST(OrderedJsonReader, ReadsAsNlohmannsParser) {
  std::string wide = "{";
  for (int n = 0; n < 40; ++n) wide += std::string(n ? "," : "") + "\"k" + std::to_string(n % 13) + "\":" + std::to_string(n);
  wide += ",\"inner\":" + std::string(R"({"x":1,"y":{"x":2,"x":[3,{"z":4,"z":5}]},"x":6})") + "}";
  for (const std::string& text :
       {std::string(R"({"b":1,"a":2})"), std::string(R"({"a":1,"b":2,"a":3})"), std::string(R"({"a":{"c":1},"a":[true,null]})"),
        std::string(R"([1,-2,3.5,"t\u00e9\n",false,null,{},[],{"k":[{"k":1,"k":2}]}])"), std::string(" 18446744073709551615 "),
        wide}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(readOrderedJson(text, depthLimit).dump(), ordered_json::parse(text).dump());
  }
}

TEST(OrderedJsonReader, RefusesWhatIsNotJsonOrTooDeep) {
  using namespace std::string_literals;
  for (const std::string& text : {""s, "{"s, "{\"a\":}"s, "[1,]"s, "\xff"s, "{}\0{\"x\":1}"s, "\"\0\""s, "1e400"s,
                                  "{} {}"s, "[" + std::string(depthLimit, '[') + std::string(depthLimit, ']') + "]"}) {
    EXPECT_THROW(readOrderedJson(text, depthLimit), std::invalid_argument) << text;
  }
  EXPECT_NO_THROW(readOrderedJson(std::string(depthLimit, '[') + std::string(depthLimit, ']'), depthLimit));
}

// The largest bodies a client may send, at their worst: the work grows with the keys read, not
// with their square (an object that looked each key up among those before it made 30 million
// comparisons of 64 KiB of distinct keys).
TEST(OrderedJsonReader, WorstBodiesCostWorkInProportion) {
  const auto object = [](const auto& member) {
    std::string text = "{";
    for (int n = 0;; ++n) {
      const std::string next = (n ? "," : "") + member(n);
      if (text.size() + next.size() + 1 > bodyBound) return text + "}";
      text += next;
    }
  };
  const auto arrayOf = [](const std::string& item) {
    std::string text = "[" + item;
    while (text.size() + item.size() + 2 < bodyBound) text += "," + item;
    return text + "]";
  };
  const std::string nested = std::string(depthLimit - 1, '[') + std::string(depthLimit - 1, ']');
  std::string deepObjects;
  for (int level = 0; level < depthLimit - 1; ++level) deepObjects += "{\"k\":1,\"d\":";
  deepObjects += "0" + std::string(depthLimit - 1, '}');
  std::string escapes = "\"";
  while (escapes.size() + 16 < bodyBound) escapes += "\\u00e9\\n\\\"\\\\";
  escapes += "\"";
  const struct {
    const char* name;
    std::string text;
  } bodies[] = {
      {"distinct keys", object([](int n) { return "\"key" + std::to_string(n) + "\":" + std::to_string(n); })},
      {"one key repeated", object([](int n) { return "\"key\":" + std::to_string(n); })},
      {"distinct keys with one long prefix",
       object([](int n) { return "\"" + std::string(200, 'p') + std::to_string(n) + "\":0"; })},
      {"objects of eight keys", arrayOf(R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8})")},
      {"objects of eight repeated keys", arrayOf(R"({"a":1,"a":2,"a":3,"a":4,"a":5,"a":6,"a":7,"a":8})")},
      {"arrays nested to the bound", arrayOf(nested)},
      {"objects nested to the bound", arrayOf(deepObjects)},
      {"one long string", "{\"s\":\"" + std::string(bodyBound - 16, 'x') + "\"}"},
      {"escapes", "{\"s\":" + escapes + "}"},
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.name);
    ASSERT_LE(body.text.size(), bodyBound);
    JsonReadWork work;
    const ordered_json read = readOrderedJson(body.text, depthLimit, &work);
    EXPECT_EQ(read.dump(), ordered_json::parse(body.text).dump());
    EXPECT_LE(work.keyComparisons, 4 * work.keys) << work.keys << " keys";
  }
}

}  // namespace
}  // namespace tessaray_engine
