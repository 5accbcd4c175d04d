/*
 * Builds the JSON text that tells the application how to reach the engine, and replaces the
 * session file with it. The two functions are independent: sessionFileText only makes a string
 * from the discovery result and the paths, and writeSessionFile puts whatever text it is given on
 * disk. A write goes through a temporary in the target's folder, which the Temporary guard removes
 * if a step throws before the rename.
 */
#include "session_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "json_text.h"
#include "runtime_folder.h"

namespace tessaray_engine {
namespace {

// Reads errno as the failed call left it. The value is held in the exception before unwinding
// starts, so the close and unlink in ~Temporary cannot change what is reported.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Closes the descriptor, and removes the temporary unless it was renamed into place.
struct Temporary {
  int fd = -1;
  std::string path;
  bool renamed = false;
  ~Temporary() {
    if (fd >= 0) ::close(fd);
    if (!renamed && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::string sessionFileText(const device_services::ServiceDiscovery& discovery, const SessionFilePaths& paths) {
  if (!discovery.peerAddress) throw std::runtime_error("the tunnel reported no peer address");
  // ordered_json keeps keys in the order they are added; plain json would sort them.
  nlohmann::ordered_json ports = nlohmann::ordered_json::object();
  for (const std::string_view name : {device_services::displayServiceName, device_services::universalHidServiceName,
                                      device_services::indigoServiceName}) {
    if (const std::optional<std::uint16_t> port = discovery.port(name)) ports[std::string(name)] = *port;
  }
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["host"] = discovery.peerAddress->host;
  object["ports"] = std::move(ports);
  object["hid_socket"] = paths.hidSocket;
  object["video_socket"] = paths.videoSocket;
  object["video_shm"] = paths.videoShm;
  object["video_transport"] = "unix";
  object["fb_path"] = paths.framebuffer;
  object["fb_meta"] = paths.framebufferMeta;
  return jsonText(object);
}

void writeSessionFile(const std::string& path, std::string_view text) {
  Temporary temporary;
  temporary.path = path + ".XXXXXX";
  // mkostemp creates the file exclusively with mode 0600.
  temporary.fd = ::mkostemp(temporary.path.data(), O_CLOEXEC);
  if (temporary.fd < 0) {
    // Nothing was created, so the guard must have no name to unlink.
    temporary.path.clear();
    fail("create a temporary beside " + path);
  }
  while (!text.empty()) {
    const ssize_t written = ::write(temporary.fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) fail("write " + temporary.path);
    // write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  // The data must reach the disk before the name does, or a crash could leave path naming an
  // incomplete file.
  if (::fsync(temporary.fd) != 0) fail("sync " + temporary.path);
  if (::rename(temporary.path.c_str(), path.c_str()) != 0) fail("rename over " + path);
  temporary.renamed = true;
  // Syncs the folder entry, so that the rename itself outlasts a crash. The new file is already in
  // place, so a failure here is ignored.
  const int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

}  // namespace tessaray_engine
