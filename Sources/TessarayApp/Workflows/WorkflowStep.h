#pragma once

#include "ControlKit/KeyboardTranslator.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// One unit of scripted phone input. Coordinates are normalised picture coordinates (0 to 1,
// origin at the top left of the picture as displayed); durations are milliseconds. Every field
// but the kind is optional, and a field that the kind does not use is normally absent.
struct WorkflowStep {
    enum class Kind { tap, swipe, type, key, button, wait };
    static std::string_view rawValue(Kind kind);
    // Exact match of one of the six raw values, letter case included.
    static std::optional<Kind> kindFromRaw(std::string_view raw);

    // The timeline icon's colour, a system colour of the desktop.
    enum class Accent { systemBlue, systemOrange, systemPurple, systemTeal, systemIndigo, systemGray };

    Kind kind = Kind::wait;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> x1;
    std::optional<double> y1;
    std::optional<std::string> text;
    std::optional<std::int64_t> usage;
    std::optional<std::int64_t> mods;
    std::optional<std::string> name;
    std::optional<std::int64_t> ms;

    // Equal kinds, and each optional field absent in both or present in both with equal values.
    bool operator==(const WorkflowStep&) const = default;

    static WorkflowStep tap(double x, double y);
    static WorkflowStep swipe(double x, double y, double x1, double y1, std::int64_t ms);
    static WorkflowStep type(std::string text);
    static WorkflowStep key(std::uint16_t usage, std::uint8_t mods);
    static WorkflowStep button(std::string name);
    // Negative lengths become 0.
    static WorkflowStep wait(std::int64_t ms);

    // Display texts, computed on each read; absent fields show as 0, "?" or the empty text.
    std::string summary() const;
    std::string title() const;
    // A key step names its key by what the phone's `layout` types with it (on a French phone the
    // usage of the US "Q" keycap is named "A"), with the modifiers held.
    std::string detail(KeyboardTranslator::PhoneLayout layout) const;
    std::string symbolName() const;
    Accent accent() const;

private:
    static std::string formatMilliseconds(std::int64_t ms);
    std::string percentPair(const char* separator) const;
    std::string swipeDetail() const;
};

}  // namespace tessaray
