#pragma once

#include <plist/plist.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <atomic>
#include <variant>
#include <vector>

#include "Json.h"
#include "Simulator.h"

namespace simtest {

using phonesim::Json;
using namespace std::chrono_literals;

// A private folder for one test's sockets and files, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path(std::string_view name) const { return root_ + "/" + std::string(name); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// A blocking Unix stream client with bounded waits, for speaking the protocols byte by byte.
class RawSocket {
 public:
  static RawSocket connect(const std::string& path);  // throws on failure
  RawSocket() = default;
  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;
  ~RawSocket();

  void writeAll(std::string_view bytes);
  // One send without SIGPIPE: 0 on success, else the errno.
  int trySend(std::string_view bytes);
  // Exactly n bytes; nullopt when the peer closes first; throws after the timeout.
  std::optional<std::string> readExact(std::size_t n, std::chrono::milliseconds timeout = 5000ms);
  bool readable(std::chrono::milliseconds timeout);
  // True when the peer has closed: a read gives end of file (or a reset) within the timeout.
  bool peerClosed(std::chrono::milliseconds timeout = 5000ms);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Owns a parsed libplist tree.
struct PlistTree {
  plist_t root = nullptr;
  PlistTree() = default;
  explicit PlistTree(plist_t node) : root(node) {}
  PlistTree(PlistTree&& other) noexcept : root(other.root) { other.root = nullptr; }
  PlistTree& operator=(PlistTree&& other) noexcept;
  ~PlistTree() { if (root) plist_free(root); }
};

plist_t dictItem(plist_t dict, const char* key);
std::optional<std::string> stringItem(plist_t dict, const char* key);
std::optional<std::uint64_t> integerItem(plist_t dict, const char* key);

// usbmuxd messages.
enum class BodyForm { xml, binary };
std::string plistBody(const std::vector<std::pair<std::string, std::variant<std::string, std::uint64_t>>>& pairs,
                      BodyForm form);
std::string usbmuxMessage(std::string_view body, std::uint32_t tag, std::uint32_t version = 1,
                          std::uint32_t type = 8);
struct UsbmuxReply {
  std::uint32_t length = 0, version = 0, type = 0, tag = 0;
  std::string body;
  PlistTree plist;
};
std::optional<UsbmuxReply> readUsbmux(RawSocket& socket);
// Connect through usbmuxd and return the Result number.
std::uint64_t usbmuxConnect(RawSocket& socket, std::uint64_t deviceId, std::uint64_t port);

// Service frames.
std::string frame(const Json& message);
std::string rawFrame(std::string_view body);
std::optional<Json> readFrame(RawSocket& socket, std::chrono::milliseconds timeout = 5000ms);

// One service connection after Connect and hello; keeps pushed events apart from replies.
class ServiceClient {
 public:
  static ServiceClient open(const std::string& usbmuxPath, phonesim::DeviceService service);
  Json request(const std::string& op, Json arguments = Json::object());
  // Sends without waiting; the reply is taken later with reply(id).
  std::uint64_t send(const std::string& op, Json arguments = Json::object());
  std::optional<Json> reply(std::uint64_t id, std::chrono::milliseconds timeout = 5000ms);
  std::optional<Json> nextEvent(std::chrono::milliseconds timeout = 5000ms);
  RawSocket& socket() { return socket_; }

 private:
  RawSocket socket_;
  std::uint64_t nextId_ = 1;
  std::deque<Json> events_;
};

// JSON lines on the control socket.
class ControlClient {
 public:
  explicit ControlClient(const std::string& path) : socket_(RawSocket::connect(path)) {}
  Json call(const Json& request);
  Json readReply();
  Json state() { return call({{"op", "state"}})["state"]; }
  void fault(Json request);
  RawSocket& socket() { return socket_; }

 private:
  RawSocket socket_;
  std::string buffer_;
};

// Polls until the predicate holds on the control state; returns the last state.
Json waitForState(ControlClient& control, const std::function<bool(const Json&)>& predicate,
                  std::chrono::milliseconds timeout = 5000ms);

// A clock that moves on a second at every reading, so that a launch has landed by the next
// request: with it, every launch of another app than the last is one change of the front app.
std::function<std::uint64_t()> leapingClock();

// Launches Safari and Notes by turns, pipelined in batches of batchSize; afterBatch runs after
// each batch's replies have been read and says whether to go on.
void alternateLaunches(ServiceClient& apps, int batches, int batchSize,
                       const std::function<bool()>& afterBatch = [] { return true; });

// A Simulator in this process on its own io thread, with sockets in a private folder.
class SimulatorFixture {
 public:
  explicit SimulatorFixture(std::vector<std::string> extraArguments = {});
  // With the simulator's clock replaced (monotonic nanoseconds), e.g. to let launches land at once.
  SimulatorFixture(std::vector<std::string> extraArguments, std::function<std::uint64_t()> clock);
  ~SimulatorFixture();
  const std::string& usbmuxPath() const { return usbmuxPath_; }
  const std::string& controlPath() const { return controlPath_; }
  ControlClient& control();
  ServiceClient open(phonesim::DeviceService service) { return ServiceClient::open(usbmuxPath_, service); }
  const TempDir& dir() const { return dir_; }
  // Waits until run() has returned (after quit).
  bool waitStopped(std::chrono::milliseconds timeout = 5000ms);

 private:
  TempDir dir_;
  std::string usbmuxPath_;
  std::string controlPath_;
  std::unique_ptr<phonesim::Simulator> simulator_;
  std::thread thread_;
  std::unique_ptr<ControlClient> control_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

// Presses command-V on a keyboard service whose command key is already down, and asks the control
// socket for the state while the paste's reply is awaited: how many answers came meanwhile (a
// phone whose I/O waits for the clipboard gives none).
int controlAnswersDuringAPaste(ServiceClient& hid, std::int64_t keyboard, ControlClient& control);

// An X display that accepts and never answers: an abstract socket name of a free display number,
// listening, whose connections the kernel completes from its backlog and nobody ever reads.
class SilentDisplay {
 public:
  SilentDisplay();
  ~SilentDisplay();
  SilentDisplay(const SilentDisplay&) = delete;
  SilentDisplay& operator=(const SilentDisplay&) = delete;
  std::string display() const { return ":" + std::to_string(number_); }

 private:
  int socket_ = -1;
  int number_ = 0;
};

}  // namespace simtest
