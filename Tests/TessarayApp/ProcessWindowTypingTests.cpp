// Typing on the real window, as a person and the desktop's tools do: the desktop's layout set to
// the phone's on the test's own X server, keys and text sent through the X server's input with
// xdotool, judged by the text the phone's field then holds.
#include "RunningProgramFixture.h"
#include "TessarayApp/Mirror/MirrorInput.h"
#include "TestSupport/EnvironmentScope.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <QString>

#include <algorithm>
#include <csignal>
#include <functional>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) would clash with names in the headers before it.
#include <X11/Xlib.h>

namespace tessaray::testing {
namespace {

// Binds each character of `texts` that no key of the display's keymap has to a key of no symbol,
// for as long as the keymap stays. xdotool binds such a key only while it types its character,
// and a program that reads the keymap's change after the binding is gone reads a key of nothing:
// a loaded machine then loses the character. With the keys bound beforehand the program reads
// the same key events, in their order after the keymap's change. False when the display is not
// there or has too few free keys.
bool bindKeylessCharacters(const std::string& display, const std::vector<std::string>& texts) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return false;
    int first = 0;
    int last = 0;
    XDisplayKeycodes(x, &first, &last);
    int perKey = 0;
    KeySym* map = XGetKeyboardMapping(x, static_cast<KeyCode>(first), last - first + 1, &perKey);
    std::vector<int> freeKeys;
    for (int code = first; map && code <= last; ++code) {
        const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - first) * perKey;
        if (std::all_of(syms, syms + perKey, [](KeySym sym) { return sym == NoSymbol; })) freeKeys.push_back(code);
    }
    if (map) XFree(map);
    std::set<KeySym> keyless;
    for (const std::string& text : texts)
        for (const char32_t character : QString::fromStdString(text).toUcs4()) {
            const KeySym sym = xkb_utf32_to_keysym(character);
            if (sym != NoSymbol && XKeysymToKeycode(x, sym) == 0) keyless.insert(sym);
        }
    const bool enough = keyless.size() <= freeKeys.size();
    for (auto sym = keyless.begin(); sym != keyless.end() && !freeKeys.empty(); ++sym) {
        KeySym both[] = {*sym, *sym};
        XChangeKeyboardMapping(x, freeKeys.back(), 2, both, 1);
        freeKeys.pop_back();
    }
    XSync(x, False);
    XCloseDisplay(x);
    return enough;
}

// One xdotool command line after the program's name.
using Command = std::vector<std::string>;

// A command line of its own: a click in the middle of the window's picture.
const Command clickThePicture{"click the picture"};

struct WindowTypingCase {
    const char* name;
    const char* layout;
    std::vector<Command> commands;
    std::string phoneText;
};

std::ostream& operator<<(std::ostream& out, const WindowTypingCase& c) { return out << c.name; }

// The program on the test's X server, driven by the X server's own input.
class WindowInputTest : public RunningProgramTest {
protected:
    // Runs `program` on the test's display to its end; its output, or nothing when it failed.
    std::optional<std::string> run(const std::string& program, const std::vector<std::string>& arguments) {
        Output output;
        SerialQueue exits("tessaray.test.xtool");
        const auto child = ChildProcess::spawn(
            {program, arguments, Environment::childEnvironment({{"DISPLAY", ":" + display_}})}, output.handler(),
            nullptr, exits);
        if (!child->waitForExit(30s) || child->exitStatus() != 0) {
            ADD_FAILURE() << program << " failed: " << output.snapshot();
            return std::nullopt;
        }
        return output.snapshot();
    }
    std::optional<std::string> xdotool(std::vector<std::string> arguments) {
        return run("/usr/bin/xdotool", std::move(arguments));
    }
    static bool hasTools() {
        return std::filesystem::exists("/usr/bin/xdotool") && std::filesystem::exists("/usr/bin/setxkbmap");
    }

