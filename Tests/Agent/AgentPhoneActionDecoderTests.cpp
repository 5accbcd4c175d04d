/*
 * Checks the step from a model's tool call to typed phone actions: the JSON arguments are decoded
 * into a decision, or refused with a text naming the first violation. Tables of arguments and
 * results pin the order of the checks, the bounds from both sides and the deviations that are
 * tolerated. Later tests cover the log form of an action and the JSON schema offered to the model.
 * Decoder and schema both work from an AgentRunLimits object, so a limit changed there affects
 * what is advertised as well as what is accepted.
 */
#include "TessarayApp/Agent/AIPhoneAgentService.h"
#include "TessarayApp/Agent/AgentPhoneActionDecoder.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>

namespace tessaray {
namespace {

// The tables depend on these values: 3 actions per step, 512 characters of typed text, 128 of an
// app name, and 2000 ms for waits and swipes. If the service limits change, the expected texts
// have to follow.
const AgentRunLimits limits = AIPhoneAgentService::runLimits(12);

// Carries both the parsed value and the text it came from, because the decoder looks at both. A
// test of the name check passes its own name.
AgentToolCall call(const std::string& arguments, std::string name = phoneToolName) {
    return AgentToolCall{"call-1", std::move(name), AgentJSONValue::parse(arguments), arguments};
}

// Arguments around one list of actions.
std::string plan(const std::string& actions, const std::string& rest = R"("done":false,"checkpoint":"next")") {
    // rest must supply done and checkpoint, or the missing key is reported before the actions are
    // looked at. The default is not done, since a completed decision may not carry actions.
    return R"({"actions":[)" + actions + "]," + rest + "}";
}

std::string repeated(const std::string& unit, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += unit;
    return text;
}

// Turns the outcome into a string the tables can compare: the detail of the error, or a marker
// that matches no expected detail when decoding succeeds. On a refusal it also checks that the
// description is the detail behind a fixed prefix.
std::string rejection(const AgentToolCall& toolCall) {
    try {
        AgentPhoneActionDecoder::decode(toolCall, limits);
    } catch (const AgentPhoneActionValidationError& error) {
        EXPECT_EQ(error.description(), "Invalid phone action: " + error.detail());
        return error.detail();
    }
    return "(accepted)";
}

struct RejectionCase {
    const char* what;
    std::string arguments;
    // Written without the prefix, which rejection() checks by itself.
    std::string detail;
};

// Some arguments break several rules at once, so the text shows which check ran first. Four bare
// numbers with a string for done are refused for the batch size, and a completed decision holding
// an unknown op is refused for having actions at all, before that op is decoded.
TEST(AgentPhoneActionDecoder, RejectsTheFirstViolationWithItsText) {
    // A valid action, so where it appears in a refused plan the fault lies in what surrounds it.
    const std::string tap = R"({"op":"tap","x":0.5,"y":0.5})";
    const std::string emoji = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character, five scalars
    // Missing keys do not follow the schema's order of actions, done, checkpoint: with the last
    // two absent, checkpoint is the one named. In a swipe the duration is checked before the
    // coordinates, so x = 7 with 5000 ms gives the duration text. The rule that open_app comes
    // last runs after the actions have been decoded, so a faulty wait behind it is reported first.
    // A button is matched by its normalised name but quoted as it was sent, leading space
    // included.
    const RejectionCase cases[] = {
        {"arguments not an object", "[1]", "tool arguments must be an object"},
        {"first missing key in order", R"({"actions":[]})", "tool arguments is missing checkpoint"},
        {"unknown top-level key", R"({"actions":[],"done":true,"checkpoint":"c","reason":"x"})",
         "tool arguments contains unknown property reason"},
        {"actions not an array", R"({"actions":{},"done":true,"checkpoint":"c"})", "actions must be an array"},
        {"batch size before done and checkpoint", R"({"actions":[1,2,3,4],"done":"no","checkpoint":7})",
         "at most 3 actions are allowed per step"},
        {"done as a number", R"({"actions":[],"done":1,"checkpoint":"c"})", "done must be a boolean"},
        {"checkpoint not a string", R"({"actions":[],"done":true,"checkpoint":null})", "checkpoint must be a string"},
        {"checkpoint of spaces", R"({"actions":[],"done":true,"checkpoint":" \n "})",
         "checkpoint must describe visible success evidence or the expected next screen"},
        {"checkpoint of 257 after trimming", R"({"actions":[],"done":true,"checkpoint":")" + repeated("c", 257) + R"("})",
         "checkpoint exceeds 256 characters"},
        {"checkpoint with a carriage return", R"({"actions":[],"done":true,"checkpoint":"a\rb"})",
         "checkpoint contains unsupported control characters"},
        {"summary null", R"({"actions":[],"done":true,"checkpoint":"c","summary":null})", "summary must be a string"},
        {"done with an invalid action", R"({"actions":[{"op":"fly"}],"done":true,"checkpoint":"c"})",
         "a completed decision cannot also contain actions"},
        {"not done without actions", R"({"actions":[],"done":false,"checkpoint":"c"})",
         "a non-completed decision must contain an action"},
        {"element not an object", plan("5"), "action 0: must be an object"},
        {"op missing", plan(R"({"x":1})"), "action 0: op must be a string"},
        {"op in another case, index counts from 0", plan(tap + R"(,{"op":"Tap"})"), "action 1: unsupported op Tap"},
        {"tap missing y", plan(R"({"op":"tap","x":0.5})"), "action 0 is missing y"},
        {"unknown action key", plan(R"({"op":"tap","x":0.5,"y":0.5,"reason":"r"})"),
         "action 0 contains unknown property reason"},
        {"coordinate above 1", plan(R"({"op":"tap","x":1.0000001,"y":0.5})"), "action 0: x must be between 0 and 1"},
        {"coordinate as a string", plan(R"({"op":"tap","x":"0.5","y":0.5})"), "action 0: x must be a finite number"},
        {"negative coordinate", plan(R"({"op":"tap","x":0.5,"y":-0.1})"), "action 0: y must be between 0 and 1"},
        {"swipe duration below 120", plan(R"({"op":"swipe","x":0,"y":0,"x1":1,"y1":1,"duration_ms":119})"),
         "action 0: duration_ms must be between 120 and 2000"},
        {"swipe duration with a fraction", plan(R"({"op":"swipe","x":0,"y":0,"x1":1,"y1":1,"duration_ms":250.5})"),
         "action 0: duration_ms must be an integer"},
        {"bad duration reported before a bad coordinate",
         plan(R"({"op":"swipe","x":7,"y":0,"x1":1,"y1":1,"duration_ms":5000})"),
         "action 0: duration_ms must be between 120 and 2000"},
        {"wait of 2^63", plan(R"({"op":"wait","ms":9223372036854775808})"), "action 0: ms must be an integer"},
        {"duration of 2^63", plan(R"({"op":"swipe","x":0,"y":0,"x1":1,"y1":1,"duration_ms":9223372036854775808})"),
         "action 0: duration_ms must be an integer"},
        {"wait of -2^63 is an integer but out of range", plan(R"({"op":"wait","ms":-9223372036854775808})"),
         "action 0: ms must be between 0 and 2000"},
        {"negative wait", plan(R"({"op":"wait","ms":-1})"), "action 0: ms must be between 0 and 2000"},
        {"wait as a Boolean", plan(R"({"op":"wait","ms":true})"), "action 0: ms must be an integer"},
        {"type without text is not a missing key", plan(R"({"op":"type"})"), "action 0: text must be a non-empty string"},
        {"empty text alias is not skipped", plan(R"({"op":"type","text":"","content":"x"})"),
         "action 0: text must be a non-empty string"},
        {"text over the limit", plan(R"({"op":"type","text":")" + repeated("a", 513) + R"("})"),
         "action 0: text exceeds 512 characters"},
        {"emoji text over the limit", plan(R"({"op":"type","text":")" + repeated(emoji, 513) + R"("})"),
         "action 0: text exceeds 512 characters"},
        {"text with a carriage return", plan(R"({"op":"type","text":"a\rb"})"),
         "action 0: text contains unsupported control characters"},
        {"app name not a string", plan(R"({"op":"open_app","name":3})"), "action 0: name must be a string"},
        {"app name of spaces", plan(R"({"op":"open","name":"   "})"), "action 0: app name must not be empty"},
        {"app name with an inner tab", plan(R"({"op":"open","name":"No\ttes"})"),
         "action 0: app name contains unsupported control characters"},
        {"app name over the limit", plan(R"({"op":"open","name":")" + repeated("n", 129) + R"("})"),
         "action 0: app name exceeds 128 characters"},
        {"button not allowed, named as sent", plan(R"({"op":"button","name":" Lock"})"),
         "action 0: button  Lock is not allowed"},
        {"open_app not last", plan(R"({"op":"open_app","name":"Notes"},)" + tap),
         "open_app must end its micro-plan so the launched screen is observed before any further action"},
        {"open_app check runs after every action decoded", plan(R"({"op":"open_app","name":"Notes"},{"op":"wait"})"),
         "action 1 is missing ms"},
        // Parsed, the last of a repeated key wins: a wait would run as a tap.
        {"a repeated key in an action", plan(R"({"op":"wait","op":"tap","x":0.5,"y":0.5})"),
         "tool arguments repeat the key op"},
        {"a repeated key at the top", R"({"actions":[],"done":false,"checkpoint":"c","done":true})",
         "tool arguments repeat the key done"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        EXPECT_EQ(rejection(call(testCase.arguments)), testCase.detail);
    }
    // One letter short of perform_phone_actions: the name has to match exactly, even when the
    // arguments are a valid plan.
    EXPECT_EQ(rejection(call(plan(tap), "perform_phone_action")), "unexpected tool perform_phone_action");
    // Arguments whose text, as received, is not the JSON they were parsed from.
    AgentToolCall garbled = call(plan(tap));
    // The parsed value is still a valid plan, so the error can come from the raw text alone. That
    // text is needed because parsing keeps one value per key and hides repetitions.
    garbled.rawArguments = "{";
    EXPECT_EQ(rejection(garbled), "tool arguments are not valid JSON");
}

struct AcceptanceCase {
    const char* what;
    // The JSON of a single action; plan() adds the array and the other keys.
    std::string actions;
    AgentPhoneAction expected;
};

// Covers the inclusive end of limits that the refusals exceed by one: 512 characters pass and 513
// do not, 128 against 129 for an app name. The tolerances are that content and text_content stand
// in for text, open means open_app, and 250.0 counts as whole. App and button names are trimmed,
// but typed text is kept as it is, since a single space can be typed.
TEST(AgentPhoneActionDecoder, AcceptsWhatTheSchemaAllowsAndItsTolerances) {
    // Three people linked by two joiners take 18 bytes. 512 of them make 9216 bytes and 2560
    // scalars and still pass, so the limit applies to neither of those.
    const std::string emoji = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const AcceptanceCase cases[] = {
        {"coordinates at both ends", R"({"op":"tap","x":0,"y":1})", AgentPhoneAction::tap(0, 1)},
        {"swipe without duration lasts 280 ms", R"({"op":"swipe","x":0.5,"y":0.8,"x1":0.5,"y1":0.2})",
         AgentPhoneAction::swipe(0.5, 0.8, 0.5, 0.2, 280)},
        {"a zero fraction is a whole number", R"({"op":"swipe","x":0,"y":0,"x1":1,"y1":1,"duration_ms":250.0})",
         AgentPhoneAction::swipe(0, 0, 1, 1, 250)},
        {"wait of 0", R"({"op":"wait","ms":0})", AgentPhoneAction::wait(0)},
        {"wait at its limit", R"({"op":"wait","ms":2000})", AgentPhoneAction::wait(2000)},
        {"op open", R"({"op":"open","name":"  Notes \n"})", AgentPhoneAction::openApp("Notes")},
        {"op open_app", R"({"op":"open_app","name":"Notes"})", AgentPhoneAction::openApp("Notes")},
        {"button name normalised", R"({"op":"button","name":" Home "})", AgentPhoneAction::button("home")},
        {"content alias", R"({"op":"type","content":"hi"})", AgentPhoneAction::type("hi")},
        {"text_content alias", R"({"op":"type","text_content":"hi"})", AgentPhoneAction::type("hi")},
        {"one space is typed as is", R"({"op":"type","text":" "})", AgentPhoneAction::type(" ")},
        {"tab and line feed pass", R"({"op":"type","text":"a\tb\n"})", AgentPhoneAction::type("a\tb\n")},
        {"text at its limit", R"({"op":"type","text":")" + repeated("a", 512) + R"("})",
         AgentPhoneAction::type(repeated("a", 512))},
        {"emoji count once", R"({"op":"type","text":")" + repeated(emoji, 512) + R"("})",
         AgentPhoneAction::type(repeated(emoji, 512))},
        {"app name at its limit", R"({"op":"open","name":")" + repeated("n", 128) + R"("})",
         AgentPhoneAction::openApp(repeated("n", 128))},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        const AgentPhoneDecision decision = AgentPhoneActionDecoder::decode(call(plan(testCase.actions)), limits);
        // ASSERT leaves the test at once, because the next line could not read actions[0] from an
        // empty list; the remaining cases are then skipped.
        ASSERT_EQ(decision.actions.size(), 1u);
        EXPECT_EQ(decision.actions[0], testCase.expected);
    }
}

// The largest 64-bit integer, 2^63 − 1, has no double of its own and rounds up to 2^63. A
// comparison with ≤ would therefore let 2^63 through, and converting that value is undefined, so
// the upper bound has to be strict.
TEST(AgentPhoneActionDecoder, IntegersUpToButExcludingTwoToTheSixtyThird) {
    // The bound of the wait is separate; the integer rule itself is what is probed here.
    const AgentJSONValue below(-9223372036854775808.0);
    // −2^63 is exact as a double and is the smallest 64-bit integer, so the lower bound is
    // inclusive.
    EXPECT_EQ(AgentPhoneActionDecoder::integer(&below, "ms", 0), INT64_MIN);
    const AgentJSONValue above(9223372036854775808.0);
    EXPECT_THROW(AgentPhoneActionDecoder::integer(&above, "ms", 0), AgentPhoneActionValidationError);
    const AgentJSONValue largest(9223372036854774784.0);  // the largest double below 2^63
    // Doubles just below 2^63 lie 1024 apart, so this is 2^63 − 1024 and it converts without loss.
    EXPECT_EQ(AgentPhoneActionDecoder::integer(&largest, "ms", 0), 9223372036854774784LL);
    // A null pointer means the value is absent, and it raises the same error type as a value that
    // is no integer.
    EXPECT_THROW(AgentPhoneActionDecoder::integer(nullptr, "ms", 0), AgentPhoneActionValidationError);
}

// The checkpoint is trimmed before it is counted: with its surrounding blanks it is over 256
// characters, yet it passes. One that is still too long is refused, whereas a long summary is cut
// without an error, here to one space and 511 of the 600 letters.
TEST(AgentPhoneActionDecoder, DecisionKeepsCheckpointTrimmedAndSummaryCut) {
    const auto decision = AgentPhoneActionDecoder::decode(
        call(R"({"actions":[],"done":true,"checkpoint":")" + std::string("   ") + repeated("c", 256) +
             R"( \n","summary":" )" + repeated("s", 600) + R"("})"),
        limits);
    EXPECT_TRUE(decision.done);
    EXPECT_TRUE(decision.actions.empty());
    EXPECT_EQ(decision.checkpoint, repeated("c", 256));
    EXPECT_EQ(decision.summary, " " + repeated("s", 511)) << "cut to 512 characters, not trimmed";

