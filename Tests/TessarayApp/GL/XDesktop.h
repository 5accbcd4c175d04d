#pragma once

// The X server as a user's keyboard and eyes, for the tests that drive the program on it.
#include <chrono>
#include <dlfcn.h>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) would clash with names in the headers before it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace tessaray::testing {

// Errors of requests about windows that went meanwhile are no reason to end the test.
inline int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// The X server as a user's keyboard and eyes: XTest is loaded at run time, as only its library is
// installed.
class XDesktop {
public:
    XDesktop() : display_(XOpenDisplay(nullptr)), xtest_(dlopen("libXtst.so.6", RTLD_NOW)) {
        XSetErrorHandler(ignoreXErrors);
        if (xtest_) fakeKey_ = reinterpret_cast<FakeKey>(dlsym(xtest_, "XTestFakeKeyEvent"));
    }
    ~XDesktop() {
        if (display_) XCloseDisplay(display_);
        if (xtest_) dlclose(xtest_);
    }
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    bool usable() const { return display_ && fakeKey_; }

    // The title of the one shown top-level window that has one; empty for none.
    std::string windowTitle() {
        const auto window = shownWindow();
        return window ? window->second : std::string();
    }

    // Gives the shown window the focus, then presses and releases Return.
    bool pressReturn() { return pressKeys({XK_Return}); }

    // Gives the shown window the focus, then presses `keys` in their order and releases them in
    // the reverse order: {XK_Control_L, XK_R} is Ctrl+R.
    bool pressKeys(const std::vector<KeySym>& keys) {
        const auto window = shownWindow();
        if (!window) return false;
        XSetInputFocus(display_, window->first, RevertToParent, CurrentTime);
        XSync(display_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (const KeySym key : keys) fakeKey_(display_, XKeysymToKeycode(display_, key), True, 0);
        for (auto key = keys.rbegin(); key != keys.rend(); ++key) fakeKey_(display_, XKeysymToKeycode(display_, *key), False, 0);
        XSync(display_, False);
        return true;
    }

private:
    using FakeKey = int (*)(Display*, unsigned int, Bool, unsigned long);

    std::optional<std::pair<Window, std::string>> shownWindow() {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        std::optional<std::pair<Window, std::string>> found;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return found;
        for (unsigned int index = 0; index < count && !found; ++index) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display_, children[index], &attributes) || attributes.map_state != IsViewable) continue;
            char* name = nullptr;
            if (XFetchName(display_, children[index], &name) && name) {
                found.emplace(children[index], name);
                XFree(name);
            }
        }
        if (children) XFree(children);
        return found;
    }

    Display* display_;
    void* xtest_;
    FakeKey fakeKey_ = nullptr;
};

}  // namespace tessaray::testing