    // Gives the mirror window the keyboard focus, once it is shown; its X window, or empty.
    std::string focusTheWindow() {
        for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            Output found;
            SerialQueue exits("tessaray.test.xtool");
            const auto search = ChildProcess::spawn({"/usr/bin/xdotool",
                                                     {"search", "--onlyvisible", "--name", "^Tessaray"},
                                                     Environment::childEnvironment({{"DISPLAY", ":" + display_}})},
                                                    found.handler(), nullptr, exits);
            search->waitForExit(30s);
            const std::string window = found.snapshot().substr(0, found.snapshot().find('\n'));
            if (search->exitStatus() == 0 && !window.empty())
                return xdotool({"windowfocus", "--sync", window}) ? window : std::string();
            std::this_thread::sleep_for(250ms);
        }
        return {};
    }

    // A click in the middle of the picture of `window`, once the phone has felt it: the hints a
    // program shows over the picture at its first start take the clicks until they go. The
    // picture fills the stage's height (the window's less 120 points of chrome) at the phone's
    // aspect, 8 points from the window's left; the sidebar is on the right.
    bool clickThePictureOf(const std::string& window) {
        const auto geometry = xdotool({"getwindowgeometry", window});
        std::smatch size;
        if (!geometry || !std::regex_search(*geometry, size, std::regex(R"(Geometry: (\d+)x(\d+))"))) return false;
        const int height = std::stoi(size[2]);
        const int pictureWidth = (height - 120) * 390 / 844;
        if (!xdotool({"mousemove", "--window", window, "--sync", std::to_string(8 + pictureWidth / 2),
                      std::to_string(height / 2)}))
            return false;
        for (int attempt = 0; attempt < 10; ++attempt) {
            const std::int64_t since = nextEvent();
            if (!xdotool({"click", "1"})) return false;
            const auto lifted = [&] {
                for (const json& entry : eventsSince(since))
                    if (entry["kind"] == "hid.touch" && entry["phase"] == "release") return true;
                return false;
            };
            if (eventually(lifted, 3s)) return true;
        }
        return false;
    }

    // Sends each command to the X server, a person's pace between its keys also in a program
    // slowed by a sanitizer (letters pasted in a burst have a test of their own), `clickThePicture`
    // as a click on the picture of `window`.
    bool send(const std::vector<Command>& commands, const std::string& window) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        const std::string pace = "400";
#else
        const std::string pace = "120";
#endif
        for (const Command& command : commands) {
            if (command == clickThePicture) {
                if (!clickThePictureOf(window)) return false;
                continue;
            }
            Command arguments = command;
            arguments.insert(arguments.begin() + 1, {"--delay", pace});
            if (!xdotool(arguments)) return false;
        }
        return true;
    }

    // The program, when it starts, types for the phone's `layout` and pastes what it has no key for.
    void typeFor(const std::string& layout) {
        environment_.set("TESSARAY_KB_PHONE", layout);
        environment_.set("TESSARAY_KB_PASTE", std::nullopt);
    }
    // The program knows the desktop's layout only from the X server, and no language to guess
    // one from: its locale is C.
    void withTheDesktopsLayoutOnly() {
        for (const char* name : {"TESSARAY_INPUT_SOURCE", "XKB_DEFAULT_LAYOUT", "XKB_DEFAULT_VARIANT", "LANGUAGE",
                                 "LC_ALL", "LC_MESSAGES"})
            environment_.set(name, std::nullopt);
        environment_.set("LANG", "C.UTF-8");
    }

    // The desktop's layout and the phone's both `layout`, the phone's Notes in front and the
    // window focused: the studio's address, or empty with the failure noted.
    std::string typingIntoNotes(const std::string& layout) {
        if (!run("/usr/bin/setxkbmap", {"-layout", layout, "-option", ""})) return {};
        const std::string base = connectedBase();
        if (base.empty()) return {};
        simulator_->control({{"op", "keyboard"}, {"layout", layout}});
        if (!openNotes(base) || focusTheWindow().empty()) {
            ADD_FAILURE() << "no Notes in the focused window: " << applicationOutput_.snapshot();
            return {};
        }
        return base;
    }

    // The desktop's clipboard as a program pastes it, or nothing when none holds it.
    std::optional<std::string> desktopClipboard() {
        Output output;
        SerialQueue exits("tessaray.test.xtool");
        const auto child = ChildProcess::spawn({"/usr/bin/xclip", {"-selection", "clipboard", "-o"},
                                                Environment::childEnvironment({{"DISPLAY", ":" + display_}})},
                                               output.handler(), nullptr, exits);
        if (!child->waitForExit(30s) || child->exitStatus() != 0) return std::nullopt;
        return output.snapshot();
    }
    // The user copies `text` in another program, which holds the clipboard until another takes it.
    bool copyElsewhere(const std::string& text) {
        return run("/bin/sh", {"-c", "printf %s \"$0\" | /usr/bin/xclip -selection clipboard -i", text}).has_value() &&
               eventually([&] { return desktopClipboard() == text; }, 10s);
    }

    // The X window that owns the clipboard, 0 for none.
    unsigned long clipboardOwner() {
        Display* x = XOpenDisplay((":" + display_).c_str());
        if (!x) return 0;
        const Window owner = XGetSelectionOwner(x, XInternAtom(x, "CLIPBOARD", False));
        XCloseDisplay(x);
        return owner;
    }

