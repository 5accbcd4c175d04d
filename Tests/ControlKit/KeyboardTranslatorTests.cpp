/*
 * Checks how KeyboardTranslator turns text into key chords for a phone keyboard layout, and what
 * it does with text the layout has no key for. The tests steer it through environment variables: a
 * test sets the layout, locale, input source or paste setting, then calls the translator's static
 * functions and compares the chords or layouts they give. A shared fixture isolates those
 * variables and collects the log lines. One helper runs the tables of single-character cases, and
 * further tests cover dead-accent sequences, ASCII folding, the choice of layout, the paste
 * fallback and the layout's log line.
 */
#include "ControlKit/KeyboardTranslator.h"

#include "Platform/Desktop/InMemoryPasteboard.h"
#include "Platform/Desktop/Pasteboard.h"
#include "Platform/Text/GraphemeClusters.h"
#include "Support/Environment.h"
#include "TestSupport/EnvironmentScope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

using Chord = KeyboardTranslator::Chord;
using PhoneLayout = KeyboardTranslator::PhoneLayout;

// Every variable the translator reads, cleared for the test and restored after it; the layout
// line goes to a list instead of the system log.
class KeyboardTranslatorTest : public ::testing::Test {
protected:
    // The fixture's members are built before this runs, so the environment is already cleared when
    // the sink goes in and no setting of the host reaches the first logged line.
    void SetUp() override {
        KeyboardTranslator::setLogSink([this](const std::string& line) {
            // The sink runs on whichever thread makes the translator log. In the concurrent test
            // that is one of eight workers, so the list needs the lock.
            std::lock_guard lock(linesLock_);
            lines_.push_back(line);
        });
    }

    // The sink installed in SetUp holds this fixture's address, so it must be replaced before the
    // fixture is destroyed. The replacement drops whatever it is given.
    void TearDown() override { KeyboardTranslator::setLogSink([](const std::string&) {}); }

    // Returns a copy made under the lock; a reference would let the caller read the list after the
    // lock is released, while the sink could still be appending.
    std::vector<std::string> lines() {
        std::lock_guard lock(linesLock_);
        return lines_;
    }

private:
    // A variable the translator starts to read has to be added here too, or the host's own value
    // would decide the outcome of these tests. LC_ALL, LC_MESSAGES, LANG and LANGUAGE are listed
    // together because each of them can name the user's language.
    testing::EnvironmentScope environment_{"TESSARAY_KB_PHONE", "TESSARAY_KB_PASTE", "TESSARAY_INPUT_SOURCE",
                                           "XKB_DEFAULT_LAYOUT", "XKB_DEFAULT_VARIANT", "DISPLAY", "LANGUAGE",
                                           "LC_ALL", "LC_MESSAGES", "LANG"};
    // Guards lines_, for the sink as it appends and for lines() as it copies.
    std::mutex linesLock_;
    std::vector<std::string> lines_;
};

// One call of resolve and its result. hostMods is a bit set of the modifiers held on the desktop:
// 1 shift, 2 control, 4 option, 8 command; the last number of a Chord uses the same bits. An
// expected nullopt means that no single chord types the text.
struct ResolveCase {
    std::string text;
    std::uint8_t hostMods;
    std::optional<Chord> expected;
};

// Selects the layout through the environment, then resolves each case under it. The setting stays
// in place after the return, and the fold test relies on that when it calls resolveSequence
// straight after its French cases.
void expectResolves(const char* layout, const std::vector<ResolveCase>& cases) {
    Environment::set("TESSARAY_KB_PHONE", layout);
    for (const auto& c : cases) {
        // Names the layout, text and modifiers in a failure message, since the cases of a table
        // all fail on the same line.
        SCOPED_TRACE(std::string(layout) + " \"" + c.text + "\" hostMods " + std::to_string(c.hostMods));
        EXPECT_EQ(KeyboardTranslator::resolve(c.text, c.hostMods), c.expected);
    }
}

// The sizes are exact, so adding or dropping a table entry means changing its number here as well.
// This catches an entry lost in an edit even when no other test resolves that character.
TEST_F(KeyboardTranslatorTest, TablesHoldEveryEntry) {
    EXPECT_EQ(KeyboardTranslator::asciiToHID_US().size(), 98u);
    EXPECT_EQ(KeyboardTranslator::asciiToHID_FR().size(), 89u);
    EXPECT_EQ(KeyboardTranslator::asciiToHID_DE().size(), 95u);
    EXPECT_EQ(KeyboardTranslator::compat().size(), 146u);
    for (const auto& [character, replacement] : KeyboardTranslator::compat()) {
        SCOPED_TRACE(character);
        // A compat key has to be a single grapheme cluster because resolve looks at the first
        // character of its text; a longer key could not be matched by one character.
        EXPECT_EQ(GraphemeClusters::count(character), 1u);
        // An ASSERT, because the next check indexes the first byte and that byte must exist.
        ASSERT_EQ(replacement.size(), 1u);
        // The cast matters where char is signed: a UTF-8 lead byte such as 0xC3 would be negative
        // there and pass as less than 0x80.
        EXPECT_LT(static_cast<unsigned char>(replacement[0]), 0x80);
    }
}

