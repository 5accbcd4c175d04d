#include "TessarayApp/Mirror/KeyEventFacts.h"

#include "ControlKit/KeyboardTranslator.h"
#include "TessarayApp/Mirror/MacHID.h"
#include "TessarayApp/Mirror/XkbKeymap.h"
#include "TestSupport/EnvironmentScope.h"

#include <QKeyEvent>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaray {

void PrintTo(const KeyEventFacts& facts, std::ostream* out) {
    *out << "{keyCode " << (facts.keyCode ? std::to_string(*facts.keyCode) : "none") << ", \"" << facts.characters << "\", \"" << facts.charactersIgnoringModifiers
         << "\", modifiers " << int{facts.modifiers} << (facts.isRepeat ? ", repeat" : "") << ", dead \""
         << facts.deadAccent << "\"}";
}

namespace {

// X11 core-state bits, which are also libxkbcommon's real modifiers.
constexpr quint32 shiftBit = 0x01;
constexpr quint32 lockBit = 0x02;
constexpr quint32 controlBit = 0x04;
constexpr quint32 mod1Bit = 0x08;   // Alt
constexpr quint32 mod4Bit = 0x40;   // Super
constexpr quint32 mod5Bit = 0x80;   // AltGr (the third level)
constexpr quint32 secondGroup = 1u << 13;

// Keymaps are compiled once for the whole suite.
const XkbKeymap& keymap(const std::string& layout,
                        XkbKeymap::NativeModifiers native = XkbKeymap::NativeModifiers::realModifiers) {
    static std::map<std::pair<std::string, XkbKeymap::NativeModifiers>, std::unique_ptr<XkbKeymap>> keymaps;
    auto& slot = keymaps[{layout, native}];
    if (!slot) {
        XkbKeymap::Names names;
        names.layout = layout;
        slot = XkbKeymap::fromNames(names, native);
    }
    if (!slot) throw std::runtime_error("no keymap for layout " + layout);
    return *slot;
}

QKeyEvent keyEvent(std::uint32_t evdev, Qt::KeyboardModifiers modifiers = {}, quint32 nativeModifiers = 0,
                   QEvent::Type type = QEvent::KeyPress, bool autoRepeat = false) {
    return QKeyEvent(type, Qt::Key_unknown, modifiers, evdev + 8, 0, nativeModifiers, QString(), autoRepeat);
}

KeyEventFacts factsOf(const QKeyEvent& event, const XkbKeymap& map) {
    const auto facts = makeKeyEventFacts(event, &map);
    EXPECT_TRUE(facts.has_value());
    return facts.value_or(KeyEventFacts{});
}

// Every key the mirror sends, with the character a US keyboard types on it: the character pins the
// evdev code to the physical key independently of the Mac code.
TEST(KeyEventFactsTest, EvdevCodesGiveTheMacVirtualKeyCodes) {
    struct Case {
        std::uint32_t evdev;
        std::uint16_t macCode;
        const char* usCharacter;  // null: a key without a printable character
    };
    const std::vector<Case> cases{
        {30, 0x00, "a"},  {31, 0x01, "s"},  {32, 0x02, "d"},  {33, 0x03, "f"},   {35, 0x04, "h"},
        {34, 0x05, "g"},  {44, 0x06, "z"},  {45, 0x07, "x"},  {46, 0x08, "c"},   {47, 0x09, "v"},
        {86, 0x0A, "<"},  {48, 0x0B, "b"},  {16, 0x0C, "q"},  {17, 0x0D, "w"},   {18, 0x0E, "e"},
        {19, 0x0F, "r"},  {21, 0x10, "y"},  {20, 0x11, "t"},  {2, 0x12, "1"},    {3, 0x13, "2"},
        {4, 0x14, "3"},   {5, 0x15, "4"},   {7, 0x16, "6"},   {6, 0x17, "5"},    {13, 0x18, "="},
        {10, 0x19, "9"},  {8, 0x1A, "7"},   {12, 0x1B, "-"},  {9, 0x1C, "8"},    {11, 0x1D, "0"},
        {27, 0x1E, "]"},  {24, 0x1F, "o"},  {22, 0x20, "u"},  {26, 0x21, "["},   {23, 0x22, "i"},
        {25, 0x23, "p"},  {38, 0x25, "l"},  {36, 0x26, "j"},  {40, 0x27, "'"},   {37, 0x28, "k"},
        {39, 0x29, ";"},  {43, 0x2A, "\\"}, {51, 0x2B, ","},  {53, 0x2C, "/"},   {49, 0x2D, "n"},
        {50, 0x2E, "m"},  {52, 0x2F, "."},  {15, 0x30, "\t"}, {57, 0x31, " "},   {41, 0x32, "`"},
        {28, 0x24, "\r"}, {96, 0x4C, "\r"}, {14, 0x33, "\b"}, {1, 0x35, "\x1b"}, {111, 0x75, "\x7f"},
        {58, 0x39, nullptr},  {59, 0x7A, nullptr},  {60, 0x78, nullptr},  {61, 0x63, nullptr},
        {62, 0x76, nullptr},  {63, 0x60, nullptr},  {64, 0x61, nullptr},  {65, 0x62, nullptr},
        {66, 0x64, nullptr},  {67, 0x65, nullptr},  {68, 0x6D, nullptr},  {87, 0x67, nullptr},
        {88, 0x6F, nullptr},  {110, 0x72, nullptr}, {138, 0x72, nullptr}, {102, 0x73, nullptr},
        {104, 0x74, nullptr}, {107, 0x77, nullptr}, {109, 0x79, nullptr}, {105, 0x7B, nullptr},
        {106, 0x7C, nullptr}, {108, 0x7D, nullptr}, {103, 0x7E, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("evdev " + std::to_string(c.evdev));
        const auto facts = factsOf(keyEvent(c.evdev), keymap("us"));
        EXPECT_EQ(facts.keyCode, c.macCode);
        if (c.usCharacter) {
            EXPECT_EQ(facts.characters, c.usCharacter);
        }
    }
}

TEST(KeyEventFactsTest, EveryKeyOfTheMacTablesIsReached) {
    std::set<std::uint16_t> reached;
    for (std::uint32_t evdev = 0; evdev < 256; ++evdev) {
        if (const auto code = macVirtualKeyCode(evdev)) reached.insert(*code);
    }
    for (const auto* table : {&MacHID::letterDigitPunctuationTable(), &MacHID::specialUsageTable()}) {
        for (const auto& [code, usage] : *table) EXPECT_TRUE(reached.count(code)) << "Mac key code " << code;
    }
}

TEST(KeyEventFactsTest, KeysOutsideTheTablesGiveNoFacts) {
    struct Case {
        quint32 nativeScanCode;
        const char* key;
    };
    const std::vector<Case> cases{
        {0, "a synthesised event without a scan code"},
        {5, "a scan code below the XKB keycode range"},
        {42 + 8, "left Shift"},
        {29 + 8, "left Ctrl"},
        {125 + 8, "left Super"},
        {79 + 8, "keypad 1"},
        {113 + 8, "mute"},
    };
    for (const auto& c : cases) {
        const QKeyEvent event(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, c.nativeScanCode, 0, 0);
        EXPECT_EQ(makeKeyEventFacts(event, &keymap("us")), std::nullopt) << c.key;
    }
}

// A dead key gives its accent and no text. A key without a Mac code (one the desktop bound for a
// moment to deliver a character, as xdotool does) counts when it brings text or a dead accent.
TEST(KeyEventFactsTest, DeadKeysAndKeylessTextAreKept) {
    const auto facts = [](const char* accent, std::optional<std::uint16_t> code, const char* text, std::uint8_t mods) {
        KeyEventFacts each{code, text, text, mods, false};
        each.deadAccent = accent;
        return each;
    };
    struct Case {
        const char* label;
        QKeyEvent event;
        std::optional<KeyEventFacts> expected;
    };
    const Case cases[] = {
        {"the French dead circumflex", QKeyEvent(QEvent::KeyPress, Qt::Key_Dead_Circumflex, {}, 26 + 8, 0, 0),
         facts("^", 0x21, "", 0)},
        {"the French dead diaeresis", QKeyEvent(QEvent::KeyPress, Qt::Key_Dead_Diaeresis, Qt::ShiftModifier, 26 + 8, 0, shiftBit),
         facts("\u00A8", 0x21, "", 1)},
        {"text on a spare key", QKeyEvent(QEvent::KeyPress, Qt::Key_Ecircumflex, {}, 8, 0, 0, QString::fromUtf8("\u00EA")),
         facts("", std::nullopt, "\u00EA", 0)},
        {"a dead key on a spare key", QKeyEvent(QEvent::KeyPress, Qt::Key_Dead_Acute, {}, 8, 0, 0), facts("\u00B4", std::nullopt, "", 0)},
        {"a control character on a spare key", QKeyEvent(QEvent::KeyPress, Qt::Key_unknown, {}, 8, 0, 0, QString("\x01")),
         std::nullopt},
        {"the spare key's release, its binding gone", QKeyEvent(QEvent::KeyRelease, Qt::Key_unknown, {}, 8, 0, 0), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(makeKeyEventFacts(c.event, &keymap("fr")), c.expected) << c.label;
}

TEST(KeyEventFactsTest, CharactersAreTypedAsTheMacTypesThem) {
    struct Case {
        const char* layout;
        std::uint32_t evdev;
        Qt::KeyboardModifiers modifiers;
        quint32 nativeModifiers;
        std::string characters;
        std::string ignoringModifiers;
    };
    const auto ctrl = Qt::ControlModifier;
    const auto shift = Qt::ShiftModifier;
    const auto altGr = Qt::GroupSwitchModifier;
    const std::vector<Case> cases{
        // Ctrl and Super are left out, where Qt's own text would be "\x03".
        {"us", 46, ctrl, controlBit, "c", "c"},
        {"us", 46, Qt::MetaModifier, mod4Bit, "c", "c"},
        {"us", 46, Qt::AltModifier, mod1Bit, "c", "c"},
        {"us", 46, ctrl | shift, controlBit | shiftBit, "C", "C"},
        {"us", 2, shift, shiftBit, "!", "!"},
        // Caps Lock shows in the characters only.
        {"us", 30, {}, lockBit, "A", "a"},
        // Modifiers Qt reports without native ones, as synthesised events carry them.
        {"us", 2, shift, 0, "!", "!"},
        {"de", 18, altGr, 0, "€", "e"},
        // French: the A key sits where the US board has Q; the digit row types symbols unshifted.
        {"fr", 16, {}, 0, "a", "a"},
        {"fr", 2, {}, 0, "&", "&"},
        {"fr", 3, {}, 0, "é", "é"},
        {"fr", 2, shift, shiftBit, "1", "1"},
        {"fr", 11, {}, mod5Bit, "@", "à"},
        // A dead key types nothing by itself.
        {"fr", 26, {}, 0, "", ""},
        // German: QWERTZ, AltGr kept in the characters, Shift with AltGr is the fourth level.
        {"de", 21, {}, 0, "z", "z"},
        {"de", 44, {}, 0, "y", "y"},
        {"de", 18, {}, mod5Bit, "€", "e"},
        {"de", 16, shift, shiftBit | mod5Bit, "Ω", "Q"},
        {"de", 16, ctrl, controlBit | mod5Bit, "@", "q"},
        // Keys that type control characters or nothing.
        {"us", 28, {}, 0, "\r", "\r"},
        {"us", 15, {}, 0, "\t", "\t"},
        // Shift+Tab is a back-tab, which types nothing, so it goes out as the Tab key with Shift.
        {"us", 15, shift, shiftBit, "", ""},
        {"us", 1, {}, 0, "\x1b", "\x1b"},
        {"us", 105, {}, 0, "", ""},
        {"us", 59, {}, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " evdev " + std::to_string(c.evdev) + " native " +
                     std::to_string(c.nativeModifiers));
        const auto facts = factsOf(keyEvent(c.evdev, c.modifiers, c.nativeModifiers), keymap(c.layout));
        EXPECT_EQ(facts.characters, c.characters);
        EXPECT_EQ(facts.charactersIgnoringModifiers, c.ignoringModifiers);
    }
}

TEST(KeyEventFactsTest, TheX11CoreStateSelectsTheActiveGroup) {
    const auto& x11 = keymap("us,de", XkbKeymap::NativeModifiers::x11CoreState);
    EXPECT_EQ(factsOf(keyEvent(21), x11).characters, "y");
    EXPECT_EQ(factsOf(keyEvent(21, {}, secondGroup), x11).characters, "z");
    EXPECT_EQ(factsOf(keyEvent(18, {}, secondGroup | mod5Bit), x11).characters, "€");
    // Elsewhere those bits are no group: the first layout types.
    EXPECT_EQ(factsOf(keyEvent(21, {}, secondGroup), keymap("us,de")).characters, "y");
}

TEST(KeyEventFactsTest, ModifierBitsPlayTheMacModifiers) {
    struct Case {
        Qt::KeyboardModifiers modifiers;
        std::uint8_t bits;
    };
    const std::vector<Case> cases{
        {Qt::NoModifier, 0},
        {Qt::ShiftModifier, 1},
        {Qt::MetaModifier, 2},
        {Qt::AltModifier, 4},
        {Qt::ControlModifier, 8},
        {Qt::ControlModifier | Qt::ShiftModifier, 9},
        {Qt::ShiftModifier | Qt::MetaModifier | Qt::AltModifier | Qt::ControlModifier, 15},
        {Qt::KeypadModifier | Qt::GroupSwitchModifier, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(factsOf(keyEvent(96, c.modifiers), keymap("us")).modifiers, c.bits)
            << "Qt modifiers " << c.modifiers.toInt();
    }
}

TEST(KeyEventFactsTest, RepeatAndReleaseCarryTheSameKey) {
    const auto press = factsOf(keyEvent(46, Qt::ControlModifier, controlBit), keymap("us"));
    const auto repeat = factsOf(keyEvent(46, Qt::ControlModifier, controlBit, QEvent::KeyPress, true), keymap("us"));
    const auto release = factsOf(keyEvent(46, Qt::ControlModifier, controlBit, QEvent::KeyRelease), keymap("us"));
    EXPECT_FALSE(press.isRepeat);
    EXPECT_TRUE(repeat.isRepeat);
    EXPECT_EQ(repeat, (KeyEventFacts{0x08, "c", "c", 8, true}));
    EXPECT_EQ(release, press);
}

TEST(KeyEventFactsTest, WithoutAKeymapTheKeyStillCounts) {
    EXPECT_EQ(makeKeyEventFacts(keyEvent(46, Qt::ShiftModifier, shiftBit), nullptr),
              (KeyEventFacts{0x08, "", "", 1, false}));
}

// The desktop's characters through the translator, for a phone set to the desktop's layout, land on
// the key that was pressed: each letter and each digit reaches the phone
// as the usage of the same physical key, shifted as it was typed.
TEST(KeyEventFactsTest, TranslatedCharactersLandOnThePressedKey) {
    testing::EnvironmentScope environment{"TESSARAY_KB_PHONE"};
    KeyboardTranslator::setLogSink([](const std::string&) {});
    for (const std::string layout : {"us", "fr", "de"}) {
        environment.set("TESSARAY_KB_PHONE", layout);
        std::string typed;
        // The digit row, the three letter rows (with their ends) and the bottom row.
        for (std::uint32_t evdev = 2; evdev <= 53; ++evdev) {
            for (const bool shifted : {false, true}) {
                const auto made = makeKeyEventFacts(
                    keyEvent(evdev, shifted ? Qt::ShiftModifier : Qt::NoModifier, shifted ? shiftBit : 0),
                    &keymap(layout));
                if (!made || made->characters.size() != 1) continue;  // a modifier, or no single byte
                const KeyEventFacts& facts = *made;
                const auto character = static_cast<unsigned char>(facts.characters[0]);
                const bool letter = std::isalpha(character);
                const bool digit = std::isdigit(character);
                if (!letter && !digit) continue;
                typed += facts.characters;
                SCOPED_TRACE(layout + " \"" + facts.characters + "\"");
                const auto chord = KeyboardTranslator::resolve(facts.characters, 0);
                ASSERT_TRUE(chord.has_value());
                EXPECT_EQ(chord->usage, MacHID::letterDigitPunctuation(facts.keyCode.value()));
                EXPECT_EQ(chord->mods, shifted ? 1 : 0);
            }
        }
        // Every letter and digit was met once.
        std::string sorted = typed;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") << layout;
    }
}

}  // namespace
}  // namespace tessaray
