/*
 * Pins the exact text jsonText returns, spacing and escapes included, by comparing whole strings
 * rather than parsing them back. The tests share no state, and the two table-driven ones keep
 * going after a mismatch, printing the expected text to identify the row.
 */
#include <gtest/gtest.h>

#include <limits>

#include "json_text.h"

namespace tessaray_engine {
namespace {

using nlohmann::ordered_json;

TEST(JsonText, SeparatorsKeyOrderAndLiterals) {
  ordered_json object = ordered_json::object();
  // "z" goes in before "a" so that sorted keys would fail; ordered_json keeps insertion order.
  object["z"] = true;
  object["a"] = nullptr;
  object["list"] = ordered_json::array({1, false, "x"});
  object["empty"] = ordered_json::object();
  object["none"] = ordered_json::array();
  EXPECT_EQ(jsonText(object), R"({"z": true, "a": null, "list": [1, false, "x"], "empty": {}, "none": []})");
}

TEST(JsonText, StringsEscapeControlsAndEverythingOutsideAscii) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"/tmp/tessaray_hid.sock", R"("/tmp/tessaray_hid.sock")"},  // "/" as it is
      {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", R"("\u007f")"},
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"\xe2\x86\x92", R"("\u2192")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},  // U+1F600 as a surrogate pair
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},  // U+10FFFF
      {"a\xff" "b", R"("a\ufffdb")"},               // not UTF-8
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xe2\x86", R"("\ufffd\ufffd")"},            // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(jsonText(c.text), c.json) << c.json;
}

TEST(JsonText, KeysAreEscapedLikeValues) {
  ordered_json object = ordered_json::object();
  object["\xc3\xa9/"] = 1;
  EXPECT_EQ(jsonText(object), R"({"\u00e9/": 1})");
}

TEST(JsonText, NumbersInTheirShortestForm) {
  const struct {
    // Integers and doubles stay distinct types in ordered_json, hence 0 gives "0" but 1.0 gives
    // "1.0". The rows straddle the switches to exponent form: 1e15 is written out and 1e16 is not,
    // likewise 1e-4 and 1.5e-5.
    ordered_json value;
    std::string text;
  } cases[] = {
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e-4, "0.0001"},
      {1.5e-5, "1.5e-05"},
      {1e-5, "1e-05"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.25e16, "1.25e+16"},
      {1e300, "1e+300"},
      {1734300000.123456, "1734300000.123456"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonText(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace tessaray_engine