// Shift in the result comes from the character and not from the desktop. With hostMods 15
// (1+2+4+8), "a" loses shift and option and keeps 2+8 = 10; "A" with 10 keeps both bits and gains
// its own shift, giving 11. Typographic quotes, dashes and the no-break space become ASCII here
// even with the paste fallback on, while an ellipsis or an accented letter gives nullopt.
TEST_F(KeyboardTranslatorTest, ResolvesForTheUSLayout) {
    expectResolves("us", {
        {"a", 0, Chord{4, "a", 0}},
        {"A", 0, Chord{4, "A", 1}},
        {"z", 0, Chord{29, "z", 0}},
        {"1", 0, Chord{30, "1", 0}},
        {"!", 0, Chord{30, "!", 1}},
        {"0", 0, Chord{39, "0", 0}},
        {")", 0, Chord{39, ")", 1}},
        {" ", 0, Chord{44, " ", 0}},
        {"\t", 0, Chord{43, "\t", 0}},
        {"\n", 0, Chord{40, "\n", 0}},
        {"\r", 0, Chord{40, "\r", 0}},
        {"-", 0, Chord{45, "-", 0}},
        {"_", 0, Chord{45, "_", 1}},
        {"\\", 0, Chord{49, "\\", 0}},
        {"|", 0, Chord{49, "|", 1}},
        {"'", 0, Chord{52, "'", 0}},
        {"`", 0, Chord{53, "`", 0}},
        {"~", 0, Chord{53, "~", 1}},
        {"/", 0, Chord{56, "/", 0}},
        {"?", 0, Chord{56, "?", 1}},
        // What reads the same is typed as its ASCII character.
        {"\u201C", 0, Chord{52, "\"", 1}},
        {"\u2019", 0, Chord{52, "'", 0}},
        {"\u2014", 0, Chord{45, "-", 0}},
        {"\u00A0", 0, Chord{44, " ", 0}},
        {"\u2014\u00E9", 0, Chord{45, "-", 0}},  // only the first character counts
        // A letter the layout has no key for is never typed as another letter: it is pasted.
        {"\u00E9", 0, std::nullopt},
        {"\u00C9", 0, std::nullopt},
        {"e\u0301", 0, std::nullopt},
        {"\u00FC", 0, std::nullopt},
        {"\u0436", 0, std::nullopt},
        {"\u2026", 0, std::nullopt},
        // Control and command pass through; the desktop's shift and option never do.
        {"a", 8, Chord{4, "a", 8}},
        {"a", 4, Chord{4, "a", 0}},
        {"a", 1, Chord{4, "a", 0}},
        {"a", 2, Chord{4, "a", 2}},
        {"a", 15, Chord{4, "a", 10}},
        {"A", 10, Chord{4, "A", 11}},
        {"!", 8, Chord{30, "!", 9}},
        // Nothing to type.
        {"", 0, std::nullopt},
        {"\U0001F600", 0, std::nullopt},
        {"\u20AC", 0, std::nullopt},
    });
}

