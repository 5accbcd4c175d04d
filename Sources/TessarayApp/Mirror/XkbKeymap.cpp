#include "TessarayApp/Mirror/XkbKeymap.h"

#include "Support/Environment.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QPointer>
#include <QThread>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

namespace tessaray {

namespace {

// libxkbcommon numbers the eight real modifiers first, in the X server's bit order.
constexpr std::uint32_t realModifierBits = 0xff;
constexpr int coreStateGroupShift = 13;
constexpr std::uint32_t coreStateGroupBits = 0x3;

struct ContextDeleter {
    void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
using ContextPointer = std::unique_ptr<xkb_context, ContextDeleter>;

struct StateDeleter {
    void operator()(xkb_state* state) const { xkb_state_unref(state); }
};
using StatePointer = std::unique_ptr<xkb_state, StateDeleter>;

// The names come from the locked environment, not from libxkbcommon's own reading of it.
ContextPointer newContext() {
    return ContextPointer(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
}

const char* orNull(const std::string& field) { return field.empty() ? nullptr : field.c_str(); }

// The observer of the desktop's layout; main thread only.
std::function<void()>& layoutObserver() {
    static std::function<void()> observer;
    return observer;
}

#if QT_CONFIG(xcb)
// Watches the X connection Qt holds for the XKB notices of a new keymap or group, and for the
// layout names on the root window. Qt selects them for its own keyboard and screen handling; this
// filter only looks and lets Qt have them. A child of the application, so it goes with it.
class DesktopKeymapWatcher final : public QObject, public QAbstractNativeEventFilter {
public:
    DesktopKeymapWatcher(QCoreApplication* application, std::uint8_t xkbFirstEvent, xcb_atom_t rulesNames)
        : QObject(application), xkbFirstEvent_(xkbFirstEvent), rulesNames_(rulesNames) {
        application->installNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const std::uint8_t type = event->response_type & 0x7f;
        bool layoutMayHaveChanged = false;
        if (type == XCB_PROPERTY_NOTIFY) {
            layoutMayHaveChanged =
                rulesNames_ != XCB_ATOM_NONE && reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom == rulesNames_;
        } else if (type == xkbFirstEvent_) {
            // Every XKB event carries its own type in the byte after the response type.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(event);
            const std::uint8_t xkbType = bytes[1];
            if (xkbType == xkbNewKeyboardNotify || xkbType == xkbMapNotify) {
                XkbKeymap::desktopKeymapChanged();
                layoutMayHaveChanged = true;
            } else if (xkbType == xkbStateNotify) {
                // libxcb's xkb.h does not compile as C++; the effective group is the state's 14th byte.
                const int group = bytes[stateNotifyGroupByte];
                layoutMayHaveChanged = group != group_;
                group_ = group;
            }
        }
        if (layoutMayHaveChanged) {
            // A copy: the observer may replace itself.
            if (const auto observer = layoutObserver()) observer();
        }
        return false;
    }

private:
    static constexpr std::uint8_t xkbNewKeyboardNotify = 0;
    static constexpr std::uint8_t xkbMapNotify = 1;
    static constexpr std::uint8_t xkbStateNotify = 2;
    static constexpr std::size_t stateNotifyGroupByte = 13;
    std::uint8_t xkbFirstEvent_;
    xcb_atom_t rulesNames_;
    // The group of the last state notice; none before the first.
    int group_ = -1;
};

// Set up once per application, on the main thread: by the first desktop() there or by
// watchDesktopLayout.
void watchDesktopKeymap(xcb_connection_t* connection) {
    static QPointer<DesktopKeymapWatcher> watcher;
    if (watcher || !connection || !qGuiApp || QThread::currentThread() != qGuiApp->thread()) return;
    std::uint8_t firstEvent = 0;
    if (!xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &firstEvent, nullptr))
        return;
    constexpr std::string_view name = "_XKB_RULES_NAMES";
    xcb_atom_t rulesNames = XCB_ATOM_NONE;
    if (xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr)) {
        rulesNames = reply->atom;
        std::free(reply);
    }
    // The names' changes come as property notices of the root window; Qt selects them there for
    // its own screen handling, and selecting them again keeps whatever else Qt selects.
    if (const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data) {
        if (xcb_get_window_attributes_reply_t* attributes =
                xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, screen->root), nullptr)) {
            const std::uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_PROPERTY_CHANGE;
            std::free(attributes);
            xcb_change_window_attributes(connection, screen->root, XCB_CW_EVENT_MASK, &mask);
            xcb_flush(connection);
        }
    }
    watcher = new DesktopKeymapWatcher(qGuiApp, firstEvent, rulesNames);
}

xcb_connection_t* qtX11Connection() {
    if (!qGuiApp) return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}
#endif

std::unique_ptr<XkbKeymap> desktopKeymap() {
    auto native = XkbKeymap::NativeModifiers::realModifiers;
#if QT_CONFIG(xcb)
    if (xcb_connection_t* connection = qtX11Connection()) {
        watchDesktopKeymap(connection);
        if (auto keymap = XkbKeymap::fromX11(connection)) return keymap;
        // Without the server's keymap, key events still carry its core state.
        native = XkbKeymap::NativeModifiers::x11CoreState;
    }
#endif
    if (auto keymap = XkbKeymap::fromNames(XkbKeymap::namesFromEnvironment(), native)) return keymap;
    return XkbKeymap::fromNames({}, native);
}

