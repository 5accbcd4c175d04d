#pragma once

// The engine's command line:
//   TessarayEngine [-h] --udid UDID [--transport {usb,wifi}] [--http-port HTTP_PORT] [-v]
// Options take their value as the next argument or after "=". Help ends with status 0 (text on
// standard output); a missing --udid, an unknown argument, a transport other than the two words
// or a port that is not an integer from 0 to 65535 ends with status 2 (usage and error on
// standard error).

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "device_services.h"

namespace tessaray_engine {

struct EngineOptions {
  std::string udid;
  device_services::ConnectionType transport = device_services::ConnectionType::usb;
  std::uint16_t httpPort = 8080;
  bool verbose = false;
};

struct CommandLineExit {
  int status = 0;
  std::string standardOutput;
  std::string standardError;
};

// arguments: without the program name.
std::variant<EngineOptions, CommandLineExit> parseCommandLine(std::span<const std::string> arguments);

}  // namespace tessaray_engine