// Option works like shift: the desktop's bit is dropped and the character's own bit is added. "@"
// needs option here, so hostMods 9 (shift and command) becomes 8+4 = 12, and hostMods 6 (control
// and option) becomes 2+4 = 6, where the 4 is the character's. Digits need shift on this layout,
// so "1" is usage 30 with modifier 1. A decomposed "e" plus U+0301 finds the same key as the
// precomposed letter, and the chord carries the precomposed form.
TEST_F(KeyboardTranslatorTest, ResolvesForTheFrenchLayout) {
    expectResolves("fr", {
        {"a", 0, Chord{20, "a", 0}},
        {"A", 0, Chord{20, "A", 1}},
        {"q", 0, Chord{4, "q", 0}},
        {"z", 0, Chord{26, "z", 0}},
        {"w", 0, Chord{29, "w", 0}},
        {"m", 0, Chord{51, "m", 0}},
        {"M", 0, Chord{51, "M", 1}},
        {"n", 0, Chord{17, "n", 0}},
        {"@", 0, Chord{39, "@", 4}},
        {"@", 9, Chord{39, "@", 12}},
        {"@", 1, Chord{39, "@", 4}},
        {"@", 6, Chord{39, "@", 6}},
        {"!", 0, Chord{37, "!", 0}},
        {"\u00A1", 0, std::nullopt},
        {"1", 0, Chord{30, "1", 1}},
        {"8", 0, Chord{37, "8", 1}},
        {"0", 0, Chord{39, "0", 1}},
        {",", 0, Chord{16, ",", 0}},
        {"?", 0, Chord{16, "?", 1}},
        {";", 0, Chord{54, ";", 0}},
        {".", 0, Chord{54, ".", 1}},
        {"\u2026", 0, std::nullopt},
        {":", 0, Chord{55, ":", 0}},
        {"/", 0, Chord{55, "/", 1}},
        {" ", 0, Chord{44, " ", 0}},
        // The layout's own keys.
        {"\u00E9", 0, Chord{31, "\u00E9", 0}},
        {"e\u0301", 0, Chord{31, "\u00E9", 0}},
        {"\u00E8", 0, Chord{36, "\u00E8", 0}},
        {"\u00E7", 0, Chord{38, "\u00E7", 0}},
        {"\u00E0", 0, Chord{39, "\u00E0", 0}},
        {"\u00F9", 0, Chord{52, "\u00F9", 0}},
        {"\u00E9", 8, Chord{31, "\u00E9", 8}},
        {"\u00B0", 0, Chord{45, "\u00B0", 1}},
        // No key of their own: a dead accent first (see resolveSequence), or the paste.
        {"\u00EA", 0, std::nullopt},
        {"\u00C9", 0, std::nullopt},
        {"\u00DF", 0, std::nullopt},
        {"\u20AC", 0, std::nullopt},
        {"a", 8, Chord{20, "a", 8}},
        // The signs of the digit row and beside the letters, as the phone's French keys have them.
        {"-", 0, Chord{46, "-", 0}},
        {"_", 0, Chord{46, "_", 1}},
        {"#", 0, Chord{53, "#", 1}},
        {"\"", 0, Chord{32, "\"", 0}},
        {"<", 0, Chord{100, "<", 0}},
        {"{", 0, std::nullopt},
    });
}

// Usages name key positions, so "z" is 28 and "y" is 29, the reverse of the US table. The
// backslash takes both shift and option: with command held on the desktop the result is 8+1+4 =
// 13. The en dash is first read as "-" and then looked up in this layout, so it lands on usage 56
// and not on the US key 45.
TEST_F(KeyboardTranslatorTest, ResolvesForTheGermanLayout) {
    expectResolves("de", {
        {"a", 0, Chord{4, "a", 0}},
        {"x", 0, Chord{27, "x", 0}},
        {"z", 0, Chord{28, "z", 0}},
        {"y", 0, Chord{29, "y", 0}},
        {"Z", 0, Chord{28, "Z", 1}},
        {"Y", 0, Chord{29, "Y", 1}},
        {"-", 0, Chord{56, "-", 0}},
        {"_", 0, Chord{56, "_", 1}},
        {"\u2013", 0, Chord{56, "-", 0}},
        {",", 0, Chord{54, ",", 0}},
        {";", 0, Chord{54, ";", 1}},
        {".", 0, Chord{55, ".", 0}},
        {":", 0, Chord{55, ":", 1}},
        {"\n", 0, Chord{40, "\n", 0}},
        {"\u00FC", 0, Chord{47, "\u00FC", 0}},
        {"\u00DC", 0, Chord{47, "\u00DC", 1}},
        {"\u00F6", 0, Chord{51, "\u00F6", 0}},
        {"\u00C4", 0, Chord{52, "\u00C4", 1}},
        {"\u00DF", 0, Chord{45, "\u00DF", 0}},
        {"\u20AC", 0, Chord{8, "\u20AC", 4}},
        {"\u20AC", 1, Chord{8, "\u20AC", 4}},
        {"\u1E9E", 0, std::nullopt},
        {"\u00E9", 0, std::nullopt},
        {"y", 8, Chord{29, "y", 8}},
        {"y", 1, Chord{29, "y", 0}},
        {"1", 0, Chord{30, "1", 0}},
        {"?", 0, Chord{45, "?", 1}},
        {"'", 0, Chord{49, "'", 1}},
        // What the phone's German keys type with option.
        {"@", 0, Chord{15, "@", 4}},
        {"\\", 8, Chord{36, "\\", 13}},
        {"~", 0, std::nullopt},
    });
}

