/*
 * Turns command-line arguments into a checked set of options, or into an error text or a help
 * request. A table maps each option name to a setter that validates the value and writes it into
 * one local options object, and a single loop feeds that table. After the loop, the environment's
 * socket address fills in for a missing option and the socket paths are compared with each other.
 * Parsing ends at the first problem, and the options are handed over only when every check has
 * passed.
 */
#include "SimulatorOptions.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace phonesim {
namespace {

// In bytes, so a name in UTF-8 may hold fewer characters. The setter's error message spells out
// the same 256, and both must change together.
constexpr std::size_t maxTextOption = 256;

// The whole text must be the number: from_chars stops at the first character it cannot use, so
// "30x" leaves end short of the text's end and is refused. Leading spaces and a "+" are refused
// too, and a number too large for int comes back as an error instead of wrapping.
std::optional<int> parseInt(const std::string& text, int minimum, int maximum) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < minimum || value > maximum) return std::nullopt;
  return value;
}

std::optional<double> parseSeconds(const std::string& text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan", hence the isfinite test. Exponents are accepted: "1e3"
  // gives 1000, and 1e7 itself is still in range.
  if (!std::isfinite(value) || value < 0 || value > 1e7) return std::nullopt;
  return value;
}

bool goodText(const std::string& text) {
  if (text.empty() || text.size() > maxTextOption) return false;
  // Read as unsigned char because bytes from 0x80 up would be negative where char is signed, and
  // the test below would then refuse all UTF-8 text beyond ASCII.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// A NUL inside the path is refused because the system would end the path there and use a shorter
// one than was asked for.
bool goodSocketPath(const std::string& path) {
  return !path.empty() && path.size() <= SimulatorOptions::maxSocketPath &&
         path.find('\0') == std::string::npos;
}

}  // namespace

