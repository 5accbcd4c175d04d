#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct xkb_keymap;
struct xcb_connection_t;

namespace tessaray {

// A keyboard keymap compiled by libxkbcommon, asked what a key types in a given modifier state.
// Built once and kept; every lookup works on a state of its own, so lookups may run on any thread.
class XkbKeymap {
public:
    // What the native modifiers of the platform's key events hold. The X server's core state is
    // the eight real modifiers in bits 0 to 7 and the active group in bits 13 and 14; elsewhere
    // (Wayland) only the real modifiers are there and the group is taken as the first.
    enum class NativeModifiers { realModifiers, x11CoreState };

    // XKB rule names; an empty field takes libxkbcommon's default for it.
    struct Names {
        std::string rules;
        std::string model;
        std::string layout;
        std::string variant;
        std::string options;
    };

    // The keymap the names describe, or nothing when libxkbcommon cannot compile it.
    static std::unique_ptr<XkbKeymap> fromNames(const Names& names,
                                                NativeModifiers native = NativeModifiers::realModifiers);
    // The X server's keymap of its core keyboard, or nothing when the server has no usable XKB.
    static std::unique_ptr<XkbKeymap> fromX11(xcb_connection_t* connection);
    // XKB_DEFAULT_RULES, _MODEL, _LAYOUT, _VARIANT and _OPTIONS as set now.
    static Names namesFromEnvironment();

    // The running desktop's keymap: the X server's under X11, otherwise the one named by the
    // XKB_DEFAULT_* variables, or libxkbcommon's default. Built on the first call and again on the
    // first call after the X server announced a new keymap (setxkbmap, a new keyboard), so a
    // layout switched while the application runs types its own characters. Null only when no
    // keymap at all can be compiled. Call it first while the GUI application exists.
    static std::shared_ptr<const XkbKeymap> desktop();
    // Makes the next desktop() build the keymap again.
    static void desktopKeymapChanged();
    // Calls `changed` on the main thread whenever the desktop's layout may have changed: the X
    // server announced a new keymap or keyboard, another group, or new layout names on its root
    // window (setxkbmap writes them after the keymap). One observer; an empty function removes
    // it. Call it on the main thread while the GUI application exists; nothing is watched
    // outside X11.
    static void watchDesktopLayout(std::function<void()> changed);

    // The text of one key press, as the Mac's key events carry it: `characters` with Shift, Caps
    // Lock and the third and fifth levels (AltGr) applied and Control, Alt and Super left out;
    // `ignoringModifiers` with Shift alone.
    struct Characters {
        std::string characters;
        std::string ignoringModifiers;
    };

    // `keycode` is the XKB keycode (the evdev code plus 8). `nativeModifiers` is read as this
    // keymap's platform gives it; `shift` and `levelThree` add what the toolkit reports, for
    // events whose native modifiers were not filled in.
    Characters characters(std::uint32_t keycode, std::uint32_t nativeModifiers, bool shift, bool levelThree) const;

    ~XkbKeymap() = default;
    XkbKeymap(const XkbKeymap&) = delete;
    XkbKeymap& operator=(const XkbKeymap&) = delete;

private:
    struct KeymapDeleter {
        void operator()(xkb_keymap* keymap) const;
    };
    using KeymapPointer = std::unique_ptr<xkb_keymap, KeymapDeleter>;

    XkbKeymap(KeymapPointer keymap, NativeModifiers native);

    std::string text(std::uint32_t keycode, std::uint32_t realModifiers, std::uint32_t group) const;
    // The real modifiers a modifier of the keymap stands for; 0 when the keymap has no such one.
    std::uint32_t realMaskOf(const char* name) const;

    // The keymap holds its compile context.
    KeymapPointer keymap_;
    NativeModifiers native_;
    // Real-modifier masks, worked out once from the keymap's own modifier mapping.
    std::uint32_t shiftMask_ = 0;
    std::uint32_t levelThreeMask_ = 0;
    std::uint32_t charactersMask_ = 0;
};

}  // namespace tessaray
