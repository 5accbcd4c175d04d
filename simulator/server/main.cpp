// PhoneSimulator: a phone and its usbmuxd daemon for machines that have neither.
#include <unistd.h>

#include <QGuiApplication>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "Diagnostic.h"
#include "RuntimeFolder.h"
#include "Simulator.h"
#include "SimulatorOptions.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> socketAddress;
  if (const char* value = std::getenv("USBMUXD_SOCKET_ADDRESS")) socketAddress = value;
  auto parsed = phonesim::SimulatorOptions::parse(args, socketAddress);
  if (parsed.help) {
    std::cout << phonesim::SimulatorOptions::usage();
    return 0;
  }
  if (!parsed.options) {
    phonesim::writeDiagnostic(parsed.error);
    std::cerr << phonesim::SimulatorOptions::usage();
    return 2;
  }

  // Writes to a client that went away must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Drawing needs fonts and a platform, never a display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const phonesim::RuntimeFolder runtimeFolder;  // outlives the application
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QGuiApplication application(qtArgc, qtArgv);

  try {
    phonesim::Simulator simulator(std::move(*parsed.options));
    simulator.start();
    simulator.stopOnSignals();
    simulator.run();
  } catch (const std::exception& error) {
    phonesim::writeDiagnostic(error.what());
    return 1;
  }
  phonesim::writeDiagnostic("ended");
  return 0;
}