// A letter the layout composes from a dead accent is that accent's key, then the letter's; the
// accent alone is its key, then a space.
TEST_F(KeyboardTranslatorTest, SequencesTypeDeadAccentsBeforeTheirLetters) {
    const struct {
        const char* layout;
        std::string text;
        // The chords in the order they are pressed. An empty list means the text cannot be typed
        // as keys, where resolve would say nullopt.
        std::vector<Chord> expected;
    } cases[] = {
        {"fr", "\u00EA", {Chord{47, "^", 0}, Chord{8, "e", 0}}},
        {"fr", "\u00CA", {Chord{47, "^", 0}, Chord{8, "E", 1}}},
        {"fr", "\u00EB", {Chord{47, "\u00A8", 1}, Chord{8, "e", 0}}},
        {"fr", "\u00FF", {Chord{47, "\u00A8", 1}, Chord{28, "y", 0}}},
        {"fr", "\u00C0", {Chord{49, "`", 0}, Chord{20, "A", 1}}},
        {"fr", "o\u0302", {Chord{47, "^", 0}, Chord{18, "o", 0}}},
        // A key of its own wins over the accent.
        {"fr", "\u00E0", {Chord{39, "\u00E0", 0}}},
        {"de", "\u00E9", {Chord{46, "\u00B4", 0}, Chord{8, "e", 0}}},
        {"de", "\u00DD", {Chord{46, "\u00B4", 0}, Chord{29, "Y", 1}}},
        {"de", "\u00E8", {Chord{46, "`", 1}, Chord{8, "e", 0}}},
        {"de", "\u00F4", {Chord{53, "^", 0}, Chord{18, "o", 0}}},
        {"de", "\u00E4", {Chord{52, "\u00E4", 0}}},
        {"de", "a", {Chord{4, "a", 0}}},
        // The accent alone is its dead key and a space; where a key types it, that key.
        {"fr", "^", {Chord{47, "^", 0}, Chord{44, " ", 0}}},
        {"fr", "\u00A8", {Chord{47, "\u00A8", 1}, Chord{44, " ", 0}}},
        {"de", "\u00B4", {Chord{46, "\u00B4", 0}, Chord{44, " ", 0}}},
        {"us", "^", {Chord{35, "^", 1}}},
        // No dead key for the accent, or no composition: pasted.
        {"fr", "\u00E1", {}},
        {"fr", "\u00F1", {}},
        {"de", "\u00EB", {}},
        {"de", "\u0177", {}},
        {"us", "\u00EA", {}},
        {"us", "\u00E9", {}},
        {"physical", "\u00EA", {}},
        {"fr", "", {}},
    };
    // The layout changes from case to case, so the translator has to read the setting on each
    // call; a layout kept from an earlier case would fail the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " \"" + c.text + "\"");
        Environment::set("TESSARAY_KB_PHONE", c.layout);
        EXPECT_EQ(KeyboardTranslator::resolveSequence(c.text, 0), c.expected);
    }
    // The desktop's control and command go with both keys.
    Environment::set("TESSARAY_KB_PHONE", "fr");
    // hostMods 9 is shift and command. Shift is dropped and command goes on both chords, so each
    // carries 8. The desktop's shift must not reach the accent key, since shift with usage 47 is
    // the diaeresis on this layout.
    EXPECT_EQ(KeyboardTranslator::resolveSequence("\u00EA", 9), (std::vector{Chord{47, "^", 8}, Chord{8, "e", 8}}));
}

// With the paste fallback off, what the layout cannot type is folded to a look-alike that it can:
// the best the phone can then be given.
TEST_F(KeyboardTranslatorTest, WithoutThePasteFallbackLettersFoldToALookAlike) {
    Environment::set("TESSARAY_KB_PASTE", "off");
    expectResolves("us", {
        {"\u00E9", 0, Chord{8, "e", 0}},
        {"\u00C9", 0, Chord{8, "E", 1}},
        {"\u0436", 0, Chord{29, "z", 0}},
        {"\u2026", 0, Chord{55, ".", 0}},
        {"\u201C", 0, Chord{52, "\"", 1}},
        {"\U0001F600", 0, std::nullopt},
    });
    expectResolves("fr", {
        {"\u00E9", 0, Chord{31, "\u00E9", 0}},
        {"\u00EA", 0, Chord{8, "e", 0}},
        {"\u00A1", 0, Chord{37, "!", 0}},
        {"\u00C0", 0, Chord{20, "A", 1}},
    });
    // A dead accent still types the letter itself.
    EXPECT_EQ(KeyboardTranslator::resolveSequence("\u00EA", 0), (std::vector{Chord{47, "^", 0}, Chord{8, "e", 0}}));
    expectResolves("de", {
        {"\u1E9E", 0, Chord{22, "S", 1}},
        {"\u00FC", 0, Chord{47, "\u00FC", 0}},
    });
}