private:
    EnvironmentScope environment_;
};

class ProcessWindowTypingTest : public WindowInputTest, public ::testing::WithParamInterface<WindowTypingCase> {
protected:
    ProcessWindowTypingTest() { typeFor(GetParam().layout); }
};

// A dead key and the letter after it are the accented letter, a dead key and a space the accent;
// the Compose key (the Menu key here) and its sequence are what the locale's table makes of them,
// and a click ends a sequence; text that the desktop delivers without a key of its layout (on a
// spare key bound for it) is typed by the phone's keys where its layout has them, and pasted
// otherwise. Fast typing rolls over (Shift up, then the next letter down while the capital is still
// held) and each letter keeps the modifiers of its own press.
TEST_P(ProcessWindowTypingTest, WhatIsTypedOnTheWindowIsThePhonesText) {
    if (IsSkipped()) return;
    if (!hasTools()) GTEST_SKIP() << "no xdotool or setxkbmap: run scripts/install-deps";
    ASSERT_TRUE(run("/usr/bin/setxkbmap", {"-layout", GetParam().layout, "-option", "", "-option", "compose:menu"}));
    std::vector<std::string> typed;
    for (const Command& command : GetParam().commands)
        if (command.front() == "type") typed.push_back(command.back());
    ASSERT_TRUE(bindKeylessCharacters(":" + display_, typed));
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    simulator_->control({{"op", "keyboard"}, {"layout", GetParam().layout}});
    ASSERT_TRUE(openNotes(base));
    const std::string window = focusTheWindow();
    ASSERT_FALSE(window.empty()) << applicationOutput_.snapshot();

    ASSERT_TRUE(send(GetParam().commands, window));
    const json state = phoneStateWhen([&](const json& s) { return s["typedText"] == GetParam().phoneText; });
    EXPECT_EQ(state["typedText"], GetParam().phoneText) << state.dump() << applicationOutput_.snapshot();
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ProcessWindowTypingTest,
    ::testing::Values(
        // No key of the US layout has an accent: ï and é come through the clipboard.
        WindowTypingCase{"us", "us",
                         {{"key", "Multi_key", "apostrophe", "e", "Multi_key", "o", "slash"},
                          {"type", " na\u00EFve caf\u00E9"}},
                         "\u00E9\u00F8 na\u00EFve caf\u00E9"},
        WindowTypingCase{"fr", "fr",
                         {{"key", "dead_circumflex", "e", "dead_diaeresis", "e", "dead_circumflex", "space"},
                          {"type", " caf\u00E9 o\u00F9 \u00E7a \u00EA \u00EB \u20AC "},
                          {"key", "Multi_key", "apostrophe", "e", "Multi_key", "c", "comma"}},
                         "\u00EA\u00EB^ caf\u00E9 o\u00F9 \u00E7a \u00EA \u00EB \u20AC \u00E9\u00E7"},
        WindowTypingCase{"de", "de",
                         {{"key", "dead_circumflex", "a", "dead_acute", "e", "dead_acute", "space"},
                          {"type", " Gr\u00FC\u00DFe na\u00EFve cr\u00EApe"}},
                         "\u00E2\u00E9\u00B4 Gr\u00FC\u00DFe na\u00EFve cr\u00EApe"},
        WindowTypingCase{"rollover", "us",
                         {{"keydown", "Shift_L"}, {"keydown", "h"}, {"keyup", "Shift_L"}, {"keydown", "e"},
                          {"keyup", "h"}, {"keyup", "e"}, {"type", "llo"}},
                         "Hello"},
        WindowTypingCase{"compose_click", "us", {{"key", "Multi_key"}, clickThePicture, {"type", "ex"}}, "ex"}),
    [](const ::testing::TestParamInfo<WindowTypingCase>& info) { return std::string(info.param.name); });

