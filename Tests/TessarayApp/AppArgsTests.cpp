/*
 * Checks how command-line arguments become either a settings record or a request for help, and
 * that the usage text stays exactly as written. A table drives the parsing tests: each row goes
 * through the local parse helper, and its result is compared first by kind and then field by
 * field. Expected records start from the defaults, so a row states just what its arguments change.
 * Two further tests call the parser and the usage text directly.
 */
#include "TessarayApp/App/AppArgs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaray {
namespace {

AppArgs defaults() { return AppArgs{}; }

AppArgs::ParseResult parse(std::vector<std::string> arguments) {
    // The parser skips element 0, so a program name has to stand there; without it the first real
    // argument would go unseen.
    arguments.insert(arguments.begin(), "Tessaray");
    return AppArgs::parse(arguments);
}

// Starts from a default record, so a row need not be touched when the default of a field it
// doesn't mention changes. The lambdas passed in must capture nothing, or they would not convert
// to a function pointer.
AppArgs with(void (*change)(AppArgs&)) {
    AppArgs args;
    change(args);
    return args;
}

struct ParseCase {
    // Becomes part of the test's name, so it must be unique in the table and hold just letters and
    // digits.
    const char* name;
    std::vector<std::string> arguments;
    AppArgs::ParseResult expected;
};

class AppArgsParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(AppArgsParseTest, GivesTheRecordOrHelp) {
    const ParseCase& c = GetParam();
    const auto result = parse(c.arguments);
    // Stops here if one side is help and the other a record; std::get below would otherwise throw.
    // When both are help, there are no fields to compare.
    ASSERT_EQ(result.index(), c.expected.index());
    if (const auto* args = std::get_if<AppArgs>(&result)) {
        const auto& expected = std::get<AppArgs>(c.expected);
        // --udid takes the next argument whatever it is, so {"--udid", "--web"} gives the udid
        // "--web" and leaves web off. As the last argument it changes nothing.
        EXPECT_EQ(args->udid, expected.udid);
        // Sizes are finite decimal or hex floats, and the whole text must parse: "0x1p9" is 1 *
        // 2^9 = 512, while "720px", "400 " and "nan" are refused. A refused value keeps the
        // earlier one, so "500" followed by "wide" stays 500. It is still consumed, which is why
        // "--width -h" does not ask for help.
        EXPECT_EQ(args->width, expected.width);
        EXPECT_EQ(args->height, expected.height);
        // Ports are decimal 64-bit integers with an optional sign and no range check, so 99999 and
        // -5 are kept. 9223372036854775808 is one above the largest value and is refused.
        // --web-port and --http-port set the same field, and the later valid one wins.
        EXPECT_EQ(args->httpPort, expected.httpPort);
        EXPECT_EQ(args->web, expected.web);
        EXPECT_EQ(args->openWeb, expected.openWeb);
    }
}

const AppArgs::HelpRequested help;

// Unknown options are passed over, and help wins over options given before it. In the embedded NUL
// row the literal is split in two, because "\05" in one piece would be read as a single octal
// escape; the length 5 then covers '4', '0', '0', NUL and '5'.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, AppArgsParseTest,
    ::testing::Values(
        ParseCase{"NoArguments", {}, defaults()},
        ParseCase{"OpenWebTurnsOnWeb", {"--open-web"}, with([](AppArgs& a) { a.web = a.openWeb = true; })},
        ParseCase{"WebAlone", {"--web"}, with([](AppArgs& a) { a.web = true; })},
        ParseCase{"LaterPortWins", {"--web-port", "9000", "--http-port", "9100"}, with([](AppArgs& a) { a.httpPort = 9100; })},
        ParseCase{"BadWidthKeepsDefault", {"--width", "abc", "--height", "800"}, with([](AppArgs& a) { a.height = 800; })},
        ParseCase{"BadValueKeepsEarlierOne", {"--width", "500", "--width", "wide"}, with([](AppArgs& a) { a.width = 500; })},
        ParseCase{"UdidAsLastArgument", {"--udid"}, defaults()},
        ParseCase{"UdidTakesTheNextArgumentWhateverItIs", {"--udid", "-h"}, with([](AppArgs& a) { a.udid = "-h"; })},
        ParseCase{"UdidSwallowsAFlag", {"--udid", "--web"}, with([](AppArgs& a) { a.udid = "--web"; })},
        ParseCase{"WidthSwallowsHelp", {"--width", "-h"}, defaults()},
        ParseCase{"UnknownThenHelp", {"--bogus", "-h"}, help},
        ParseCase{"LongHelp", {"--help"}, help},
        ParseCase{"HelpEndsParsingAndEarlierOptionsDoNotMatter", {"--web", "--help", "--bogus"}, help},
        ParseCase{"PublicIsIgnored", {"--public"}, defaults()},
        ParseCase{"MatchingIsCaseSensitive", {"--WEB", "--Udid", "x"}, defaults()},
        ParseCase{"PortOutOfRangeIsKept", {"--web-port", "99999"}, with([](AppArgs& a) { a.httpPort = 99999; })},
        ParseCase{"NegativePortIsKept", {"--web-port", "-5"}, with([](AppArgs& a) { a.httpPort = -5; })},
        ParseCase{"PlusSign", {"--web-port", "+8091"}, with([](AppArgs& a) { a.httpPort = 8091; })},
        ParseCase{"PortWithTrailingSpaceFails", {"--web-port", "8090 "}, defaults()},
        ParseCase{"PortWithLeadingSpaceFails", {"--web-port", " 8091"}, defaults()},
        ParseCase{"PortSignsOnlyFail", {"--web-port", "+", "--http-port", "-"}, defaults()},
        ParseCase{"PortPlusMinusFails", {"--web-port", "+-5"}, defaults()},
        ParseCase{"PortHexFails", {"--web-port", "0x1F90"}, defaults()},
        ParseCase{"PortAtInt64Limits", {"--web-port", "-9223372036854775808"},
                  with([](AppArgs& a) { a.httpPort = INT64_MIN; })},
        ParseCase{"PortBeyondInt64Fails", {"--web-port", "9223372036854775808"}, defaults()},
        ParseCase{"FractionalWidth", {"--width", "720.5"}, with([](AppArgs& a) { a.width = 720.5; })},
        ParseCase{"ExponentWidth", {"--width", "1e3"}, with([](AppArgs& a) { a.width = 1000; })},
        ParseCase{"HexFloatHeight", {"--height", "0x1p9"}, with([](AppArgs& a) { a.height = 512; })},
        ParseCase{"SignedWidth", {"--width", "+400", "--height", "-3"},
                  with([](AppArgs& a) { a.width = 400, a.height = -3; })},
        ParseCase{"UnitSuffixFails", {"--height", "720px"}, defaults()},
        ParseCase{"EmptyWidthFails", {"--width", ""}, defaults()},
        ParseCase{"LeadingSpaceFails", {"--width", " 400", "--height", "\t500"}, defaults()},
        ParseCase{"TrailingSpaceFails", {"--width", "400 "}, defaults()},
        ParseCase{"CommaDecimalFails", {"--width", "400,5"}, defaults()},
        ParseCase{"EmbeddedNulFails", {"--width", std::string("400\0" "5", 5)}, defaults()},
        ParseCase{"NonFiniteSizesFail", {"--width", "nan", "--height", "inf"}, defaults()},
        ParseCase{"InfinityAndOverflowFail", {"--width", "-infinity", "--height", "1e999"}, defaults()},
        ParseCase{"ValueOptionAtTheEndChangesNothing", {"--web", "--height"}, with([](AppArgs& a) { a.web = true; })},
        ParseCase{"EverythingTogether",
                  {"--udid", "00008110-000A", "--width", "390", "--height", "844", "--http-port", "9300", "--web"},
                  with([](AppArgs& a) {
                      a.udid = "00008110-000A";
                      // openWeb stays false, as --web does not open a browser, whereas --open-web
                      // sets both flags.
                      a.width = 390, a.height = 844, a.httpPort = 9300, a.web = true;
                  })}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppArgsTest, NeverLooksAtTheProgramName) {
    // These calls bypass the helper above, so "--help" sits in the program name's place and is
    // skipped. The empty list has no element 0 at all and must still give the defaults.
    EXPECT_EQ(AppArgs::parse({"--help"}), AppArgs::ParseResult(defaults()));
    EXPECT_EQ(AppArgs::parse({}), AppArgs::ParseResult(defaults()));
}

TEST(AppArgsTest, UsageTextIsTheListedOne) {
    // The match is exact, including the missing newline at the end, so a change to the usage text
    // has to be repeated here. The numbers 340, 720 and 8090 are plain text in this string; no
    // test here compares them with the defaults of the record.
    const std::string expected =
        "Tessaray \u2014 a live phone mirror\n"
        "\n"
        "  Tessaray [--udid UDID] [--width 340] [--height 720] [--web] [--open-web] [--web-port 8090]\n"
        "\n"
        "Video comes from the phone's screen-capture device when the desktop\n"
        "offers one (TESSARAY_CAPTURE_SOCKET), else from the engine's video\n"
        "ring. Control goes through TessarayEngine's tunnel to the phone.\n"
        "\n"
        "Dez Evorir Ezizez Parameters:\n"
        "  --web          Serve Dez Evorir Ezizez at http://127.0.0.1:<port>/web\n"
        "  --open-web     Serve Dez Evorir Ezizez and open it in the default browser\n"
        "  --web-port N   Specify custom port for HTTP API and Dez Evorir Ezizez (default: 8090)\n"
        "\n"
        "Without --udid, a device picker lists USB iPhones at launch.\n"
        "Requires bin/TessarayEngine (./tools/build_engine.sh).";
    EXPECT_EQ(AppArgs::usageText(), expected);
}

}  // namespace
}  // namespace tessaray