// Matching the desktop's keys, the phone is set to the desktop's layout where it has one like it,
// and a character is typed as on that layout; on a desktop layout like none of the phone's,
// nothing is.
TEST_F(KeyboardTranslatorTest, MatchingTheDesktopsKeysTypesAsTheDesktopsLayout) {
    // The C locale names no language, so the input source alone describes the desktop in this
    // test.
    Environment::set("LC_ALL", "C");
    // With `physical` set, the input source picks the table: "a" is usage 20 under French, as in
    // the French test, and not 4.
    Environment::set("TESSARAY_INPUT_SOURCE", "com.apple.keylayout.French");
    expectResolves("physical", {
        {"a", 0, Chord{20, "a", 0}},
        {"\u00E9", 0, Chord{31, "\u00E9", 0}},
        {"-", 0, Chord{46, "-", 0}},
    });
    // The source changes within the test, and the next cases must follow it at once: "z" is now 28
    // and "@" is option with 15.
    Environment::set("TESSARAY_INPUT_SOURCE", "com.apple.keylayout.German");
    expectResolves("physical", {
        {"z", 0, Chord{28, "z", 0}},
        {"@", 0, Chord{15, "@", 4}},
    });
    // No phone layout matches this one, so even a plain "a" gives nullopt, although the US and
    // German tables both have it at usage 4. Command does not change that, as the case with
    // hostMods 8 shows.
    Environment::set("TESSARAY_INPUT_SOURCE", "com.apple.keylayout.Swedish-Pro");
    expectResolves("physical", {
        {"a", 0, std::nullopt},
        {"A", 8, std::nullopt},
        {"1", 0, std::nullopt},
        {"\u00E9", 0, std::nullopt},
    });
}

// What a key types, as the tables have the phone's keys: the inverse of the tables, with the dead
// accents; nothing on a key they leave out, or on `physical`.
TEST_F(KeyboardTranslatorTest, TellsWhatAKeyTypes) {
    using Key = KeyboardTranslator::Key;
    using Output = KeyboardTranslator::Output;
    // A Key is a usage with its shift and option state, and option is off where a case leaves it
    // out. The second value of an Output marks a dead accent, which types nothing until the next
    // key.
    struct Case {
        PhoneLayout layout;
        Key key;
        std::optional<Output> expected;
    };
    // These mirror the chords of the resolve tests. The German backslash was usage 36 with shift
    // and option there, and {36, true, true} gives it back. An option combination that the table
    // lacks, such as German usage 4 with option, is nullopt and does not fall back to the plain
    // letter.
    const Case cases[] = {
        {PhoneLayout::us, {4, false}, Output{"a"}},
        {PhoneLayout::us, {4, true}, Output{"A"}},
        {PhoneLayout::fr, {35, false}, Output{"\u00A7"}},
        {PhoneLayout::fr, {47, false}, Output{"^", true}},
        {PhoneLayout::fr, {47, true}, Output{"\u00A8", true}},
        {PhoneLayout::de, {15, false, true}, Output{"@"}},
        {PhoneLayout::de, {36, true, true}, Output{"\\"}},
        {PhoneLayout::de, {8, false, true}, Output{"\u20AC"}},
        {PhoneLayout::de, {4, false, true}, std::nullopt},
        {PhoneLayout::us, {4, false, true}, std::nullopt},
        {PhoneLayout::physical, {4, false}, std::nullopt},
    };
    for (const Case& c : cases) {
        // The modifiers are part of the trace because several cases share a layout and usage and
        // differ just in shift or option.
        SCOPED_TRACE(std::string(KeyboardTranslator::rawValue(c.layout)) + " usage " + std::to_string(c.key.usage) +
                     (c.key.shift ? " shift" : "") + (c.key.option ? " option" : ""));
        EXPECT_EQ(KeyboardTranslator::output(c.layout, c.key), c.expected);
    }
}