class ProcessWindowPhysicalKeysTest : public WindowInputTest {
protected:
    ProcessWindowPhysicalKeysTest() {
        followLayoutFile_ = true;
        typeFor("physical");
    }
};

// Matching the desktop's keys, each key goes by its position, and the phone types what the key
// shows once it is set to the desktop's layout: a French desktop's, which Done in Settings keeps.
TEST_F(ProcessWindowPhysicalKeysTest, MatchingAFrenchDesktopsKeysTypesTheLettersTheyShow) {
    if (IsSkipped()) return;
    if (!hasTools()) GTEST_SKIP() << "no xdotool or setxkbmap: run scripts/install-deps";
    ASSERT_TRUE(run("/usr/bin/setxkbmap", {"-layout", "fr", "-option", ""}));
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    ASSERT_TRUE(openNotes(base));
    const std::string window = focusTheWindow();
    ASSERT_FALSE(window.empty()) << applicationOutput_.snapshot();
    // Settings, from its key; Return presses Done.
    ASSERT_TRUE(xdotool({"key", "ctrl+comma"}));
    ASSERT_TRUE(xdotool({"key", "--delay", "120", "Return"}));
    EXPECT_EQ(phoneStateWhen([](const json& s) { return s["keyboard"] == "fr"; })["keyboard"], "fr");
    ASSERT_TRUE(focusTheWindow() == window);
    ASSERT_TRUE(xdotool({"type", "--delay", "120", "azerty \u00E9"}));
    const json state = phoneStateWhen([](const json& s) { return s["typedText"] == "azerty \u00E9"; });
    EXPECT_EQ(state["typedText"], "azerty \u00E9") << state.dump() << applicationOutput_.snapshot();
}

struct DesktopLayoutCase {
    const char* name;
    const char* keyboard;  // the keyboard choice the program starts with
    const char* start;     // the desktop's layout, and the phone's, when Notes is open
    const char* later;     // the layout the desktop is switched to then, while the program runs; empty for none
    std::vector<Command> commands;
    std::string phoneText;
};

std::ostream& operator<<(std::ostream& out, const DesktopLayoutCase& c) { return out << c.name; }

class ProcessDesktopLayoutTest : public WindowInputTest, public ::testing::WithParamInterface<DesktopLayoutCase> {
protected:
    ProcessDesktopLayoutTest() {
        followLayoutFile_ = true;
        typeFor(GetParam().keyboard);
        withTheDesktopsLayoutOnly();
    }
};

