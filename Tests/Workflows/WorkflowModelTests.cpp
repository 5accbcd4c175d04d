/*
 * Pins down how workflows behave as values, as JSON files and as text on screen. Steps are built
 * through factories or field by field, then compared, encoded, decoded or asked for their display
 * strings. The coding tests fix the exact bytes written and hold the reader to failing as a whole
 * on malformed input, while letting harmless variations through. The display tests cover number
 * formatting under a foreign locale, cutting of long text and key names that depend on the phone's
 * keyboard layout.
 */
#include "TessarayApp/Workflows/WorkflowCoding.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <locale>
#include <optional>
#include <string>
#include <vector>

namespace tessaray {
namespace {
namespace workflow_model_tests {

// Fills the fields directly and leaves the others absent, which matters because equality and the
// written file both tell an absent field from a set one.
WorkflowStep swipeStep(double x, double y, double x1, double y1, std::optional<std::int64_t> ms) {
    WorkflowStep step;
    step.kind = WorkflowStep::Kind::swipe;
    step.x = x;
    step.y = y;
    step.x1 = x1;
    step.y1 = y1;
    step.ms = ms;
    return step;
}

TEST(WorkflowStep, FactoriesSetOnlyTheirFields) {
    // A negative pause is raised to 0 by the factory, so -250 gives 0 and not an absent value.
    EXPECT_EQ(WorkflowStep::wait(-250).ms, 0);
    EXPECT_EQ(WorkflowStep::wait(0).ms, 0);
    const auto key = WorkflowStep::key(0x28, 9);
    EXPECT_EQ(key.usage, 40);
    EXPECT_EQ(key.mods, 9);
    // These are optionals, so the expression asks whether they are present: a stray x of 0 would
    // fail here as well.
    EXPECT_FALSE(key.x || key.ms || key.name || key.text);
}

TEST(WorkflowStep, EqualityTakesPresenceIntoAccount) {
    auto wait = WorkflowStep::wait(100);
    auto withUnusedX = wait;
    // A pause has no use for x, yet setting it makes the steps differ: comparison covers the
    // fields whatever the kind.
    withUnusedX.x = 0.5;
    EXPECT_NE(wait, withUnusedX);

    auto tapZero = WorkflowStep::tap(0, 0);
    auto tapNegativeZero = WorkflowStep::tap(-0.0, 0);
    EXPECT_EQ(tapZero, tapNegativeZero);  // numerically equal

    // An empty text is present and an absent one is not, so the two steps differ though neither
    // has a character to type.
    auto typeEmpty = WorkflowStep::type("");
    WorkflowStep typeAbsent;
    typeAbsent.kind = WorkflowStep::Kind::type;
    EXPECT_NE(typeEmpty, typeAbsent);

    Workflow a = Workflow::make("w", {wait}, std::nullopt);
    Workflow b = a;
    EXPECT_EQ(a, b);
    // A latency of 0 is a value of its own and must not compare equal to no latency.
    b.latencyP95Ms = 0;
    EXPECT_NE(a, b);
}

TEST(Workflow, MakeWritesTheCreationTimeInUTC) {
    const auto workflow = Workflow::make("w", {}, 40, std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} +
                                                          std::chrono::hours(5) + std::chrono::minutes(6) +
                                                          std::chrono::seconds(7) + std::chrono::milliseconds(890));
    // The 890 milliseconds are dropped and not rounded: 07.890 is written as 07, not 08.
    EXPECT_EQ(workflow.createdAt, "2026-03-04T05:06:07Z");
    EXPECT_EQ(workflow.version, 1);
    EXPECT_EQ(workflow.latencyP95Ms, 40);
}

TEST(WorkflowCoding, WritesTheFileByteForByte) {
    Workflow workflow;
    workflow.name = "Demo/run";
    workflow.createdAt = "2026-12-16T01:02:03Z";
    workflow.latencyP95Ms = 85;
    // Covers each step kind the format is tested with, plus values that are easy to write
    // differently: 1.0 comes out as 1, and 1e-7 as 1e-07.
    workflow.steps = {
        WorkflowStep::tap(0.5, 1.0),
        swipeStep(0, 0.25, 1e-7, 0.1, 300),
        WorkflowStep::type("a/b\t\"q\"\\\n\x01\x1f\x7f é"),
        WorkflowStep::key(40, 0),
        WorkflowStep::button("home"),
        WorkflowStep::wait(40),
    };
    // Members stand in alphabetical order with a space on both sides of the colon. Slashes are
    // escaped, and so are control characters below 0x20, while 0x7f and é stay as raw bytes. The
    // literal is split around 0x7f because a raw string would keep the escape as four characters.
    const std::string expected = R"({
  "createdAt" : "2026-12-16T01:02:03Z",
  "latencyP95Ms" : 85,
  "name" : "Demo\/run",
  "steps" : [
    {
      "kind" : "tap",
      "x" : 0.5,
      "y" : 1
    },
    {
      "kind" : "swipe",
      "ms" : 300,
      "x" : 0,
      "x1" : 1e-07,
      "y" : 0.25,
      "y1" : 0.1
    },
    {
      "kind" : "type",
      "text" : "a\/b\t\"q\"\\\n\u0001\u001f)"
                                 "\x7f"
                                 R"( é"
    },
    {
      "kind" : "key",
      "mods" : 0,
      "usage" : 40
    },
    {
      "kind" : "button",
      "name" : "home"
    },
    {
      "kind" : "wait",
      "ms" : 40
    }
  ],
  "version" : 1
})";
    const std::string written = WorkflowCoding::encode(workflow);
    EXPECT_EQ(written, expected);
    // Reading the text back must give an equal workflow, so the escapes and shortened numbers
    // above lose nothing.
    EXPECT_EQ(WorkflowCoding::decode(written), workflow);
}

