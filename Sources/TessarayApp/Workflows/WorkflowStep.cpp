#include "WorkflowStep.h"

#include "Platform/Text/GraphemeClusters.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <utility>

namespace tessaray {

namespace {

constexpr std::array<std::pair<WorkflowStep::Kind, std::string_view>, 6> kindNames{{
    {WorkflowStep::Kind::tap, "tap"},
    {WorkflowStep::Kind::swipe, "swipe"},
    {WorkflowStep::Kind::type, "type"},
    {WorkflowStep::Kind::key, "key"},
    {WorkflowStep::Kind::button, "button"},
    {WorkflowStep::Kind::wait, "wait"},
}};

// What `layout` types with the key of `usage`, from the keyboard translator's tables (its keys,
// its own letters and its dead accents): the character of the key alone, else of the key with
// shift; none for a key that types no character there.
std::optional<std::string> typedBy(std::int64_t usage, KeyboardTranslator::PhoneLayout layout) {
    using Layout = KeyboardTranslator::PhoneLayout;
    const KeyboardTranslator::Table& ascii = layout == Layout::fr   ? KeyboardTranslator::asciiToHID_FR()
                                             : layout == Layout::de ? KeyboardTranslator::asciiToHID_DE()
                                                                    : KeyboardTranslator::asciiToHID_US();
    std::optional<std::string> typed;
    bool typedWithShift = true;
    for (const KeyboardTranslator::Table* table :
         {&ascii, &KeyboardTranslator::layoutKeys(layout), &KeyboardTranslator::deadKeys(layout)}) {
        for (const auto& [character, key] : *table) {
            if (key.usage != usage || key.option) continue;
            // The key alone before the key with shift; the smallest of equals, so that the name
            // never depends on the table's order.
            const bool better = !typed || (typedWithShift && !key.shift) ||
                                (typedWithShift == key.shift && character < *typed);
            if (!better) continue;
            typed = character;
            typedWithShift = key.shift;
        }
    }
    return typed;
}

// A key by its name, from its usage on the HID keyboard page: the keys that type no character by
// their names, the others by what `layout` types with them (a letter in upper case, as on its
// keycap); "usage N" for one without a name.
std::string keyName(std::int64_t usage, KeyboardTranslator::PhoneLayout layout) {
    static constexpr std::array<std::pair<std::int64_t, std::string_view>, 15> named{{
        {40, "Return"},     {41, "Escape"},     {42, "Delete"},
        {43, "Tab"},        {44, "Space"},      {74, "Home"},       {75, "Page Up"},
        {76, "Forward Delete"}, {77, "End"},    {78, "Page Down"},  {79, "Right Arrow"},
        {80, "Left Arrow"}, {81, "Down Arrow"}, {82, "Up Arrow"},   {88, "Keypad Enter"},
    }};
    for (const auto& [code, name] : named)
        if (code == usage) return std::string(name);
    // A key the layout's tables do not have is named as on the US layout.
    auto typed = typedBy(usage, layout);
    if (!typed) typed = typedBy(usage, KeyboardTranslator::PhoneLayout::us);
    if (typed) {
        const char first = (*typed)[0];
        if (typed->size() == 1 && first >= 'a' && first <= 'z') return std::string(1, static_cast<char>(first - 'a' + 'A'));
        return *typed;
    }
    return "usage " + std::to_string(usage);
}

// The modifier keys held with a key (the step's modifier byte: shift 1, control 2, option 4,
// command 8), then the key.
std::string keyChord(std::int64_t usage, std::int64_t modifiers, KeyboardTranslator::PhoneLayout layout) {
    static constexpr std::array<std::pair<int, std::string_view>, 4> held{
        {{2, "Control"}, {1, "Shift"}, {4, "Option"}, {8, "Command"}}};
    std::string chord;
    for (const auto& [bits, name] : held)
        if (modifiers & bits) chord += std::string(name) + "+";
    return chord + keyName(usage, layout);
}

// printf's "%.<precision>f" in the C locale, whatever locale the process runs in.
std::string fixed(double value, int precision) {
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, precision);
    return std::string(buffer, result.ptr);
}

double percent(const std::optional<double>& coordinate) { return coordinate.value_or(0) * 100; }

// Words are delimited by spaces, tabs and line terminators; each gets its first character upper
// case and the rest lower case.
std::string capitalizedWords(const std::string& text) {
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(text);
    icu::UnicodeString result;
    bool atWordStart = true;
    for (std::int32_t index = 0; index < source.length();) {
        const UChar32 scalar = source.char32At(index);
        const std::int32_t next = source.moveIndex32(index, 1);
        icu::UnicodeString piece(source, index, next - index);
        const bool delimiter = scalar == ' ' || scalar == '\t' || scalar == '\n' || scalar == '\r' ||
                               scalar == 0x0B || scalar == 0x0C || scalar == 0x85 || scalar == 0x2028 ||
                               scalar == 0x2029;
        if (delimiter) {
            atWordStart = true;
        } else if (atWordStart) {
            piece.toUpper(icu::Locale::getRoot());
            atWordStart = false;
        } else {
            piece.toLower(icu::Locale::getRoot());
        }
        result.append(piece);
        index = next;
    }
    std::string out;
    result.toUTF8String(out);
    return out;
}

}  // namespace