// Matching the desktop's keys or guessing the phone's layout from them, the phone types what the
// desktop's keycaps show: AltGr's characters and the signs that the phone's layout of the same
// name has elsewhere or not at all, and after the desktop's layout is switched, the new one's.
TEST_P(ProcessDesktopLayoutTest, ThePhoneTypesWhatTheDesktopsKeysShow) {
    if (IsSkipped()) return;
    if (!hasTools()) GTEST_SKIP() << "no xdotool or setxkbmap: run scripts/install-deps";
    const std::string base = typingIntoNotes(GetParam().start);
    ASSERT_FALSE(base.empty());
    const std::string window = focusTheWindow();
    ASSERT_FALSE(window.empty());
    if (const std::string later = GetParam().later; !later.empty()) {
        ASSERT_TRUE(run("/usr/bin/setxkbmap", {"-layout", later, "-option", ""}));
        const json state = phoneStateWhen([&](const json& s) { return s["keyboard"] == later; });
        ASSERT_EQ(state["keyboard"], later) << applicationOutput_.snapshot();
    }
    ASSERT_TRUE(send(GetParam().commands, window));
    const json state = phoneStateWhen([&](const json& s) { return s["typedText"] == GetParam().phoneText; });
    EXPECT_EQ(state["typedText"], GetParam().phoneText) << state.dump() << applicationOutput_.snapshot();
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ProcessDesktopLayoutTest,
    ::testing::Values(
        // AltGr and the digit row's keys, then the French PC's signs that the phone's French keys
        // place elsewhere (_ - ! § * £) or lack (µ).
        DesktopLayoutCase{"altgr_fr", "physical", "fr", "",
                          {{"keydown", "ISO_Level3_Shift"},
                           {"key", "e", "agrave", "quotedbl", "apostrophe", "parenleft", "minus", "underscore",
                            "ccedilla", "parenright", "equal", "eacute"},
                           {"keyup", "ISO_Level3_Shift"},
                           {"type", "_-!\u00A7*\u00A3\u00B5"}},
                          "\u20AC@#{[|\\^]}~_-!\u00A7*\u00A3\u00B5"},
        DesktopLayoutCase{"altgr_de", "physical", "de", "",
                          {{"keydown", "ISO_Level3_Shift"},
                           {"key", "q", "e", "7", "8", "9", "0", "ssharp", "less", "m", "plus"},
                           {"keyup", "ISO_Level3_Shift"}},
                          "@\u20AC{[]}\\|\u00B5~"},
        DesktopLayoutCase{"matched_after_a_switch", "physical", "fr", "de", {{"type", "qwertz"}}, "qwertz"},
        DesktopLayoutCase{"guessed_after_a_switch", "auto", "us", "fr", {{"type", "azerty \u00E9"}}, "azerty \u00E9"}),
    [](const ::testing::TestParamInfo<DesktopLayoutCase>& info) { return std::string(info.param.name); });

class ProcessClipboardLoanTest : public WindowInputTest {
protected:
    ProcessClipboardLoanTest() { typeFor("us"); }
};

// A letter the phone has no key for goes through the desktop's clipboard; once the phone has read
// it, the clipboard holds what the user had copied again: typed on the window, or through the API.
TEST_F(ProcessClipboardLoanTest, ThePastedLettersLeaveTheUsersClipboardAsItWas) {
    if (IsSkipped()) return;
    if (!hasTools() || !std::filesystem::exists("/usr/bin/xclip")) GTEST_SKIP() << "no xdotool or xclip: run scripts/install-deps";
    const std::string base = typingIntoNotes("us");
    ASSERT_FALSE(base.empty());
    ASSERT_TRUE(bindKeylessCharacters(":" + display_, {"caf\u00E9"}));
    struct Case {
        const char* how;
        std::function<void()> type;
        std::string phoneText;
    };
    const Case cases[] = {
        {"on the window", [&] { ASSERT_TRUE(xdotool({"type", "--delay", "120", "caf\u00E9"})); }, "caf\u00E9"},
        {"through the API", [&] { postJSON(base + "/v1/type", R"({"text":" \ud83d\ude00"})"); }, "caf\u00E9 \U0001F600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string copied = std::string("the user's copy ") + c.how;
        ASSERT_TRUE(copyElsewhere(copied));
        const std::int64_t since = nextEvent();
        c.type();
        const json state = phoneStateWhen([&](const json& s) { return s["typedText"] == c.phoneText; });
        ASSERT_EQ(state["typedText"], c.phoneText) << state.dump() << applicationOutput_.snapshot();
        EXPECT_EQ(events("clipboard.read", since, 1).size(), 1u);
        EXPECT_TRUE(eventually([&] { return desktopClipboard() == copied; }, 10s)) << desktopClipboard().value_or("(none)");
    }
}

// Letters pasted in a burst, typed at once or queued while the program could not read its keys,
// each take their turn: the phone reads one before the next is lent, so it types them all in
// order with the keys around them, and never the user's copy, which is back on the clipboard after.
TEST_F(ProcessClipboardLoanTest, LettersPastedInABurstArriveInOrderAndNeverAsTheUsersCopy) {
    if (IsSkipped()) return;
    if (!hasTools() || !std::filesystem::exists("/usr/bin/xclip")) GTEST_SKIP() << "no xdotool or xclip: run scripts/install-deps";
    const std::string base = typingIntoNotes("us");
    ASSERT_FALSE(base.empty());
    const std::string window = focusTheWindow();
    ASSERT_FALSE(window.empty());
    struct Case {
        const char* how;
        const char* desktopLayout;
        Command keys;
        bool holdTheProgram;
        std::string phoneText;
    };
    const Case cases[] = {
        // The German desktop has keys for them; the US phone has none.
        {"a German desktop's keys at 0 ms", "de", {"type", "--delay", "0", "a\u00E4\u00F6\u00FCb"}, false,
         "a\u00E4\u00F6\u00FCb"},
        {"composed while the program is held", "us",
         {"key", "--delay", "0", "x", "Multi_key", "apostrophe", "e", "Multi_key", "o", "e", "Multi_key", "equal", "e", "y"}, true,
         "x\u00E9\u0153\u20ACy"},
    };
    std::string phoneText;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        ASSERT_TRUE(run("/usr/bin/setxkbmap", {"-layout", c.desktopLayout, "-option", "", "-option", "compose:menu"}));
        const std::string copied = std::string("SECRET the user's copy ") + c.how;
        ASSERT_TRUE(copyElsewhere(copied));
        ASSERT_TRUE(focusTheWindow() == window);
        // Held, the program reads none of the keys until it goes on, and then all of them at once.
        if (c.holdTheProgram) ASSERT_TRUE(application_->sendSignal(SIGSTOP));
        const bool typed = xdotool(c.keys).has_value();
        if (c.holdTheProgram) {
            std::this_thread::sleep_for(1300ms);
            ASSERT_TRUE(application_->sendSignal(SIGCONT));
        }
        ASSERT_TRUE(typed);
        phoneText += c.phoneText;
        const json state = phoneStateWhen([&](const json& s) { return s["typedText"] == phoneText; });
        EXPECT_EQ(state["typedText"], phoneText) << state.dump() << applicationOutput_.snapshot();
        EXPECT_EQ(state["typedText"].get<std::string>().find("SECRET"), std::string::npos);
        EXPECT_TRUE(eventually([&] { return desktopClipboard() == copied; }, 10s)) << desktopClipboard().value_or("(none)");
        phoneText = state["typedText"];
    }
}

