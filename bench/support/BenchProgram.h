#pragma once

// The real application as the process benches start it, against the simulator.

#include "Support/Environment.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include <map>
#include <string>
#include <vector>

namespace tessaray::bench {

// The application's environment for a run on an X display: the simulator's usbmux and capture
// sockets, `engine` to start, its session file, sockets and ring in `folder`, and the API on
// `apiPort` (the engine's port is the one above it); `more` adds to it or overrides it.
inline std::vector<std::string> applicationEnvironment(const testing::TempDir& folder,
                                                       const testing::SimulatorProcess& simulator,
                                                       const std::string& captureSocket, const std::string& engine,
                                                       int apiPort, std::map<std::string, std::string> more = {}) {
    std::map<std::string, std::string> overrides{{"QT_QPA_PLATFORM", "xcb"},
                                                 {"USBMUXD_SOCKET_ADDRESS", simulator.usbmuxSocketAddress()},
                                                 {"TESSARAY_ENGINE", engine},
                                                 {"TESSARAY_CAPTURE_SOCKET", captureSocket},
                                                 {"TESSARAY_RSD_PATH", folder.file("rsd.json")},
                                                 {"TESSARAY_HID_SOCK", folder.file("hid.sock")},
                                                 {"TESSARAY_VIDEO_SOCK", folder.file("video.sock")},
                                                 {"TESSARAY_VIDEO_SHM", folder.file("video.shm")},
                                                 {"TESSARAY_API_PORT", std::to_string(apiPort)}};
    for (auto& [name, value] : more) overrides[name] = std::move(value);
    return Environment::childEnvironment(overrides);
}

}  // namespace tessaray::bench