// A later occurrence of an option overwrites an earlier one, since each setter simply assigns its
// field. On help or an error the result carries no options, so callers must look at those before
// using them.
SimulatorOptions::ParseResult SimulatorOptions::parse(
    const std::vector<std::string>& args, const std::optional<std::string>& usbmuxdSocketAddress) {
  ParseResult result;
  SimulatorOptions options;
  // Comparing the path with its default could not tell "not given" from "given as the default".
  // With this flag, an explicit --usbmuxd-socket /var/run/usbmuxd still wins over the environment.
  bool socketGiven = false;

  using Setter = std::function<std::string(const std::string&)>;  // returns an error or ""
  // The returned setter keeps a reference to the field inside the local options object but its own
  // copy of the option's name, because the parameter is gone once this call returns. Both bounds
  // are inclusive.
  auto intSetter = [](int& field, int minimum, int maximum, std::string what) -> Setter {
    return [&field, minimum, maximum, what](const std::string& value) -> std::string {
      auto parsed = parseInt(value, minimum, maximum);
      if (!parsed) {
        return what + " must be a whole number from " + std::to_string(minimum) + " to " +
               std::to_string(maximum);
      }
      field = *parsed;
      return {};
    };
  };
  auto textSetter = [](std::string& field, std::string what) -> Setter {
    return [&field, what](const std::string& value) -> std::string {
      if (!goodText(value)) return what + " must be 1 to 256 printable characters";
      field = value;
      return {};
    };
  };

  // An option that is not a key here is unknown, so a new one needs an entry in this table as well
  // as a line in usage(). The setters refer to locals of this function and must not be kept after
  // it returns.
  const std::map<std::string, Setter> setters{
      {"--width", intSetter(options.width, 64, 4096, "--width")},
      {"--height", intSetter(options.height, 64, 4096, "--height")},
      {"--fps", intSetter(options.fps, 1, 240, "--fps")},
      {"--keyboard",
       [&](const std::string& value) -> std::string {
         auto layout = parseKeyboardLayout(value);
         if (!layout) return "--keyboard must be us, fr or de";
         options.keyboard = *layout;
         return {};
       }},
      {"--usbmuxd-socket",
       [&](const std::string& value) -> std::string {
         if (!goodSocketPath(value)) return "--usbmuxd-socket must be a path of 1 to 107 bytes";
         options.usbmuxdSocket = value;
         socketGiven = true;
         return {};
       }},
      {"--control-socket",
       [&](const std::string& value) -> std::string {
         if (!goodSocketPath(value)) return "--control-socket must be a path of 1 to 107 bytes";
         options.controlSocket = value;
         return {};
       }},
      {"--capture-socket",
       [&](const std::string& value) -> std::string {
         if (!goodSocketPath(value)) return "--capture-socket must be a path of 1 to 107 bytes";
         options.captureSocket = value;
         return {};
       }},
      {"--keyboard-file",
       [&](const std::string& value) -> std::string {
         // Only the form of the path is checked. The file itself is not opened here, so one that
         // does not exist yet passes.
         if (value.empty() || value.front() != '/' || value.size() > 4096 ||
             value.find('\0') != std::string::npos)
           return "--keyboard-file must be an absolute path";
         options.keyboardFile = value;
         return {};
       }},
      {"--clipboard-display", textSetter(options.clipboardDisplay, "--clipboard-display")},
      {"--capture-devices",
       [&](const std::string& value) -> std::string {
         // The list is parsed only to test it, and the text itself is what gets stored.
         if (!CaptureDeviceList::parse(value, options.udid, options.name))
           return "--capture-devices: bad list '" + value + "'";
         options.captureDevices = value;
         return {};
       }},
      {"--max-seconds",
       [&](const std::string& value) -> std::string {
         auto seconds = parseSeconds(value);
         if (!seconds) return "--max-seconds must be a number of seconds, 0 or more";
         options.maxSeconds = *seconds;
         return {};
       }},
      {"--udid", textSetter(options.udid, "--udid")},
      {"--name", textSetter(options.name, "--name")},
      {"--product-type", textSetter(options.productType, "--product-type")},
      {"--product-version", textSetter(options.productVersion, "--product-version")},
      {"--tunnel-address", textSetter(options.tunnelAddress, "--tunnel-address")},
      {"--devices",
       [&](const std::string& value) -> std::string {
         // Unlike the capture devices, this list is stored in its parsed form.
         auto list = DeviceList::parse(value);
         if (!list) return "--devices: bad list '" + value + "'";
         options.devices = *list;
         return {};
       }},
      {"--frame-stamp",
       [&](const std::string& value) -> std::string {
         if (value != "on" && value != "off") return "--frame-stamp must be on or off";
         options.frameStamp = value == "on";
         return {};
       }},
      {"--clock",
       [&](const std::string& value) -> std::string {
         // Tests a pair of digits whose first one has its own upper limit: '2' for the hours and
         // '5' for the minutes.
         const auto digits = [&](std::size_t at, char highest) {
           return value[at] >= '0' && value[at] <= highest && value[at + 1] >= '0' && value[at + 1] <= '9';
         };
         // The length comes first, so that the indexing after it stays inside the text. The last
         // condition is for hours from 20 up: "23:59" passes, while "24:00" has good digits but
         // fails because '4' is above '3'.
         const bool good = value.size() == 5 && value[2] == ':' && digits(0, '2') && digits(3, '5') &&
                           (value[0] != '2' || value[1] <= '3');
         if (!good) return "--clock must be HH:MM, 00:00 to 23:59";
         options.clock = value;
         return {};
       }},
      {"--plist-format",
       [&](const std::string& value) -> std::string {
         auto format = plistFormatFromRaw(value);
         if (!format) return "--plist-format must be auto, xml or binary";
         options.plistFormat = *format;
         return {};
       }},
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string option = args[i];
    // Tested only where an option is expected, so "--name -h" sets the name to "-h". An error in
    // an earlier argument is reported before a later --help is reached.
    if (option == "-h" || option == "--help") {
      result.help = true;
      return result;
    }
    std::optional<std::string> value;
    // Splits at the first '=' only: "--name=a=b" gives the name "a=b". The value must be copied
    // out before resize cuts it off.
    if (auto equals = option.find('='); option.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = option.substr(equals + 1);
      option.resize(equals);
    }
    auto setter = setters.find(option);
    if (setter == setters.end()) {
      result.error = "unknown option " + option;
      return result;
    }
    // An absent value differs from an empty one: "--devices=" passes "" to the setter, while a
    // bare "--devices" takes the next argument.
    if (!value) {
      if (i + 1 == args.size()) {
        result.error = option + " needs a value";
        return result;
      }
      // Advancing i here keeps the loop from reading the value as an option. It is taken whatever
      // it looks like, even when it starts with "--".
      value = args[++i];
    }
    if (std::string error = setter->second(*value); !error.empty()) {
      result.error = error;
      return result;
    }
  }

  // A set but empty variable counts as unset. When the option was given, the variable is not even
  // checked, so a malformed one does no harm.
  if (!socketGiven && usbmuxdSocketAddress && !usbmuxdSocketAddress->empty()) {
    const std::string& address = *usbmuxdSocketAddress;
    // The 5 is the length of "UNIX:". The path after it must meet the same rule as one given as an
    // option.
    if (address.rfind("UNIX:", 0) != 0 || !goodSocketPath(address.substr(5))) {
      result.error = "USBMUXD_SOCKET_ADDRESS must be UNIX:/path (or give --usbmuxd-socket)";
      return result;
    }
    options.usbmuxdSocket = address.substr(5);
  }
  // No test for an empty control path is needed, since the usbmuxd path is never empty: it starts
  // with a default and both ways of replacing it refuse "".
  if (options.controlSocket == options.usbmuxdSocket) {
    result.error = "the control socket and the usbmuxd socket must differ";
    return result;
  }
  // The empty test matters here: with neither a capture nor a control socket, both paths are ""
  // and would compare as equal.
  if (!options.captureSocket.empty() && (options.captureSocket == options.usbmuxdSocket ||
                                         options.captureSocket == options.controlSocket)) {
    result.error = "the capture socket must differ from the other sockets";
    return result;
  }
  // Moved out only now that no setter will run again, as they all write into this object.
  result.options = std::move(options);
  return result;
}