TEST(WorkflowCoding, EmptyListAndNoLatency) {
    Workflow workflow;
    workflow.name = "n";
    workflow.createdAt = "c";
    // An empty list stays on one line as [], and a missing latency leaves its member out instead
    // of writing null.
    EXPECT_EQ(WorkflowCoding::encode(workflow), "{\n  \"createdAt\" : \"c\",\n  \"name\" : \"n\",\n  \"steps\" : [],\n"
                                                "  \"version\" : 1\n}");
}

TEST(WorkflowCoding, RefusesWhatItCouldNotReadBack) {
    // JSON has no way to write infinity or NaN, so the encoder has to throw instead of producing a
    // file that no reader accepts.
    for (const double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        Workflow workflow;
        workflow.steps = {WorkflowStep::tap(0.5, bad)};
        EXPECT_THROW(WorkflowCoding::encode(workflow), WorkflowEncodingError);
    }
    // Text that is not UTF-8, wherever it stands, a field of no use to its step included.
    WorkflowStep tapWithText = WorkflowStep::tap(0.5, 0.5);
    // 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent. A tap makes no use of
    // text, but the encoder must check it all the same.
    tapWithText.text = "\xC3";
    for (const auto& [name, step] : std::vector<std::pair<std::string, WorkflowStep>>{
             {"Caf\xE9", WorkflowStep::wait(1)},
             {"n", WorkflowStep::type("ab\xED\xA0\x80")},  // a surrogate
             {"n", tapWithText},
         }) {
        Workflow workflow;
        workflow.name = name;
        workflow.steps = {step};
        EXPECT_THROW(WorkflowCoding::encode(workflow), WorkflowEncodingError) << name;
    }
}

// A valid file with one step, where `step` is the step object's members.
std::string fileWith(const std::string& step, const std::string& top = R"("version": 1)") {
    // The `top` argument replaces the version member and is not added to it. A case without a
    // version therefore has to pass some other member, such as "other": 1, to keep the JSON well
    // formed.
    return R"({"createdAt": "2026-01-01T00:00:00Z", "name": "n", "steps": [{)" + step + "}], " + top + "}";
}

