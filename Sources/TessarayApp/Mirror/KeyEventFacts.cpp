#include "TessarayApp/Mirror/KeyEventFacts.h"

#include "TessarayApp/Mirror/ComposeSequence.h"
#include "TessarayApp/Mirror/XkbKeymap.h"

#include <QKeyEvent>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

namespace tessaray {

namespace {

// The XKB keycode of a key is its evdev code plus 8.
constexpr std::uint32_t xkbKeycodeOffset = 8;

// Evdev codes (linux/input-event-codes.h) to Mac virtual key codes, by physical key. The key left
// of 1 is the Mac's grave key and the ISO key beside the left Shift its section key, so both reach
// the phone as the USB usage of the same physical key.
constexpr std::pair<std::uint32_t, std::uint16_t> evdevToMac[] = {
    {1, 0x35},    // Escape
    {2, 0x12},    // 1
    {3, 0x13},    // 2
    {4, 0x14},    // 3
    {5, 0x15},    // 4
    {6, 0x17},    // 5
    {7, 0x16},    // 6
    {8, 0x1A},    // 7
    {9, 0x1C},    // 8
    {10, 0x19},   // 9
    {11, 0x1D},   // 0
    {12, 0x1B},   // minus
    {13, 0x18},   // equals
    {14, 0x33},   // Backspace: the Mac's Delete
    {15, 0x30},   // Tab
    {16, 0x0C},   // Q
    {17, 0x0D},   // W
    {18, 0x0E},   // E
    {19, 0x0F},   // R
    {20, 0x11},   // T
    {21, 0x10},   // Y
    {22, 0x20},   // U
    {23, 0x22},   // I
    {24, 0x1F},   // O
    {25, 0x23},   // P
    {26, 0x21},   // left bracket
    {27, 0x1E},   // right bracket
    {28, 0x24},   // Return
    {30, 0x00},   // A
    {31, 0x01},   // S
    {32, 0x02},   // D
    {33, 0x03},   // F
    {34, 0x05},   // G
    {35, 0x04},   // H
    {36, 0x26},   // J
    {37, 0x28},   // K
    {38, 0x25},   // L
    {39, 0x29},   // semicolon
    {40, 0x27},   // quote
    {41, 0x32},   // grave accent
    {43, 0x2A},   // backslash
    {44, 0x06},   // Z
    {45, 0x07},   // X
    {46, 0x08},   // C
    {47, 0x09},   // V
    {48, 0x0B},   // B
    {49, 0x2D},   // N
    {50, 0x2E},   // M
    {51, 0x2B},   // comma
    {52, 0x2F},   // period
    {53, 0x2C},   // slash
    {57, 0x31},   // Space
    {58, 0x39},   // Caps Lock
    {59, 0x7A},   // F1
    {60, 0x78},   // F2
    {61, 0x63},   // F3
    {62, 0x76},   // F4
    {63, 0x60},   // F5
    {64, 0x61},   // F6
    {65, 0x62},   // F7
    {66, 0x64},   // F8
    {67, 0x65},   // F9
    {68, 0x6D},   // F10
    {86, 0x0A},   // the ISO key beside the left Shift: the Mac's section key
    {87, 0x67},   // F11
    {88, 0x6F},   // F12
    {96, 0x4C},   // keypad Enter
    {102, 0x73},  // Home
    {103, 0x7E},  // Up arrow
    {104, 0x74},  // Page Up
    {105, 0x7B},  // Left arrow
    {106, 0x7C},  // Right arrow
    {107, 0x77},  // End
    {108, 0x7D},  // Down arrow
    {109, 0x79},  // Page Down
    {110, 0x72},  // Insert: the Mac's Help
    {111, 0x75},  // Delete: the Mac's forward delete
    {138, 0x72},  // Help
};

// The dead keys whose accents the mirror composes, with the spacing accent each stands for.
constexpr std::pair<int, std::string_view> deadKeys[] = {
    {Qt::Key_Dead_Circumflex, "^"}, {Qt::Key_Dead_Diaeresis, "\u00A8"}, {Qt::Key_Dead_Acute, "\u00B4"},
    {Qt::Key_Dead_Grave, "`"},      {Qt::Key_Dead_Tilde, "~"},
};

std::string deadAccentOf(int key) {
    for (const auto& [dead, accent] : deadKeys)
        if (dead == key) return std::string(accent);
    return {};
}

// Text that types something: not empty, and more than control and format characters.
bool isPrintable(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        return c.category() != QChar::Other_Control && c.category() != QChar::Other_Format;
    });
}

std::uint8_t modifierBitsOf(Qt::KeyboardModifiers modifiers) {
    std::uint8_t bits = 0;
    if (modifiers & Qt::ShiftModifier) bits |= 1;
    if (modifiers & Qt::MetaModifier) bits |= 2;
    if (modifiers & Qt::AltModifier) bits |= 4;
    if (modifiers & Qt::ControlModifier) bits |= 8;
    return bits;
}

}  // namespace

std::optional<std::uint16_t> macVirtualKeyCode(std::uint32_t evdevCode) {
    const auto it = std::find_if(std::begin(evdevToMac), std::end(evdevToMac),
                                 [evdevCode](const auto& entry) { return entry.first == evdevCode; });
    if (it == std::end(evdevToMac)) return std::nullopt;
    return it->second;
}

std::optional<KeyEventFacts> makeKeyEventFacts(const QKeyEvent& event) {
    return makeKeyEventFacts(event, XkbKeymap::desktop().get());
}

std::optional<KeyEventFacts> makeKeyEventFacts(const QKeyEvent& event, const XkbKeymap* keymap) {
    const std::uint32_t keycode = event.nativeScanCode();
    const auto macCode =
        keycode < xkbKeycodeOffset ? std::nullopt : macVirtualKeyCode(keycode - xkbKeycodeOffset);
    KeyEventFacts facts;
    facts.modifiers = modifierBitsOf(event.modifiers());
    facts.isRepeat = event.isAutoRepeat();
    facts.deadAccent = deadAccentOf(event.key());
    facts.keysym = event.nativeVirtualKey();
    if (!macCode) {
        // A key the desktop bound for the moment to deliver one character: the toolkit's text is
        // the only record of it, as the keymap read later may have lost the binding again.
        const QString text = event.text();
        if (facts.deadAccent.empty() && !isPrintable(text) && facts.keysym != ComposeSequence::composeKeysym)
            return std::nullopt;
        if (facts.deadAccent.empty()) facts.characters = facts.charactersIgnoringModifiers = text.toStdString();
        return facts;
    }
    facts.keyCode = *macCode;
    if (keymap) {
        auto text = keymap->characters(keycode, event.nativeModifiers(), event.modifiers() & Qt::ShiftModifier,
                                       event.modifiers() & Qt::GroupSwitchModifier);
        facts.characters = std::move(text.characters);
        facts.charactersIgnoringModifiers = std::move(text.ignoringModifiers);
    }
    return facts;
}

}  // namespace tessaray