// A lent letter the phone does not read (no field has the focus) comes off the clipboard by
// itself, and the window says so: the user's own paste then pastes the user's copy.
TEST_F(ProcessClipboardLoanTest, ALetterThePhoneDoesNotReadGivesTheClipboardBack) {
    if (IsSkipped()) return;
    if (!hasTools() || !std::filesystem::exists("/usr/bin/xclip")) GTEST_SKIP() << "no xdotool or xclip: run scripts/install-deps";
    ASSERT_TRUE(run("/usr/bin/setxkbmap", {"-layout", "us", "-option", ""}));
    ASSERT_TRUE(bindKeylessCharacters(":" + display_, {"\u00E9"}));
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    const std::string window = focusTheWindow();
    ASSERT_FALSE(window.empty());
    const std::string copied = "SECRET the user's copy";
    ASSERT_TRUE(copyElsewhere(copied));
    const std::int64_t since = nextEvent();
    ASSERT_TRUE(xdotool({"type", "\u00E9"}));
    // The phone took the command-V, on its home screen.
    const auto commandV = [&] {
        for (const json& entry : eventsSince(since))
            if (entry["kind"] == "hid.keyboard" && entry["usages"] == json::array({25, 227})) return true;
        return false;
    };
    ASSERT_TRUE(eventually(commandV, 10s)) << json(eventsSince(since)).dump();
    const auto saidSo = [&] { return applicationOutput_.snapshot().find(MirrorInput::notReadLine(1)) != std::string::npos; };
    EXPECT_TRUE(eventually(saidSo, 30s))
        << applicationOutput_.snapshot();
    EXPECT_TRUE(events("clipboard.read", since, 1).empty());
    ASSERT_TRUE(openNotes(base));
    ASSERT_TRUE(focusTheWindow() == window);
    ASSERT_TRUE(xdotool({"key", "ctrl+v"}));
    const json state = phoneStateWhen([&](const json& s) { return s["typedText"] == copied; });
    EXPECT_EQ(state["typedText"], copied) << state.dump();
}