// fold works without a layout, so its result says what a character resembles and not whether the
// phone can type it. It keeps the case, so U+0416 gives "Z" and U+0436 gives "z", and it returns
// one character even for a ligature: U+0152 becomes "O". An empty result means there is no
// look-alike, which also holds for a combining accent with no letter before it.
TEST_F(KeyboardTranslatorTest, FoldsToAnASCIILookAlike) {
    const std::pair<std::string, std::string> cases[] = {
        // Accents, precomposed or not.
        {"\u00E9", "e"}, {"\u00C9", "E"}, {"\u00F1", "n"}, {"\u00C5", "A"}, {"\u00E7", "c"}, {"e\u0301", "e"},
        {"\u1EC7", "e"},
        // Letters without a decomposition.
        {"\u00DF", "s"}, {"\u1E9E", "S"}, {"\u0152", "O"}, {"\u00F8", "o"}, {"\u0142", "l"}, {"\u0130", "I"},
        {"\u00FE", "t"},
        // Cyrillic.
        {"\u0436", "z"}, {"\u0416", "Z"}, {"\u0449", "s"}, {"\u0451", "e"}, {"\u0401", "E"}, {"\u044F", "a"},
        {"\u042F", "A"}, {"\u044B", "y"},
        // Greek, with and without tonos.
        {"\u03B1", "a"}, {"\u03A9", "O"}, {"\u03C2", "s"}, {"\u03A3", "S"}, {"\u03B7", "i"}, {"\u03AC", "a"},
        {"\u0398", "T"},
        // Typographic punctuation and spaces.
        {"\u201C", "\""}, {"\u201E", "\""}, {"\u00AB", "\""}, {"\u2019", "'"}, {"\u201A", "'"}, {"\u2014", "-"},
        {"\u2212", "-"}, {"\u2026", "."}, {"\u00B7", "."}, {"\u00BF", "?"}, {"\u00A1", "!"}, {"\u00A0", " "},
        {"\u202F", " "},
        // Other scripts through their Latin transliteration.
        {"\u4E2D", "z"}, {"\u3042", "a"},
        // The Unicode-name rule, when the transforms leave the character alone.
        {"\u24D0", "a"}, {"\u24B6", "A"}, {"\u0127", "h"},
        // Nothing usable.
        {"\U0001F600", ""}, {"\u20AC", ""}, {"\u2460", ""}, {"\u0301", ""}, {"", ""},
        // ASCII stays; only the first character counts.
        {"a", "a"}, {"~", "~"}, {"\u00E9a", "e"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE("\"" + text + "\"");
        EXPECT_EQ(KeyboardTranslator::fold(text), expected);
    }
}

// The language is asked first and can settle the matter against the input source: "fi_FI" with a
// French source is still `physical`, while "ja_JP" with the same source is French. Case does not
// matter, as "EN" shows. This guess is about which letters the user probably types, so near
// relatives count: Belgian gives French and Dvorak gives US.
TEST_F(KeyboardTranslatorTest, GuessesTheLayoutFromLanguageThenInputSource) {
    const struct {
        const char* locale;
        const char* inputSource;
        PhoneLayout expected;
    } cases[] = {
        // The first preferred language decides when it is one of the known ones.
        {"en_GB.UTF-8", "com.apple.keylayout.German", PhoneLayout::us},
        {"EN", "com.apple.keylayout.French", PhoneLayout::us},
        {"fr_CA.UTF-8", "com.apple.keylayout.US", PhoneLayout::fr},
        {"de_AT.UTF-8", "com.apple.keylayout.US", PhoneLayout::de},
        {"it_IT.UTF-8", "com.apple.keylayout.French", PhoneLayout::us},
        {"es_ES.UTF-8", "com.apple.keylayout.German", PhoneLayout::us},
        {"pt_BR.UTF-8", "com.apple.keylayout.French", PhoneLayout::us},
        {"sv_SE.UTF-8", "com.apple.keylayout.US", PhoneLayout::physical},
        {"fi_FI.UTF-8", "com.apple.keylayout.French", PhoneLayout::physical},
        // Any other language, or none, leaves it to the input source.
        {"ja_JP.UTF-8", "com.apple.keylayout.ABC-AZERTY", PhoneLayout::fr},
        {"ja_JP.UTF-8", "com.apple.keylayout.French", PhoneLayout::fr},
        {"ja_JP.UTF-8", "com.apple.keylayout.Belgian", PhoneLayout::fr},
        {"ja_JP.UTF-8", "com.apple.keylayout.CanadianFrench-PC", PhoneLayout::fr},
        {"ja_JP.UTF-8", "com.apple.keylayout.German", PhoneLayout::de},
        {"ja_JP.UTF-8", "com.apple.keylayout.Austrian", PhoneLayout::de},
        {"ja_JP.UTF-8", "com.apple.keylayout.SwissGerman", PhoneLayout::de},
        {"ja_JP.UTF-8", "com.apple.keylayout.US", PhoneLayout::us},
        {"ja_JP.UTF-8", "com.apple.keylayout.ABC", PhoneLayout::us},
        {"ja_JP.UTF-8", "com.apple.keylayout.British", PhoneLayout::us},
        {"ja_JP.UTF-8", "com.apple.keylayout.USInternational-PC", PhoneLayout::us},
        {"ja_JP.UTF-8", "com.apple.keylayout.Dvorak", PhoneLayout::us},
        {"ja_JP.UTF-8", "com.apple.keylayout.Colemak", PhoneLayout::us},
        {"ja_JP.UTF-8", "com.apple.keylayout.Italian-Pro", PhoneLayout::us},
        {"ja_JP.UTF-8", "com.apple.keylayout.Spanish-ISO", PhoneLayout::us},
        {"ja_JP.UTF-8", "com.apple.keylayout.Dutch", PhoneLayout::us},
        {"ja_JP.UTF-8", "com.apple.keylayout.Australian", PhoneLayout::us},
        {"ja_JP.UTF-8", "org.example.layout.us", PhoneLayout::us},
        {"ja_JP.UTF-8", "com.apple.keylayout.Russian", PhoneLayout::physical},
        {"ja_JP.UTF-8", "com.apple.keylayout.Swedish-Pro", PhoneLayout::physical},
        {"ja_JP.UTF-8", "com.apple.inputmethod.Kotoeri.RomajiTyping.Japanese", PhoneLayout::physical},
        {"C.UTF-8", "com.apple.keylayout.French", PhoneLayout::fr},
        {"C.UTF-8", "com.apple.keylayout.Greek", PhoneLayout::physical},
    };
    // With "auto", phoneLayout takes its answer from the guess, so the loop can hold both
    // functions to the same expected value.
    Environment::set("TESSARAY_KB_PHONE", "auto");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " with " + c.inputSource);
        Environment::set("LC_ALL", c.locale);
        Environment::set("TESSARAY_INPUT_SOURCE", c.inputSource);
        EXPECT_EQ(KeyboardTranslator::resolveAuto(), c.expected);
        EXPECT_EQ(KeyboardTranslator::phoneLayout(), c.expected);
    }
}

