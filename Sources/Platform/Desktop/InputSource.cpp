#include "Platform/Desktop/InputSource.h"

#include "Support/Clock.h"
#include "Support/Environment.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <vector>

namespace tessaray {

namespace {

constexpr std::string_view identifierPrefix = "com.apple.keylayout.";

struct KnownLayout {
    std::string_view layout;
    std::string_view variant;  // empty: any variant of the layout
    std::string_view name;
};

// Variants that change the key arrangement come before their layout's general entry.
constexpr std::array knownLayouts{
    KnownLayout{"us", "dvorak", "Dvorak"},
    KnownLayout{"us", "colemak", "Colemak"},
    KnownLayout{"us", "intl", "USInternational-PC"},
    KnownLayout{"us", "alt-intl", "USInternational-PC"},
    KnownLayout{"ch", "fr", "SwissFrench"},
    KnownLayout{"ch", "fr_nodeadkeys", "SwissFrench"},
    KnownLayout{"ch", "fr_mac", "SwissFrench"},
    KnownLayout{"ca", "eng", "Canadian"},
    KnownLayout{"us", "", "US"},
    KnownLayout{"gb", "", "British"},
    KnownLayout{"ie", "", "Irish"},
    KnownLayout{"fr", "", "French"},
    KnownLayout{"be", "", "Belgian"},
    KnownLayout{"ca", "", "CanadianFrench-PC"},
    KnownLayout{"de", "", "German"},
    KnownLayout{"at", "", "Austrian"},
    KnownLayout{"ch", "", "SwissGerman"},
    KnownLayout{"it", "", "Italian"},
    KnownLayout{"es", "", "Spanish"},
    KnownLayout{"pt", "", "Portuguese"},
    KnownLayout{"br", "", "Brazilian"},
    KnownLayout{"nl", "", "Dutch"},
    KnownLayout{"se", "", "Swedish-Pro"},
    KnownLayout{"fi", "", "Finnish"},
    KnownLayout{"no", "", "Norwegian"},
    KnownLayout{"dk", "", "Danish"},
    KnownLayout{"is", "", "Icelandic"},
    KnownLayout{"pl", "", "Polish"},
    KnownLayout{"cz", "", "Czech"},
    KnownLayout{"sk", "", "Slovak"},
    KnownLayout{"hu", "", "Hungarian"},
    KnownLayout{"ru", "", "Russian"},
    KnownLayout{"ua", "", "Ukrainian"},
    KnownLayout{"gr", "", "Greek"},
    KnownLayout{"tr", "", "Turkish"},
    KnownLayout{"il", "", "Hebrew"},
    KnownLayout{"ara", "", "Arabic"},
    KnownLayout{"latam", "", "LatinAmerican"},
};

// Layout and variant names come from the environment, a file and the X server; anything but a
// short plain name is refused rather than carried into identifiers and log lines.
bool isPlainName(std::string_view name) {
    return name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
           });
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view spaces = " \t\r\n\v\f";
    const auto begin = text.find_first_not_of(spaces);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(spaces) - begin + 1);
}

std::vector<std::string_view> splitList(std::string_view list) {
    std::vector<std::string_view> items;
    while (true) {
        const auto comma = list.find(',');
        items.push_back(trimmed(list.substr(0, comma)));
        if (comma == std::string_view::npos) return items;
        list.remove_prefix(comma + 1);
    }
}

// Layouts and variants are parallel comma-separated lists, one item per group; a group beyond
// the list falls back to the first, and a shorter variant list leaves a group without a variant.
std::optional<InputSource::XkbLayout> makeLayout(std::string_view layouts, std::string_view variants, unsigned group) {
    const auto layoutItems = splitList(layouts);
    const std::size_t index = group < layoutItems.size() ? group : 0;
    const auto variantItems = splitList(variants);
    const std::string_view layout = layoutItems[index];
    const std::string_view variant = index < variantItems.size() ? variantItems[index] : std::string_view();
    if (layout.empty() || !isPlainName(layout) || !isPlainName(variant)) return std::nullopt;
    return InputSource::XkbLayout{std::string(layout), std::string(variant)};
}

std::string readBounded(const std::string& path, std::size_t limit) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    std::string contents(limit, '\0');
    file.read(contents.data(), static_cast<std::streamsize>(limit));
    contents.resize(static_cast<std::size_t>(file.gcount()));
    return contents;
}

// The keyboard of the X server named by DISPLAY. libX11 is opened on first need, so a process
// without a display never loads it. Each query has a connection of its own: libX11 ends the
// process when a connection it holds loses its server, so none is kept between queries.
class X11Keyboard {
public:
    static X11Keyboard& shared() {
        static X11Keyboard keyboard;
        return keyboard;
    }

    std::optional<InputSource::XkbLayout> layoutInEffect(const std::string& displayName) {
        {
            // A display that refused a connection is left alone for a while: connecting can be slow.
            std::lock_guard lock(mutex_);
            if (displayName == failedName_ && monotonicNow() < retryAfter_) return std::nullopt;
        }
        std::call_once(loaded_, [this] { load(); });
        if (!x_.openDisplay) return std::nullopt;
        Display* display = x_.openDisplay(displayName.c_str());
        if (!display) {
            std::lock_guard lock(mutex_);
            failedName_ = displayName;
            retryAfter_ = monotonicNow() + retryDelay;
            return std::nullopt;
        }
        auto layout = query(display);
        x_.closeDisplay(display);
        return layout;
    }

private:
    // _XKB_RULES_NAMES holds five short names; 4 KiB is far more than any server sends.
    static constexpr long maxPropertyLongs = 1024;
    static constexpr std::uint64_t retryDelay = 5'000'000'000;