// The defaults and ranges in this text are typed by hand, apart from the field initialisers and
// the setters' bounds. A change to either must be repeated here.
std::string SimulatorOptions::usage() {
  return R"(usage: PhoneSimulator [options]

A simulated phone behind a usbmuxd socket, with a control socket for tests.
See simulator/PROTOCOL.md for the protocols.

  --width N                frame width in pixels (64..4096, default 390)
  --height N               frame height in pixels (64..4096, default 844)
  --fps N                  frame rate (1..240, default 30)
  --keyboard us|fr|de      the phone's keyboard layout (default us)
  --keyboard-file PATH     follow the layout named in this file (us, fr, de; physical is read
                           as us), read at start and whenever it changes
  --clipboard-display DISPLAY
                           the X display whose clipboard command-V pastes (the computer's
                           clipboard the phone shares); none by default: nothing is pasted
  --frame-stamp on|off     the frame number and time as blocks in the bottom-left corner
                           (default on; off: a still phone draws identical frames)
  --clock HH:MM            the time the status bar shows, held (default: the local time)
  --usbmuxd-socket PATH    the usbmuxd socket; default: USBMUXD_SOCKET_ADDRESS when it is
                           UNIX:/path, else /var/run/usbmuxd
  --control-socket PATH    the control socket (JSON lines); none by default
  --capture-socket PATH    the capture socket (the screen as a capture device); none by default
  --capture-devices SPEC   the capture devices: muxed (the phone's screen) or video (a camera),
                           separated by commas, in discovery order; default muxed; empty: none
  --max-seconds S          end after S seconds (0, the default: no limit)
  --udid TEXT              the phone's identifier (default 00008110-0000000000000001)
  --name TEXT              the phone's name (default "Tessaray Simulator")
  --product-type TEXT      default iPhone15,2
  --product-version TEXT   default 17.4
  --devices SPEC           the usbmuxd device list: entries usb or network, each with optional
                           :int (ConnectionType as an integer) and :noserial (no SerialNumber),
                           separated by commas; default usb,network; empty: no device
  --plist-format FORMAT    usbmuxd replies: auto (the request's form, default), xml or binary
  --tunnel-address TEXT    the phone's tunnel address reported by discovery (default fd00:7e55::1)
  -h, --help               this text

Ends on SIGINT, SIGTERM, the control socket's quit, or after --max-seconds, removing its sockets.
)";
}

}  // namespace phonesim