std::string_view WorkflowStep::rawValue(Kind kind) {
    for (const auto& [each, name] : kindNames)
        if (each == kind) return name;
    return "wait";
}

std::optional<WorkflowStep::Kind> WorkflowStep::kindFromRaw(std::string_view raw) {
    for (const auto& [each, name] : kindNames)
        if (name == raw) return each;
    return std::nullopt;
}

WorkflowStep WorkflowStep::tap(double x, double y) {
    WorkflowStep step;
    step.kind = Kind::tap;
    step.x = x;
    step.y = y;
    return step;
}

WorkflowStep WorkflowStep::swipe(double x, double y, double x1, double y1, std::int64_t ms) {
    WorkflowStep step;
    step.kind = Kind::swipe;
    step.x = x;
    step.y = y;
    step.x1 = x1;
    step.y1 = y1;
    step.ms = ms;
    return step;
}

WorkflowStep WorkflowStep::type(std::string text) {
    WorkflowStep step;
    step.kind = Kind::type;
    step.text = std::move(text);
    return step;
}

WorkflowStep WorkflowStep::key(std::uint16_t usage, std::uint8_t mods) {
    WorkflowStep step;
    step.kind = Kind::key;
    step.usage = usage;
    step.mods = mods;
    return step;
}

WorkflowStep WorkflowStep::button(std::string name) {
    WorkflowStep step;
    step.kind = Kind::button;
    step.name = std::move(name);
    return step;
}

WorkflowStep WorkflowStep::wait(std::int64_t ms) {
    WorkflowStep step;
    step.kind = Kind::wait;
    step.ms = ms < 0 ? 0 : ms;
    return step;
}

std::string WorkflowStep::formatMilliseconds(std::int64_t ms) {
    if (ms > 999) return fixed(static_cast<double>(ms) / 1000, 1) + "s";
    return std::to_string(ms) + " ms";
}

std::string WorkflowStep::percentPair(const char* separator) const {
    return fixed(percent(x), 0) + "%" + separator + fixed(percent(y), 0) + "%";
}

std::string WorkflowStep::swipeDetail() const {
    return percentPair(",") + " \u2192 " + fixed(percent(x1), 0) + "%," + fixed(percent(y1), 0) + "%";
}

std::string WorkflowStep::summary() const {
    switch (kind) {
    case Kind::tap: return "Tap " + percentPair(", ");
    case Kind::swipe: return "Swipe " + swipeDetail();
    case Kind::type: return "Type \u201C" + text.value_or("") + "\u201D";
    case Kind::key: return "Key usage " + std::to_string(usage.value_or(0));
    case Kind::button: return "Button " + name.value_or("?");
    case Kind::wait: return "Pause " + formatMilliseconds(ms.value_or(0));
    }
    return {};
}

std::string WorkflowStep::title() const {
    switch (kind) {
    case Kind::tap: return "Tap";
    case Kind::swipe: return "Swipe";
    case Kind::type: return "Type";
    case Kind::key: return "Key";
    case Kind::button: return name ? capitalizedWords(*name) : "Button";
    case Kind::wait: return "Pause";
    }
    return {};
}

std::string WorkflowStep::detail(KeyboardTranslator::PhoneLayout layout) const {
    switch (kind) {
    case Kind::tap: return percentPair(", ");
    case Kind::swipe: return swipeDetail();
    case Kind::type: {
        const std::string typed = text.value_or("");
        if (GraphemeClusters::count(typed) < 29) return typed;
        return GraphemeClusters::cut(typed, 26) + "\u2026";
    }
    case Kind::key: return keyChord(usage.value_or(0), mods.value_or(0), layout);
    case Kind::button: return name.value_or("?");
    case Kind::wait: return formatMilliseconds(ms.value_or(0));
    }
    return {};
}

std::string WorkflowStep::symbolName() const {
    switch (kind) {
    case Kind::tap: return "hand.tap.fill";
    case Kind::swipe: return "hand.draw.fill";
    case Kind::type: return "keyboard.fill";
    case Kind::key: return "key.fill";
    case Kind::wait: return "pause.circle.fill";
    case Kind::button: break;
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> buttonSymbols{{
        {"home", "house.fill"},
        {"lock", "lock.fill"},
        {"apps", "square.stack.3d.up.fill"},
        {"volume-up", "speaker.plus.fill"},
        {"volume-down", "speaker.minus.fill"},
        {"screenshot", "camera.fill"},
        {"cc", "switch.2"},
    }};
    if (name)
        for (const auto& [button, symbol] : buttonSymbols)
            if (button == *name) return std::string(symbol);
    return "button.programmable";
}

WorkflowStep::Accent WorkflowStep::accent() const {
    switch (kind) {
    case Kind::tap: return Accent::systemBlue;
    case Kind::swipe: return Accent::systemOrange;
    case Kind::type: return Accent::systemPurple;
    case Kind::key: return Accent::systemTeal;
    case Kind::button: return Accent::systemIndigo;
    case Kind::wait: return Accent::systemGray;
    }
    return Accent::systemGray;
}

}  // namespace tessaray
