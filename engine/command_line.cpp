/*
 * Turns the program's arguments into engine options, or into the exit status and texts with which
 * the program should end. One pass reads the options left to right: help, a missing value or a bad
 * value returns at once, while unknown arguments are collected. The missing --udid and the
 * collected arguments are judged only after the pass, so an earlier failure hides them. Nothing is
 * printed here; the caller gets the texts in a CommandLineExit.
 */
#include "command_line.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "text_format.h"

namespace tessaray_engine {
namespace {

constexpr std::string_view usage =
    "usage: TessarayEngine [-h] --udid UDID [--transport {usb,wifi}] [--http-port HTTP_PORT] [-v]\n";

constexpr std::string_view help =
    "\n"
    "The phone engine: the tunnel to one phone, its loopback control HTTP API, input socket and video.\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --udid UDID           identifier of the phone to open (required)\n"
    "  --transport {usb,wifi}\n"
    "                        usbmux connection type of the tunnel: usb (USB) or wifi (Network); default usb\n"
    "  --http-port HTTP_PORT\n"
    "                        loopback port of the control HTTP API; default 8080\n"
    "  -v, --verbose         debug-level logging\n";

// The message is appended straight after usage, which therefore has to keep its final line feed.
CommandLineExit failure(std::string message) {
  return {2, {}, std::string(usage) + "TessarayEngine: error: " + message + "\n"};
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }


// A value that looks like a negative number is a value, not an option.
bool looksLikeOption(std::string_view argument) {
  // A lone "-" is too short to be an option, so it counts as a value too.
  if (argument.size() < 2 || argument.front() != '-') return false;
  return !(argument[1] >= '0' && argument[1] <= '9');
}

}  // namespace

std::variant<EngineOptions, CommandLineExit> parseCommandLine(std::span<const std::string> arguments) {
  EngineOptions options;
  bool haveUdid = false;
  std::vector<std::string> unknown;

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    // Help wins over unknown arguments seen before it and over a missing --udid, but not over a
    // bad value further left, which has already returned.
    if (argument == "-h" || argument == "--help") return CommandLineExit{0, std::string(usage) + std::string(help), {}};
    if (argument == "-v" || argument == "--verbose") {
      options.verbose = true;
      continue;
    }

    std::string_view name = argument;
    std::optional<std::string_view> inlineValue;
    if (argument.starts_with("--")) {
      // Split at the first "=", so later ones stay in the value: "--udid=a=b" gives "a=b". An
      // inline value may be empty or start with "-", as looksLikeOption is not asked about it.
      if (const std::size_t equals = argument.find('='); equals != std::string_view::npos) {
        name = argument.substr(0, equals);
        inlineValue = argument.substr(equals + 1);
      }
    }
    if (name != "--udid" && name != "--transport" && name != "--http-port") {
      unknown.emplace_back(argument);
      continue;
    }
    std::string_view value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < arguments.size() && !looksLikeOption(arguments[i + 1])) {
      // Advancing i consumes the value, so the loop does not read it again as an argument.
      value = arguments[++i];
    } else {
      return failure("argument " + std::string(name) + ": expected one argument");
    }

    if (name == "--udid") {
      options.udid = std::string(value);
      haveUdid = true;
    } else if (name == "--transport") {
      if (value == "usb") {
        options.transport = device_services::ConnectionType::usb;
      } else if (value == "wifi") {
        options.transport = device_services::ConnectionType::network;
      } else {
        return failure("argument --transport: invalid choice: " + quoted(value) + " (choose from 'usb', 'wifi')");
      }
    } else {
      std::string_view digits = trimmed(value);
      // from_chars takes no leading plus, so "+80" is cut to "80". "+-5" keeps its plus and fails
      // as not an integer instead of passing as -5.
      if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
      long long port = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      // Trailing characters, as in "80x", are caught by the end pointer. A number too large for
      // long long still consumes its digits and falls to the range check below.
      if (error == std::errc::invalid_argument || end != digits.data() + digits.size()) {
        return failure("argument --http-port: invalid int value: " + quoted(value));
      }
      if (error != std::errc() || port < 0 || port > 65535) {
        return failure("argument --http-port: not a port (0 to 65535): " + quoted(value));
      }
      options.httpPort = static_cast<std::uint16_t>(port);
    }
  }

  if (!haveUdid) return failure("the following arguments are required: --udid");
  if (!unknown.empty()) {
    std::string list;
    for (const std::string& argument : unknown) list += (list.empty() ? "" : " ") + argument;
    return failure("unrecognized arguments: " + list);
  }
  return options;
}

}  // namespace tessaray_engine
