#include "TessarayApp/Mirror/MacHID.h"

#include <gtest/gtest.h>

#include <map>

namespace tessaray {
namespace {

using Table = std::map<std::uint16_t, std::uint16_t>;

// The Mac's virtual key codes and the HID usages of the same keys, written out key by key.
const Table letterDigitPunctuation = {
    {0x00, 0x04} /* A */,      {0x01, 0x16} /* S */,     {0x02, 0x07} /* D */,       {0x03, 0x09} /* F */,
    {0x04, 0x0B} /* H */,      {0x05, 0x0A} /* G */,     {0x06, 0x1D} /* Z */,       {0x07, 0x1B} /* X */,
    {0x08, 0x06} /* C */,      {0x09, 0x19} /* V */,     {0x0A, 0x64} /* section */, {0x0B, 0x05} /* B */,
    {0x0C, 0x14} /* Q */,      {0x0D, 0x1A} /* W */,     {0x0E, 0x08} /* E */,       {0x0F, 0x15} /* R */,
    {0x10, 0x1C} /* Y */,      {0x11, 0x17} /* T */,     {0x12, 0x1E} /* 1 */,       {0x13, 0x1F} /* 2 */,
    {0x14, 0x20} /* 3 */,      {0x15, 0x21} /* 4 */,     {0x16, 0x23} /* 6 */,       {0x17, 0x22} /* 5 */,
    {0x18, 0x2E} /* = */,      {0x19, 0x26} /* 9 */,     {0x1A, 0x24} /* 7 */,       {0x1B, 0x2D} /* - */,
    {0x1C, 0x25} /* 8 */,      {0x1D, 0x27} /* 0 */,     {0x1E, 0x30} /* ] */,       {0x1F, 0x12} /* O */,
    {0x20, 0x18} /* U */,      {0x21, 0x2F} /* [ */,     {0x22, 0x0C} /* I */,       {0x23, 0x13} /* P */,
    {0x25, 0x0F} /* L */,      {0x26, 0x0D} /* J */,     {0x27, 0x34} /* ' */,       {0x28, 0x0E} /* K */,
    {0x29, 0x33} /* ; */,      {0x2A, 0x31} /* \ */,     {0x2B, 0x36} /* , */,       {0x2C, 0x38} /* / */,
    {0x2D, 0x11} /* N */,      {0x2E, 0x10} /* M */,     {0x2F, 0x37} /* . */,       {0x30, 0x2B} /* Tab */,
    {0x31, 0x2C} /* Space */,  {0x32, 0x35} /* ` */,
};

const Table special = {
    {0x24, 0x28} /* Return */,   {0x4C, 0x28} /* keypad Enter */, {0x30, 0x2B} /* Tab */,
    {0x31, 0x2C} /* Space */,    {0x33, 0x2A} /* Delete */,       {0x35, 0x29} /* Escape */,
    {0x39, 0x39} /* Caps Lock */, {0x7A, 0x3A} /* F1 */,          {0x78, 0x3B} /* F2 */,
    {0x63, 0x3C} /* F3 */,       {0x76, 0x3D} /* F4 */,           {0x60, 0x3E} /* F5 */,
    {0x61, 0x3F} /* F6 */,       {0x62, 0x40} /* F7 */,           {0x64, 0x41} /* F8 */,
    {0x65, 0x42} /* F9 */,       {0x6D, 0x43} /* F10 */,          {0x67, 0x44} /* F11 */,
    {0x6F, 0x45} /* F12 */,      {0x72, 0x49} /* Help */,         {0x73, 0x4A} /* Home */,
    {0x74, 0x4B} /* Page Up */,  {0x75, 0x4C} /* fwd delete */,   {0x77, 0x4D} /* End */,
    {0x79, 0x4E} /* Page Down */, {0x7B, 0x50} /* Left */,        {0x7C, 0x4F} /* Right */,
    {0x7D, 0x51} /* Down */,     {0x7E, 0x52} /* Up */,
};

void expectTable(const Table& expected, std::optional<std::uint16_t> (*lookup)(std::uint16_t),
                 const std::vector<std::pair<std::uint16_t, std::uint16_t>>& entries) {
    for (unsigned code = 0; code <= 0xFFFF; ++code) {
        const auto found = expected.find(static_cast<std::uint16_t>(code));
        const auto want = found == expected.end() ? std::nullopt : std::optional<std::uint16_t>(found->second);
        ASSERT_EQ(lookup(static_cast<std::uint16_t>(code)), want) << "key code " << code;
    }
    EXPECT_EQ(Table(entries.begin(), entries.end()), expected);
}

TEST(MacHIDTest, LettersDigitsAndPunctuation) {
    expectTable(letterDigitPunctuation, MacHID::letterDigitPunctuation, MacHID::letterDigitPunctuationTable());
}

TEST(MacHIDTest, SpecialKeys) { expectTable(special, MacHID::specialUsage, MacHID::specialUsageTable()); }

}  // namespace
}  // namespace tessaray