    const auto noSummary = AgentPhoneActionDecoder::decode(
        call(plan(R"({"op":"tap","x":0.5,"y":0.5},{"op":"open","name":"Notes"})")), limits);
    // A summary that was not sent stays absent and does not become an empty string.
    EXPECT_EQ(noSummary.summary, std::nullopt);
    EXPECT_EQ(noSummary.actions.size(), 2u) << "open_app as the last action passes";
}

struct LogCase {
    AgentPhoneAction action;
    const char* text;
};

struct CommaDecimals : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The escape is the byte with value 3, meaning groups of three digits, and not the character
    // 3.
    std::string do_grouping() const override { return "\3"; }
};

TEST(AgentPhoneAction, LogDescriptionIsLocaleFree) {
    // Decimal commas for streams always, and for printf when the machine has such a C locale;
    // either would write 0,500.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    // Takes the first of these names that the machine knows. If it knows none, the C locale stays
    // as it was and just the stream formatting is put to the test.
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "fr_FR"})
        if (std::setlocale(LC_NUMERIC, name)) break;
    // The new locale owns the facet and deletes it with its last copy, so there is no delete here.
    // Streams take the global locale when they are constructed, so those made from now on use it.
    const std::locale previousGlobal = std::locale::global(std::locale(std::locale::classic(), new CommaDecimals));
    // Typed text appears as a count of characters, not as content: héllo is 6 bytes but 5
    // characters. Swipe deltas are end minus start and carry a sign, so 0.2 − 0.8 reads -0.600 and
    // no movement reads +0.000. The duration of 9000000000 does not fit in 32 bits.
    const LogCase cases[] = {
        {AgentPhoneAction::tap(0.5, 0.25), "tap x=0.500 y=0.250"},
        {AgentPhoneAction::swipe(0.5, 0.8, 0.5, 0.2, 280),
         "swipe 0.500,0.800 \u2192 0.500,0.200 \u00B7 \u0394=(+0.000,-0.600) \u00B7 280ms"},
        {AgentPhoneAction::swipe(0.1, 0.2, 0.3, 0.4, 9000000000LL),
         "swipe 0.100,0.200 \u2192 0.300,0.400 \u00B7 \u0394=(+0.200,+0.200) \u00B7 9000000000ms"},
        {AgentPhoneAction::type("h\u00E9llo"), "type(5 characters)"},
        {AgentPhoneAction::openApp("Notes"), "openApp(Notes)"},
        {AgentPhoneAction::button("home"), "button(home)"},
        {AgentPhoneAction::wait(1000), "wait(1000ms)"},
    };
    // EXPECT and not ASSERT, because a failure must not return before both locales are restored;
    // they are process-wide and would carry over into later tests.
    for (const auto& testCase : cases) EXPECT_EQ(testCase.action.logDescription(), testCase.text);
    // Goes before setlocale, because installing a named C++ locale also sets the whole C locale
    // and would overwrite an LC_NUMERIC restored earlier.
    std::locale::global(previousGlobal);
    // previous is a copy of the name, since the string setlocale returns may be overwritten by the
    // next call.
    std::setlocale(LC_NUMERIC, previous.c_str());
}