TEST(WorkflowCoding, ReadsFailAsAWhole) {
    // Each entry departs from a readable file in one respect, so a failure points at one rule. The
    // nested case opens 40 arrays inside a member that is otherwise ignored, so depth counts there
    // too. The last case gives its length of 8 explicitly, because building the string from the
    // pointer alone would stop at the leading NUL and add nothing.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "{"},
        {"top level array", "[]"},
        {"unknown kind", fileWith(R"("kind": "drag")")},
        {"kind in capitals", fileWith(R"("kind": "Tap")")},
        {"kind missing", fileWith(R"("x": 0.5)")},
        {"kind null", fileWith(R"("kind": null)")},
        {"steps missing", R"({"createdAt": "c", "name": "n", "version": 1})"},
        {"steps not an array", R"({"createdAt": "c", "name": "n", "steps": {}, "version": 1})"},
        {"step not an object", R"({"createdAt": "c", "name": "n", "steps": [1], "version": 1})"},
        {"version as a string", fileWith(R"("kind": "wait")", R"("version": "1")")},
        {"version missing", fileWith(R"("kind": "wait")", R"("other": 1)")},
        {"integer field 1.5", fileWith(R"("kind": "wait", "ms": 1.5)")},
        {"latency 1.5", fileWith(R"("kind": "wait")", R"("version": 1, "latencyP95Ms": 1.5)")},
        {"name a number", R"({"createdAt": "c", "name": 5, "steps": [], "version": 1})"},
        {"coordinate a string", fileWith(R"("kind": "tap", "x": "0.5")")},
        {"text a number", fileWith(R"("kind": "type", "text": 5)")},
        {"nested too deeply", fileWith(R"("kind": "wait", "extra": )" + std::string(40, '[') + std::string(40, ']'))},
        {"a bad step after good ones", R"({"createdAt": "c", "name": "n", "steps": [{"kind": "wait"}, {"kind": "x"}],
                                         "version": 1})"},
        {"garbage after a NUL", fileWith(R"("kind": "wait")") + std::string("\0garbage", 8)},
    };
    for (const auto& [label, bytes] : cases) EXPECT_THROW(WorkflowCoding::decode(bytes), WorkflowDecodingError) << label;
}

// Integer fields hold exactly the signed 64-bit range, read from the digits as written: the
// nearest double of a number just outside it (or of a fraction) is a whole number inside it.
TEST(WorkflowCoding, IntegerFieldsHoldExactlyTheSigned64BitRange) {
    // The cases pair numbers that a double cannot tell apart. 9.2233720368547758e18 is exactly
    // 9223372036854775800 and fits, though its double is one past the maximum. 1.0000000000000001
    // rounds to 1 and 1e-400 to 0 as doubles, yet neither is whole as written, so both are
    // refused. An exponent may also make a fraction whole: 0.5e1 is 5, while 12e-1 is 1.2 and
    // fails.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"-9223372036854775808.0", INT64_MIN},
        {"-9223372036854775808.5", std::nullopt},
        {"9.2233720368547758e18", 9223372036854775800},  // its double is 2^63
        {"9.223372036854775807e18", INT64_MAX},
        {"1.0000000000000001", std::nullopt},
        {"0.5e1", 5},
        {"1E2", 100},
        {"12e-1", std::nullopt},
        {"-0.0", 0},
        {"0e99999999999999999999", 0},
        {"1e-400", std::nullopt},
        {"1e19", std::nullopt},
    };
    for (const auto& [written, expected] : cases) {
        const std::string bytes = fileWith(R"("kind": "key", "usage": )" + written);
        if (expected) {
            EXPECT_EQ(WorkflowCoding::decode(bytes).steps.at(0).usage, expected) << written;
        } else {
            EXPECT_THROW(WorkflowCoding::decode(bytes), WorkflowDecodingError) << written;
        }
    }
}

TEST(WorkflowCoding, ReadsTheFreeForms) {
    // Extra members at both levels, null optionals, a whole fraction in an integer field.
    const auto workflow = WorkflowCoding::decode(
        R"({"version": 1.0, "steps": [{"kind": "wait", "ms": 10.0, "y1": null, "extra": [1, {"a": 2}]},
            {"kind": "tap", "x": 1, "y": 0}], "name": "n", "createdAt": "c", "latencyP95Ms": null, "more": true})");
    EXPECT_EQ(workflow.version, 1);
    EXPECT_FALSE(workflow.latencyP95Ms);
    ASSERT_EQ(workflow.steps.size(), 2u);
    // Equality counts presence, so this also shows that "y1": null was read as absent and that
    // 10.0 became the integer 10.
    EXPECT_EQ(workflow.steps[0], WorkflowStep::wait(10));
    EXPECT_EQ(workflow.steps[1], WorkflowStep::tap(1.0, 0.0));
    // Unknown members are skipped on reading and not carried along, so writing the workflow again
    // loses them.
    EXPECT_EQ(WorkflowCoding::encode(workflow).find("extra"), std::string::npos);
}