// A program killed while a letter is lent cannot give the user's copy back, and the X server drops
// the clipboard with it: the copy it kept meanwhile comes back at its next start.
TEST_F(ProcessClipboardLoanTest, AProgramKilledWhileALetterIsLentGivesTheUsersCopyBackAtItsNextStart) {
    if (IsSkipped()) return;
    if (!hasTools() || !std::filesystem::exists("/usr/bin/xclip")) GTEST_SKIP() << "no xdotool or xclip: run scripts/install-deps";
    ASSERT_TRUE(run("/usr/bin/setxkbmap", {"-layout", "us", "-option", ""}));
    ASSERT_TRUE(bindKeylessCharacters(":" + display_, {"\u00E9"}));
    ASSERT_FALSE(connectedBase().empty());
    ASSERT_FALSE(focusTheWindow().empty());
    const std::string copied = "SECRET the user's copy";
    ASSERT_TRUE(copyElsewhere(copied));
    // The phone is on its home screen and does not read: the letter stays lent for a while, and
    // the program keeps the user's copy in its private folder meanwhile.
    const std::filesystem::path kept = folder_.path() / "tessaray" / "tessaray_clipboard.keep";
    const unsigned long copier = clipboardOwner();
    ASSERT_TRUE(xdotool({"type", "\u00E9"}));
    // Killed once the program holds the lent letter on the clipboard.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!(std::filesystem::exists(kept) && clipboardOwner() != copier) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(application_->sendSignal(SIGKILL));
    ASSERT_TRUE(application_->waitForExit(10s));
    ASSERT_TRUE(std::filesystem::exists(kept)) << "the lend ended before the program was killed";
    EXPECT_EQ(desktopClipboard(), std::nullopt) << "the clipboard went with its owner";

    applicationOutput_.clear();
    application_ = launchProgram(folder_, *simulator_, apiPort_, applicationOutput_);
    EXPECT_TRUE(eventually([&] { return desktopClipboard() == copied; }, 30s)) << desktopClipboard().value_or("(none)");
    EXPECT_FALSE(std::filesystem::exists(kept));
    // Up, so that it ends in order.
    EXPECT_FALSE(printedBase().empty()) << applicationOutput_.snapshot();
}

class ProcessWindowShortcutTest : public WindowInputTest {
protected:
    ProcessWindowShortcutTest() { typeFor("us"); }
};

// A shortcut pressed on the window reaches the phone as the key of its letter with its modifiers
// held: Ctrl as the phone's Command, Alt as its Option. Neither types its letter.
TEST_F(ProcessWindowShortcutTest, ShortcutsReachThePhoneWithTheirModifiers) {
    if (IsSkipped()) return;
    if (!hasTools()) GTEST_SKIP() << "no xdotool or setxkbmap: run scripts/install-deps";
    ASSERT_FALSE(typingIntoNotes("us").empty());
    struct Case {
        const char* keys;
        std::vector<int> usages;  // sorted, as the phone logs them
    };
    std::string marks;
    for (const Case& c : {Case{"alt+a", {4, 226}}, Case{"ctrl+a", {4, 227}}, Case{"ctrl+alt+b", {5, 226, 227}}}) {
        SCOPED_TRACE(c.keys);
        const std::int64_t since = nextEvent();
        ASSERT_TRUE(xdotool({"key", c.keys, "x"}));
        // The key after it marks the end of what the shortcut sent.
        marks += "x";
        phoneStateWhen([&](const json& s) { return s["typedText"] == marks; });
        std::vector<std::vector<int>> reports;
        for (const json& entry : eventsSince(since))
            if (entry["kind"] == "hid.keyboard") reports.push_back(entry["usages"].get<std::vector<int>>());
        EXPECT_NE(std::find(reports.begin(), reports.end(), c.usages), reports.end()) << json(reports).dump();
        EXPECT_EQ(std::count(reports.begin(), reports.end(), std::vector<int>{4}), 0) << json(reports).dump();
    }
    EXPECT_EQ(phoneStateWhen([](const json&) { return true; })["typedText"], "xxx");
}

}  // namespace
}  // namespace tessaray::testing
