/*
 * Holds a fixed table of characters a US keyboard types, each with its keyboard-page usage and
 * whether Shift is held, and answers lookups from it. One function hands out the whole table for
 * callers that walk it, the other searches it for a single character. The usages run from 0x04 to
 * 0x38 without 0x32, and the glyphs are views of string literals, so nothing is allocated or
 * changed at run time.
 */
#include "us_keyboard.h"

#include <array>

namespace tessaray_engine::device_services {

namespace {

// In usage order, the unshifted glyph of a key before its shifted one. Return and delete are
// reachable by both of their usual control characters.
constexpr std::array<UsKey, 101> table{{
    {"a", {0x04, false}},    {"A", {0x04, true}},   {"b", {0x05, false}},    {"B", {0x05, true}},
    {"c", {0x06, false}},    {"C", {0x06, true}},   {"d", {0x07, false}},    {"D", {0x07, true}},
    {"e", {0x08, false}},    {"E", {0x08, true}},   {"f", {0x09, false}},    {"F", {0x09, true}},
    {"g", {0x0A, false}},    {"G", {0x0A, true}},   {"h", {0x0B, false}},    {"H", {0x0B, true}},
    {"i", {0x0C, false}},    {"I", {0x0C, true}},   {"j", {0x0D, false}},    {"J", {0x0D, true}},
    {"k", {0x0E, false}},    {"K", {0x0E, true}},   {"l", {0x0F, false}},    {"L", {0x0F, true}},
    {"m", {0x10, false}},    {"M", {0x10, true}},   {"n", {0x11, false}},    {"N", {0x11, true}},
    {"o", {0x12, false}},    {"O", {0x12, true}},   {"p", {0x13, false}},    {"P", {0x13, true}},
    {"q", {0x14, false}},    {"Q", {0x14, true}},   {"r", {0x15, false}},    {"R", {0x15, true}},
    {"s", {0x16, false}},    {"S", {0x16, true}},   {"t", {0x17, false}},    {"T", {0x17, true}},
    {"u", {0x18, false}},    {"U", {0x18, true}},   {"v", {0x19, false}},    {"V", {0x19, true}},
    {"w", {0x1A, false}},    {"W", {0x1A, true}},   {"x", {0x1B, false}},    {"X", {0x1B, true}},
    {"y", {0x1C, false}},    {"Y", {0x1C, true}},   {"z", {0x1D, false}},    {"Z", {0x1D, true}},
    {"1", {0x1E, false}},    {"!", {0x1E, true}},   {"2", {0x1F, false}},    {"@", {0x1F, true}},
    {"3", {0x20, false}},    {"#", {0x20, true}},   {"4", {0x21, false}},    {"$", {0x21, true}},
    {"5", {0x22, false}},    {"%", {0x22, true}},   {"6", {0x23, false}},    {"^", {0x23, true}},
    {"7", {0x24, false}},    {"&", {0x24, true}},   {"8", {0x25, false}},    {"*", {0x25, true}},
    {"9", {0x26, false}},    {"(", {0x26, true}},   {"0", {0x27, false}},    {")", {0x27, true}},
    {"\n", {0x28, false}},   {"\r", {0x28, false}}, {"\x1b", {0x29, false}}, {"\b", {0x2A, false}},
    {"\x7f", {0x2A, false}}, {"\t", {0x2B, false}}, {" ", {0x2C, false}},    {"-", {0x2D, false}},
    {"_", {0x2D, true}},     {"=", {0x2E, false}},  {"+", {0x2E, true}},     {"[", {0x2F, false}},
    {"{", {0x2F, true}},     {"]", {0x30, false}},  {"}", {0x30, true}},     {"\\", {0x31, false}},
    {"|", {0x31, true}},     {";", {0x33, false}},  {":", {0x33, true}},     {"'", {0x34, false}},
    {"\"", {0x34, true}},    {"`", {0x35, false}},  {"~", {0x35, true}},     {",", {0x36, false}},
    {"<", {0x36, true}},     {".", {0x37, false}},  {">", {0x37, true}},     {"/", {0x38, false}},
    {"?", {0x38, true}},
}};

}  // namespace

// The span views the constant table itself and stays valid for the life of the program. A usage
// doesn't identify one entry: 0x28 appears for both "\n" and "\r", and 0x04 for "a" and "A".
std::span<const UsKey> usKeyboardTable() { return table; }

// Compares the whole string, so an empty glyph or one of several characters finds nothing. "A"
// gives {0x04, true}: the caller has to hold Shift itself, as the usage is the same as for "a".
std::optional<KeyUsage> usKeyUsage(std::string_view glyph) {
  for (const UsKey& entry : table) {
    if (entry.glyph == glyph) return entry.key;
  }
  // Characters outside the table end here, such as "é", which is two bytes in UTF-8 and equals no
  // entry.
  return std::nullopt;
}

}  // namespace tessaray_engine::device_services
