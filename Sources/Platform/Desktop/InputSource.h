#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// The keyboard input source in effect, named the way the desktop names input sources
// ("com.apple.keylayout.French"), so that one set of rules guesses the phone layout from it.
namespace InputSource {

// An XKB layout ("fr") with its variant ("bepo", or empty).
struct XkbLayout {
    std::string layout;
    std::string variant;
    bool operator==(const XkbLayout&) const = default;
};

inline constexpr std::string_view keyboardDefaultsPath = "/etc/default/keyboard";

// TESSARAY_INPUT_SOURCE when it is set and not blank; otherwise the identifier of the XKB layout
// in effect, from XKB_DEFAULT_LAYOUT, then from the X server named by DISPLAY (its current group),
// then from the XKBLAYOUT of the keyboard defaults file. Empty when none of them names a layout.
std::string currentIdentifier(const std::string& defaultsPath = std::string(keyboardDefaultsPath));

// The identifier for an XKB layout: its input source name when the layout is known
// ("com.apple.keylayout.German" for de), else "com.apple.keylayout." and the layout name.
std::string identifierFor(const XkbLayout& layout);

// The layout of `group` in the value of the X server's _XKB_RULES_NAMES root-window property:
// rules, model, layouts, variants and options separated by NUL bytes, the layouts and variants
// being comma-separated lists with one item per group.
std::optional<XkbLayout> fromRulesNames(std::string_view property, unsigned group);

// XKBLAYOUT and XKBVARIANT (first group) of a keyboard defaults file of shell assignments.
std::optional<XkbLayout> fromKeyboardDefaults(std::string_view contents);

}  // namespace InputSource
}  // namespace tessaray