    struct Api {
        decltype(&::XOpenDisplay) openDisplay = nullptr;
        decltype(&::XCloseDisplay) closeDisplay = nullptr;
        decltype(&::XDefaultRootWindow) defaultRootWindow = nullptr;
        decltype(&::XInternAtom) internAtom = nullptr;
        decltype(&::XGetWindowProperty) getWindowProperty = nullptr;
        decltype(&::XFree) free = nullptr;
        decltype(&::XkbGetState) getState = nullptr;  // optional
    };

    X11Keyboard() = default;

    void load() {
        void* library = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
        if (!library) return;
        Api api;
        const auto bind = [library](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
            return function != nullptr;
        };
        const bool complete = bind(api.openDisplay, "XOpenDisplay") && bind(api.closeDisplay, "XCloseDisplay") &&
                              bind(api.defaultRootWindow, "XDefaultRootWindow") &&
                              bind(api.internAtom, "XInternAtom") &&
                              bind(api.getWindowProperty, "XGetWindowProperty") && bind(api.free, "XFree");
        if (!complete) {
            ::dlclose(library);
            return;
        }
        bind(api.getState, "XkbGetState");
        // The library stays loaded for the life of the process.
        x_ = api;
    }

    std::optional<InputSource::XkbLayout> query(Display* display) const {
        // Asking for a property with no atom would be a protocol error, which ends the process.
        const Atom rules = x_.internAtom(display, "_XKB_RULES_NAMES", True);
        if (rules == None) return std::nullopt;
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        const int status = x_.getWindowProperty(display, x_.defaultRootWindow(display), rules, 0, maxPropertyLongs,
                                                False, XA_STRING, &type, &format, &items, &remaining, &data);
        std::string property;
        if (status == Success && type == XA_STRING && format == 8 && data) {
            property.assign(reinterpret_cast<const char*>(data), items);
        }
        if (data) x_.free(data);
        if (property.empty()) return std::nullopt;

        unsigned group = 0;
        if (x_.getState) {
            XkbStateRec state{};
            if (x_.getState(display, XkbUseCoreKbd, &state) == Success) group = state.group;
        }
        return InputSource::fromRulesNames(property, group);
    }

    std::once_flag loaded_;
    Api x_;
    std::mutex mutex_;
    std::string failedName_;
    std::uint64_t retryAfter_ = 0;
};

}  // namespace

std::string InputSource::identifierFor(const XkbLayout& layout) {
    for (const auto& known : knownLayouts) {
        if (known.layout == layout.layout && (known.variant.empty() || known.variant == layout.variant)) {
            return std::string(identifierPrefix) + std::string(known.name);
        }
    }
    return std::string(identifierPrefix) + layout.layout;
}

std::optional<InputSource::XkbLayout> InputSource::fromRulesNames(std::string_view property, unsigned group) {
    std::array<std::string_view, 5> fields{};
    std::size_t field = 0;
    while (field < fields.size()) {
        const auto nul = property.find('\0');
        fields[field++] = property.substr(0, nul);
        if (nul == std::string_view::npos) break;
        property.remove_prefix(nul + 1);
    }
    if (field < 3) return std::nullopt;
    return makeLayout(fields[2], fields[3], group);
}

std::optional<InputSource::XkbLayout> InputSource::fromKeyboardDefaults(std::string_view contents) {
    std::string_view layouts;
    std::string_view variants;
    while (!contents.empty()) {
        const auto newline = contents.find('\n');
        std::string_view line = trimmed(contents.substr(0, newline));
        contents.remove_prefix(newline == std::string_view::npos ? contents.size() : newline + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.substr(0, 7) == "export ") line = trimmed(line.substr(7));
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, equals);
        std::string_view value = trimmed(line.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        // Later assignments win, as when the shell reads the file.
        if (key == "XKBLAYOUT") layouts = value;
        if (key == "XKBVARIANT") variants = value;
    }
    if (layouts.empty()) return std::nullopt;
    return makeLayout(layouts, variants, 0);
}

std::string InputSource::currentIdentifier(const std::string& defaultsPath) {
    if (const auto forced = Environment::get("TESSARAY_INPUT_SOURCE")) {
        const auto value = trimmed(*forced);
        if (!value.empty()) return std::string(value);
    }
    if (const auto layouts = Environment::get("XKB_DEFAULT_LAYOUT"); layouts && !trimmed(*layouts).empty()) {
        const auto variants = Environment::get("XKB_DEFAULT_VARIANT").value_or("");
        if (const auto layout = makeLayout(*layouts, variants, 0)) return identifierFor(*layout);
    }
    if (const auto display = Environment::get("DISPLAY"); display && !display->empty()) {
        if (const auto layout = X11Keyboard::shared().layoutInEffect(*display)) return identifierFor(*layout);
    }
    // The file is a few lines; 64 KiB bounds a file that is not what it should be.
    if (const auto layout = fromKeyboardDefaults(readBounded(defaultsPath, 64 * 1024))) return identifierFor(*layout);
    return {};
}

}  // namespace tessaray