TEST_F(KeyboardTranslatorTest, SettingChoosesTheLayout) {
    // French is a language the guess knows, and no explicit setting in the table asks for it. A
    // result of `fr` therefore shows that the guess was used.
    Environment::set("LC_ALL", "fr_FR.UTF-8");
    // Settings are matched without regard to case, and "English" is accepted for `us`. An unknown
    // word such as "qwerty" is not an error: it behaves like "auto" and so gives French here.
    const std::pair<const char*, PhoneLayout> cases[] = {
        {"us", PhoneLayout::us},           {"English", PhoneLayout::us}, {"DE", PhoneLayout::de},
        {"physical", PhoneLayout::physical}, {"auto", PhoneLayout::fr},  {"qwerty", PhoneLayout::fr},
    };
    for (const auto& [setting, expected] : cases) {
        SCOPED_TRACE(setting);
        Environment::set("TESSARAY_KB_PHONE", setting);
        EXPECT_EQ(KeyboardTranslator::phoneLayout(), expected);
    }
}

// The phone is set to the layout typed for; keys that go by their position take the desktop's
// layout where the phone has one with the same keys.
TEST_F(KeyboardTranslatorTest, ThePhonesOwnLayoutFollowsTheDesktopsKeysWhenTheyGoByPosition) {
    // Without a language, the "auto" case has to take its layout from the input source, which is
    // how a German source gives `de`.
    Environment::set("LC_ALL", "C");
    struct Case {
        const char* setting;
        const char* inputSource;
        PhoneLayout expected;
    };
    // Matching by position is stricter than the guess in resolveAuto. Belgian counts as French
    // there and Dvorak as US, but their keys sit elsewhere, so here both stay `physical`. An
    // explicit "fr" ignores the desktop's layout altogether.
    const Case cases[] = {
        {"physical", "com.apple.keylayout.French", PhoneLayout::fr},
        {"physical", "com.apple.keylayout.French-PC", PhoneLayout::fr},
        {"physical", "com.apple.keylayout.German", PhoneLayout::de},
        {"physical", "com.apple.keylayout.US", PhoneLayout::us},
        {"physical", "com.apple.keylayout.ABC", PhoneLayout::us},
        // Letters or signs elsewhere than on any of the phone's layouts.
        {"physical", "com.apple.keylayout.Belgian", PhoneLayout::physical},
        {"physical", "com.apple.keylayout.SwissGerman", PhoneLayout::physical},
        {"physical", "com.apple.keylayout.Dvorak", PhoneLayout::physical},
        {"physical", "com.apple.keylayout.Swedish-Pro", PhoneLayout::physical},
        {"fr", "com.apple.keylayout.German", PhoneLayout::fr},
        {"auto", "com.apple.keylayout.German", PhoneLayout::de},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " on " + c.inputSource);
        Environment::set("TESSARAY_KB_PHONE", c.setting);
        Environment::set("TESSARAY_INPUT_SOURCE", c.inputSource);
        EXPECT_EQ(KeyboardTranslator::phoneKeyboardLayout(), c.expected);
    }
}

