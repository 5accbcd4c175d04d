/*
 * Feeds argument lists to the command line parser and checks which of two results comes back: the
 * engine's options, or an exit with a status and the text for each output stream. Parsing itself
 * neither prints nor ends the process, which is what lets the tests inspect both outcomes as
 * values. Help gives status 0 and text on standard output only; a mistake gives status 2 and text
 * on standard error only. Both begin with the same usage line.
 */
#include <gtest/gtest.h>

#include <vector>

#include "command_line.h"

namespace tessaray_engine {
namespace {

using device_services::ConnectionType;

constexpr std::string_view usage =
    "usage: TessarayEngine [-h] --udid UDID [--transport {usb,wifi}] [--http-port HTTP_PORT] [-v]\n";

// The list holds the arguments alone, without the program's name in front.
std::variant<EngineOptions, CommandLineExit> parse(std::vector<std::string> arguments) {
  return parseCommandLine(arguments);
}

// Only --udid is required; the transport defaults to USB and the port to 8080. A value may follow
// its option or be joined to it with "=", and both ends of the port range, 0 and 65535, are
// accepted.
TEST(CommandLine, OptionsAndTheirDefaults) {
  const struct {
    std::vector<std::string> arguments;
    std::string udid;
    ConnectionType transport;
    std::uint16_t port;
    bool verbose;
  } cases[] = {
      {{"--udid", "X1"}, "X1", ConnectionType::usb, 8080, false},
      {{"--udid", "X1", "--transport", "wifi"}, "X1", ConnectionType::network, 8080, false},
      {{"--transport", "usb", "--udid", "X1", "--http-port", "8091", "-v"}, "X1", ConnectionType::usb, 8091, true},
      {{"--udid=X2", "--http-port=0", "--verbose"}, "X2", ConnectionType::usb, 0, true},
      {{"--udid", "X1", "--http-port", "65535"}, "X1", ConnectionType::usb, 65535, false},
      {{"--udid", "X1", "--udid", "X3"}, "X3", ConnectionType::usb, 8080, false},  // the last one wins
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.arguments);
    // The streamed std::get runs only when the assertion fails. The variant then holds the exit,
    // so its error text can be shown.
    ASSERT_TRUE(std::holds_alternative<EngineOptions>(parsed)) << std::get<CommandLineExit>(parsed).standardError;
    const EngineOptions& options = std::get<EngineOptions>(parsed);
    EXPECT_EQ(options.udid, c.udid);
    EXPECT_EQ(options.transport, c.transport);
    EXPECT_EQ(options.httpPort, c.port);
    EXPECT_EQ(options.verbose, c.verbose);
  }
}

TEST(CommandLine, HelpPrintsTheUsageOnStandardOutputWithStatusZero) {
  for (const char* flag : {"-h", "--help"}) {
    const auto parsed = parse({"--udid", "X1", flag});
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed));
    const CommandLineExit& exit = std::get<CommandLineExit>(parsed);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(exit.standardOutput.starts_with(usage)) << exit.standardOutput;
    EXPECT_NE(exit.standardOutput.find("--http-port HTTP_PORT"), std::string::npos);
    EXPECT_EQ(exit.standardError, "");
  }
  // Help needs no --udid.
  EXPECT_EQ(std::get<CommandLineExit>(parse({"-h"})).status, 0);
}

// Port errors are of two kinds: text that is not an integer, such as "8.5" or an empty value, and
// an integer outside the range. The twenty-digit number belongs to the second kind, so overflow
// must not be reported as bad syntax. "-1" is taken as the port's value, whereas "--verbose" after
// --udid is not taken as a value. An unknown option is reported together with the argument left
// over after it.
TEST(CommandLine, MistakesPrintTheUsageAndAnErrorWithStatusTwo) {
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{}, "the following arguments are required: --udid"},
      {{"--transport", "usb"}, "the following arguments are required: --udid"},
      {{"--udid", "X1", "--transport", "bluetooth"},
       "argument --transport: invalid choice: 'bluetooth' (choose from 'usb', 'wifi')"},
      {{"--udid", "X1", "--transport", "USB"}, "argument --transport: invalid choice: 'USB' (choose from 'usb', 'wifi')"},
      {{"--udid", "X1", "--http-port", "80a"}, "argument --http-port: invalid int value: '80a'"},
      {{"--udid", "X1", "--http-port", "8.5"}, "argument --http-port: invalid int value: '8.5'"},
      {{"--udid", "X1", "--http-port", ""}, "argument --http-port: invalid int value: ''"},
      {{"--udid", "X1", "--http-port", "70000"}, "argument --http-port: not a port (0 to 65535): '70000'"},
      {{"--udid", "X1", "--http-port", "-1"}, "argument --http-port: not a port (0 to 65535): '-1'"},
      {{"--udid", "X1", "--http-port", "99999999999999999999"},
       "argument --http-port: not a port (0 to 65535): '99999999999999999999'"},
      {{"--udid"}, "argument --udid: expected one argument"},
      {{"--udid", "--verbose"}, "argument --udid: expected one argument"},
      {{"--udid", "X1", "--port", "1"}, "unrecognized arguments: --port 1"},
      {{"--udid", "X1", "extra"}, "unrecognized arguments: extra"},
      {{"--udid", "X1", "-x"}, "unrecognized arguments: -x"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.arguments);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed)) << c.error;
    const CommandLineExit& exit = std::get<CommandLineExit>(parsed);
    EXPECT_EQ(exit.status, 2) << c.error;
    EXPECT_EQ(exit.standardOutput, "");
    EXPECT_EQ(exit.standardError, std::string(usage) + "TessarayEngine: error: " + c.error + "\n");
  }
}

}  // namespace
}  // namespace tessaray_engine