// Numbers in the C++ global locale and, where one is installed, the C locale, with a decimal
// comma: the display texts must not follow either.
class CommaDecimalLocale {
public:
    // The new locale owns the Comma facet and deletes it, so there is no delete here.
    // std::locale::global returns the locale it replaces, which the destructor needs to put back.
    CommaDecimalLocale() : previousGlobal_(std::locale::global(std::locale(std::locale::classic(), new Comma))) {
        // setlocale returns null for a locale that is not installed, so the loop stops at the
        // first that works. If none does, the C++ locale alone carries the comma.
        for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE.utf8", "fr_FR.utf8"})
            if (std::setlocale(LC_NUMERIC, name)) break;
    }
    ~CommaDecimalLocale() {
        // Both settings are process-wide, so leaving them changed would reach the tests that run
        // afterwards.
        std::setlocale(LC_NUMERIC, "C");
        std::locale::global(previousGlobal_);
    }

private:
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    std::locale previousGlobal_;
};

TEST(WorkflowStep, DisplayTexts) {
    const CommaDecimalLocale locale;
    // A button without a name and a pause without a duration can come from a file, as those
    // members are optional there; they must still show "?" and "0 ms".
    WorkflowStep bare;
    bare.kind = WorkflowStep::Kind::button;
    WorkflowStep noMs;
    noMs.kind = WorkflowStep::Kind::wait;
    struct Case {
        WorkflowStep step;
        const char* summary;
        const char* title;
        const char* detail;
        const char* symbol;
    };
    // The modifier bits add up: 1 is Shift, 2 Control, 4 Option and 8 Command, so 15 lists all
    // four, in the fixed order Control, Shift, Option, Command. The summary leaves them out.
    // Pauses change to seconds with one decimal at 1000 ms, so 999 stays in milliseconds and 1550
    // shows as 1.6s. In button titles a space starts a new capital but a hyphen does not: "Side
    // Key", yet "Volume-up".
    const std::vector<Case> cases = {
        {WorkflowStep::tap(0.25, 0.5), "Tap 25%, 50%", "Tap", "25%, 50%", "hand.tap.fill"},
        {swipeStep(0.104, 0.9, 0.5, 0.125, 300), "Swipe 10%,90% \u2192 50%,12%", "Swipe", "10%,90% \u2192 50%,12%",
         "hand.draw.fill"},
        {WorkflowStep::type("hi"), "Type \u201Chi\u201D", "Type", "hi", "keyboard.fill"},
        {WorkflowStep::key(40, 8), "Key usage 40", "Key", "Command+Return", "key.fill"},
        {WorkflowStep::key(40, 0), "Key usage 40", "Key", "Return", "key.fill"},
        {WorkflowStep::key(43, 1), "Key usage 43", "Key", "Shift+Tab", "key.fill"},
        {WorkflowStep::key(4, 2), "Key usage 4", "Key", "Control+A", "key.fill"},
        {WorkflowStep::key(4, 15), "Key usage 4", "Key", "Control+Shift+Option+Command+A", "key.fill"},
        {WorkflowStep::key(39, 0), "Key usage 39", "Key", "0", "key.fill"},
        {WorkflowStep::key(300, 0), "Key usage 300", "Key", "usage 300", "key.fill"},
        {WorkflowStep::button("home"), "Button home", "Home", "home", "house.fill"},
        {WorkflowStep::button("volume-up"), "Button volume-up", "Volume-up", "volume-up", "speaker.plus.fill"},
        {WorkflowStep::button("sIDE key"), "Button sIDE key", "Side Key", "sIDE key", "button.programmable"},
        {WorkflowStep::button("cc"), "Button cc", "Cc", "cc", "switch.2"},
        {bare, "Button ?", "Button", "?", "button.programmable"},
        {WorkflowStep::wait(40), "Pause 40 ms", "Pause", "40 ms", "pause.circle.fill"},
        {WorkflowStep::wait(999), "Pause 999 ms", "Pause", "999 ms", "pause.circle.fill"},
        {WorkflowStep::wait(1000), "Pause 1.0s", "Pause", "1.0s", "pause.circle.fill"},
        {WorkflowStep::wait(1550), "Pause 1.6s", "Pause", "1.6s", "pause.circle.fill"},
        {noMs, "Pause 0 ms", "Pause", "0 ms", "pause.circle.fill"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.step.summary(), c.summary);
        EXPECT_EQ(c.step.title(), c.title) << c.summary;
        EXPECT_EQ(c.step.detail(KeyboardTranslator::PhoneLayout::us), c.detail) << c.summary;
        EXPECT_EQ(c.step.symbolName(), c.symbol) << c.summary;
    }
}