struct DesktopKeymap {
    std::mutex lock;
    std::shared_ptr<const XkbKeymap> keymap;
    bool stale = true;
};

DesktopKeymap& desktopKeymapState() {
    static DesktopKeymap state;
    return state;
}

}  // namespace

void XkbKeymap::KeymapDeleter::operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }

XkbKeymap::XkbKeymap(KeymapPointer keymap, NativeModifiers native) : keymap_(std::move(keymap)), native_(native) {
    shiftMask_ = realMaskOf(XKB_MOD_NAME_SHIFT);
    levelThreeMask_ = realMaskOf("LevelThree");
    charactersMask_ = shiftMask_ | realMaskOf(XKB_MOD_NAME_CAPS) | levelThreeMask_ | realMaskOf("LevelFive");
}

std::unique_ptr<XkbKeymap> XkbKeymap::fromNames(const Names& names, NativeModifiers native) {
    const ContextPointer context = newContext();
    if (!context) return nullptr;
    const xkb_rule_names ruleNames{orNull(names.rules), orNull(names.model), orNull(names.layout),
                                   orNull(names.variant), orNull(names.options)};
    KeymapPointer keymap(xkb_keymap_new_from_names(context.get(), &ruleNames, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return nullptr;
    return std::unique_ptr<XkbKeymap>(new XkbKeymap(std::move(keymap), native));
}

std::unique_ptr<XkbKeymap> XkbKeymap::fromX11(xcb_connection_t* connection) {
    if (!connection) return nullptr;
    if (!xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
        return nullptr;
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
    if (device < 0) return nullptr;
    const ContextPointer context = newContext();
    if (!context) return nullptr;
    KeymapPointer keymap(
        xkb_x11_keymap_new_from_device(context.get(), connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return nullptr;
    return std::unique_ptr<XkbKeymap>(new XkbKeymap(std::move(keymap), NativeModifiers::x11CoreState));
}

XkbKeymap::Names XkbKeymap::namesFromEnvironment() {
    const auto read = [](const char* name) { return Environment::get(name).value_or(std::string()); };
    return Names{read("XKB_DEFAULT_RULES"), read("XKB_DEFAULT_MODEL"), read("XKB_DEFAULT_LAYOUT"),
                 read("XKB_DEFAULT_VARIANT"), read("XKB_DEFAULT_OPTIONS")};
}

std::shared_ptr<const XkbKeymap> XkbKeymap::desktop() {
    DesktopKeymap& state = desktopKeymapState();
    {
        std::lock_guard lock(state.lock);
        if (!state.stale) return state.keymap;
        // A notice arriving while the keymap is read below makes it stale again.
        state.stale = false;
    }
    std::shared_ptr<const XkbKeymap> fresh = desktopKeymap();
    std::lock_guard lock(state.lock);
    state.keymap = std::move(fresh);
    return state.keymap;
}

void XkbKeymap::watchDesktopLayout(std::function<void()> changed) {
    layoutObserver() = std::move(changed);
#if QT_CONFIG(xcb)
    watchDesktopKeymap(qtX11Connection());
#endif
}

void XkbKeymap::desktopKeymapChanged() {
    DesktopKeymap& state = desktopKeymapState();
    std::lock_guard lock(state.lock);
    state.stale = true;
}

XkbKeymap::Characters XkbKeymap::characters(std::uint32_t keycode, std::uint32_t nativeModifiers, bool shift,
                                            bool levelThree) const {
    std::uint32_t modifiers = nativeModifiers & realModifierBits;
    if (shift) modifiers |= shiftMask_;
    if (levelThree) modifiers |= levelThreeMask_;
    const std::uint32_t group =
        native_ == NativeModifiers::x11CoreState ? (nativeModifiers >> coreStateGroupShift) & coreStateGroupBits : 0;
    return Characters{text(keycode, modifiers & charactersMask_, group), text(keycode, modifiers & shiftMask_, group)};
}

std::string XkbKeymap::text(std::uint32_t keycode, std::uint32_t realModifiers, std::uint32_t group) const {
    const StatePointer state(xkb_state_new(keymap_.get()));
    if (!state) return {};
    xkb_state_update_mask(state.get(), realModifiers, 0, 0, 0, 0, group);
    const int length = xkb_state_key_get_utf8(state.get(), keycode, nullptr, 0);
    if (length <= 0) return {};
    std::string out(static_cast<std::size_t>(length) + 1, '\0');
    xkb_state_key_get_utf8(state.get(), keycode, out.data(), out.size());
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::uint32_t XkbKeymap::realMaskOf(const char* name) const {
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap_.get(), name);
    if (index == XKB_MOD_INVALID || index >= 32) return 0;
    // A state resolves a virtual modifier to the real ones it is mapped to.
    const StatePointer state(xkb_state_new(keymap_.get()));
    if (!state) return 0;
    xkb_state_update_mask(state.get(), std::uint32_t{1} << index, 0, 0, 0, 0, 0);
    return xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_EFFECTIVE) & realModifierBits;
}

}  // namespace tessaray