// The fallback is on unless the value is one of "0", "off", "false" or "no", compared without case
// after the spaces around it are trimmed. Trimming covers Unicode spaces such as U+00A0 and
// U+3000. The whole word must match, so "nope" leaves the fallback on, as do an empty or blank
// value and a missing variable.
TEST_F(KeyboardTranslatorTest, PasteFallbackSetting) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true}, {"", true},     {"  \n", true},  {"1", true},     {"on", true},
        {"nope", true},       {"0", false},   {"off", false},  {"OFF", false},  {" Off \n", false},
        {"false", false},     {"No", false},  {"\u00A0no\u3000", false},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.value_or("(absent)"));
        if (value) {
            Environment::set("TESSARAY_KB_PASTE", *value);
        } else {
            // An absent variable is a case of its own, apart from an empty one, and unsetting it
            // here keeps the case valid wherever it stands in the table.
            Environment::unset("TESSARAY_KB_PASTE");
        }
        EXPECT_EQ(KeyboardTranslator::pasteUnmapped(), expected);
    }
}

TEST_F(KeyboardTranslatorTest, PasteChordsReplaceThePasteboardAndGiveCommandV) {
    // An in-memory pasteboard becomes the general one, so the test can read back what was written
    // without touching the desktop's clipboard.
    const auto pasteboard = std::make_shared<InMemoryPasteboard>();
    pasteboard->setString("old");
    Pasteboard::setGeneral(pasteboard);
    // The chord is the same whatever the text: usage 25 is "v" and 8 is command. The text itself
    // travels by the pasteboard.
    EXPECT_EQ(KeyboardTranslator::pasteChords("\U0001F600 \u20AC"), (Chord{25, "v", 8}));
    // The whole text replaces "old", the space and the second symbol included, unlike resolve,
    // which takes just the first character.
    EXPECT_EQ(pasteboard->string(), std::optional<std::string>("\U0001F600 \u20AC"));
    Pasteboard::setGeneral(nullptr);
}

// The settings are all in place before the first thread starts, so the workers only read the
// environment.
TEST_F(KeyboardTranslatorTest, LayoutLineIsWrittenOnceUnderConcurrentFirstUse) {
    Environment::set("TESSARAY_KB_PHONE", "DE");
    Environment::set("LC_ALL", "fr_FR.UTF-8");
    Environment::set("TESSARAY_INPUT_SOURCE", "com.apple.keylayout.French");

    // A start gate that brings the first calls as close together as possible. The number must
    // equal the count of threads started below; with fewer threads it would not reach zero and
    // they would spin forever.
    std::atomic<int> waiting{8};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&waiting] {
            // Each worker reports in and then yields until the last one has arrived, so no thread
            // can finish its first call before the others exist.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            // The chord is ignored, since it is the first use of the layout that matters. The 8
            // threads make 160 calls in all, and together they may log one line.
            for (int i = 0; i < 20; ++i) KeyboardTranslator::resolve("\u00E9", 0);
        });
    }
    // The setting is changed and the lines are compared after this point, so every worker must be
    // done by then.
    for (auto& thread : threads) thread.join();

    // A later change of the setting writes nothing more.
    Environment::set("TESSARAY_KB_PHONE", "us");
    // Called for its possible log line; the layout it returns is not looked at.
    KeyboardTranslator::phoneLayout();
    // The line shows the setting as it was written, "DE", beside the mode it led to, and the
    // locale "fr_FR.UTF-8" as the language tag "fr-FR". The French language and source are listed
    // even though the explicit setting overrides them.
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "Tessaray keyboard: mode=de (TESSARAY_KB_PHONE=DE, mac=com.apple.keylayout.French, lang=fr-FR)"});
}

// The C locale yields no preferred language, so the line shows "?" in its place and the layout
// comes from the input source, where Colemak counts as US.
TEST_F(KeyboardTranslatorTest, LayoutLineWithoutPreferredLanguages) {
    Environment::set("TESSARAY_KB_PHONE", "auto");
    Environment::set("LC_ALL", "C");
    Environment::set("TESSARAY_INPUT_SOURCE", "com.apple.keylayout.Colemak");
    // This call is also the first use of the layout in the test, and it is what makes the
    // translator write the line checked next.
    EXPECT_EQ(KeyboardTranslator::phoneLayout(), PhoneLayout::us);
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "Tessaray keyboard: mode=us (TESSARAY_KB_PHONE=auto, mac=com.apple.keylayout.Colemak, lang=?)"});
}

}  // namespace
}  // namespace tessaray