TEST(WorkflowStep, TypeDetailCutsByUserPerceivedCharacters) {
    const std::string flag = "\U0001F1EB\U0001F1F7";  // one character, eight bytes
    // 28 flags take 224 bytes and still appear whole, so neither bytes nor code points can be what
    // is counted.
    std::string of28;
    for (int index = 0; index < 28; ++index) of28 += flag;
    EXPECT_EQ(WorkflowStep::type(of28).detail(KeyboardTranslator::PhoneLayout::us), of28);
    std::string cut;
    for (int index = 0; index < 26; ++index) cut += flag;
    // The letter e with its combining accent counts as one, making 29 characters. That is over the
    // limit, and the text becomes its first 26 flags and an ellipsis.
    EXPECT_EQ(WorkflowStep::type(of28 + "e\u0301").detail(KeyboardTranslator::PhoneLayout::us), cut + "\u2026");
}

// A key step is named by what the phone's layout types with its key, with the modifiers held: on
// a French phone the usages of the US keycaps Q, A and W type a, q and z.
TEST(WorkflowStep, KeyDetailNamesWhatThePhonesLayoutTypes) {
    using Layout = KeyboardTranslator::PhoneLayout;
    struct Case {
        std::uint16_t usage;
        std::uint8_t mods;
        Layout layout;
        const char* detail;
    };
    // Usage 20 is Q on a US keyboard and types a on a French one, so with modifier 8 it reads
    // "Command+A". Plain letters are shown as capitals, whereas é and ö stay as typed. A usage
    // with no key name, such as 300, falls back to its number.
    for (const Case& c : {Case{20, 8, Layout::fr, "Command+A"}, Case{4, 8, Layout::fr, "Command+Q"},
                          Case{26, 8, Layout::fr, "Command+Z"}, Case{29, 2, Layout::fr, "Control+W"},
                          Case{51, 0, Layout::fr, "M"}, Case{31, 0, Layout::fr, "\u00E9"},
                          // The key of "1" types "&" alone, which names it before its shifted "1".
                          Case{30, 0, Layout::fr, "&"}, Case{47, 0, Layout::fr, "^"}, Case{40, 8, Layout::fr, "Command+Return"},
                          Case{29, 8, Layout::de, "Command+Y"}, Case{28, 0, Layout::de, "Z"}, Case{51, 0, Layout::de, "\u00F6"},
                          // Keys a layout's table leaves out, as on the US layout.
                          Case{30, 1, Layout::de, "Shift+1"}, Case{20, 8, Layout::us, "Command+Q"},
                          Case{20, 8, Layout::physical, "Command+Q"}, Case{300, 0, Layout::fr, "usage 300"}}) {
        // The cases share one assertion, so the trace adds the usage and layout that tell which of
        // them failed.
        SCOPED_TRACE(std::to_string(c.usage) + " on " + std::string(KeyboardTranslator::rawValue(c.layout)));
        EXPECT_EQ(WorkflowStep::key(c.usage, c.mods).detail(c.layout), c.detail);
    }
}

}  // namespace workflow_model_tests
}  // namespace
}  // namespace tessaray
