#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CaptureDeviceList.h"
#include "DeviceList.h"
#include "KeyboardLayout.h"
#include "PlistFormat.h"

namespace phonesim {

// The simulator's command line.
struct SimulatorOptions {
  struct ParseResult;

  static constexpr std::string_view defaultUsbmuxdSocket = "/var/run/usbmuxd";
  static constexpr std::size_t maxSocketPath = 107;  // sun_path less its terminator

  int width = 390;
  int height = 844;
  int fps = 30;
  // The frame number and time in blocks in the screen's corner, read by tests and benchmarks; off,
  // a phone that nothing changes draws the same picture frame after frame, as a real one does.
  bool frameStamp = true;
  // "HH:MM" that the status bar's clock shows whatever the time, so that a phone left alone draws
  // one picture for good; empty: the local time.
  std::string clock;
  KeyboardLayout keyboard = KeyboardLayout::us;
  std::string keyboardFile;      // empty: the layout changes only through the control socket
  std::string clipboardDisplay;  // an X display name; empty: no shared clipboard
  std::string usbmuxdSocket{defaultUsbmuxdSocket};
  std::string controlSocket;  // empty: no control socket
  std::string captureSocket;  // empty: no capture device
  std::string captureDevices{CaptureDeviceList::defaultSpec};  // CaptureDeviceList's SPEC
  double maxSeconds = 0;      // 0: no limit
  std::string udid = "00008110-0000000000000001";
  std::string name = "Tessaray Simulator";
  std::string productType = "iPhone15,2";
  std::string productVersion = "17.4";
  DeviceList devices = *DeviceList::parse(DeviceList::defaultSpec);
  PlistFormat plistFormat = PlistFormat::automatic;
  std::string tunnelAddress = "fd00:7e55::1";

  // args without the program name; usbmuxdSocketAddress is USBMUXD_SOCKET_ADDRESS when set.
  static ParseResult parse(const std::vector<std::string>& args,
                           const std::optional<std::string>& usbmuxdSocketAddress);
  static std::string usage();
};

struct SimulatorOptions::ParseResult {
  std::optional<SimulatorOptions> options;  // set when the command line is good
  bool help = false;                        // -h or --help
  std::string error;                        // set when it is not
};

}  // namespace phonesim