TEST(PhoneAgentTool, SchemaFollowsTheLimits) {
    // The numbers differ from one another, so a schema field fed from the wrong limit would show:
    // 700 bounds waits and 900 swipes, 40 typed text and 20 app names. Button names are trimmed,
    // lowercased and dropped when empty, so these three become home and mute.
    const AgentRunLimits custom(5, 2, 9, 40, 20, 700, 900, 100, 1, 10, 64, {"  Home", "", "MUTE"});
    const AgentToolDefinition tool = PhoneAgentCoordinator::phoneTool(custom);
    EXPECT_EQ(tool.name, "perform_phone_actions");
    // Kept in a variable because actions and kinds are references into it.
    const nlohmann::json schema = tool.inputSchema.toJSON();
    EXPECT_EQ(schema["required"], nlohmann::json::parse(R"(["actions","done","checkpoint"])"));
    EXPECT_EQ(schema["additionalProperties"], false);
    const auto& actions = schema["properties"]["actions"];
    EXPECT_EQ(actions["maxItems"], 2);
    const auto& kinds = actions["items"]["oneOf"];
    // The variants are read by position, in the order tap, swipe, type, app, button, wait, so
    // reordering them in the schema breaks the checks below. ASSERT keeps those indexes within the
    // array.
    ASSERT_EQ(kinds.size(), 6u);
    EXPECT_EQ(kinds[0]["properties"]["op"]["const"], "tap");
    EXPECT_EQ(kinds[1]["properties"]["duration_ms"]["maximum"], 900);
    EXPECT_EQ(kinds[2]["properties"]["text"]["maxLength"], 40);
    EXPECT_EQ(kinds[3]["properties"]["name"]["maxLength"], 20);
    EXPECT_EQ(kinds[4]["properties"]["name"]["enum"], nlohmann::json::parse(R"(["home","mute"])"));
    EXPECT_EQ(kinds[5]["properties"]["ms"]["maximum"], 700);
    // Matches the decoder, which refuses unknown properties in an action.
    for (const auto& kind : kinds) EXPECT_EQ(kind["additionalProperties"], false);

    // With no buttons allowed, the button variant keeps its place at index 4 with an empty list of
    // names, which no value can satisfy.
    const AgentRunLimits noButtons(5, 2, 9, 40, 20, 700, 900, 100, 1, 10, 64, {});
    EXPECT_EQ(PhoneAgentCoordinator::phoneTool(noButtons).inputSchema.toJSON()["properties"]["actions"]["items"]["oneOf"][4]
                  ["properties"]["name"]["enum"],
              nlohmann::json::array());
}

}  // namespace
}  // namespace tessaray
