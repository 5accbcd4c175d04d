#pragma once

// The session file: where the engine's sockets and ring are, for the application to read. One
// JSON object on one line, without a final line break:
//   {"host": ..., "ports": {service: port, ...}, "hid_socket": ..., "video_socket": ...,
//    "video_shm": ..., "video_transport": "unix", "fb_path": ..., "fb_meta": ...}

#include <string>
#include <string_view>

#include "device_services.h"

namespace tessaray_engine {

struct SessionFilePaths {
  std::string hidSocket;
  std::string videoSocket;
  std::string videoShm;
  std::string framebuffer;
  std::string framebufferMeta;
};

// The file's text. "ports" lists the display, universal HID and indigo services in that order,
// leaving out those the phone does not offer. Throws std::runtime_error when the discovery
// handle has no address.
std::string sessionFileText(const device_services::ServiceDiscovery& discovery, const SessionFilePaths& paths);

// Replaces the file at path with text in one step: a temporary file in the same folder (created
// exclusively, mode 0600) is written, synced and renamed over path, so a reader never meets a
// partial file and a symbolic link at path is replaced, never followed. Throws std::system_error.
void writeSessionFile(const std::string& path, std::string_view text);

}  // namespace tessaray_engine
