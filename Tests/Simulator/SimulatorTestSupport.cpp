/*
 * Speaks the simulator's protocols from the client side, and runs a simulator inside the test
 * process. RawSocket carries plain bytes with timed reads; on it stand the usbmuxd messages with
 * their plist bodies, the service frames with JSON bodies, and the JSON lines of the control
 * socket. ServiceClient climbs these layers on one socket, while ControlClient needs only the
 * last. Malformed lengths and failed handshakes throw, which fails the test, whereas a peer that
 * closes in the middle of a message read gives an empty optional.
 */
#include "SimulatorTestSupport.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "ServiceFrame.h"

namespace simtest {

TempDir::TempDir() {
  // Short paths: socket addresses hold at most 107 bytes.
  std::string pattern = "/tmp/simtest-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

RawSocket RawSocket::connect(const std::string& path) {
  RawSocket socket;
  socket.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket.fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(socket.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect " + path + ": " + std::strerror(errno));
  }
  return socket;
}

RawSocket::RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

RawSocket::~RawSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// send may take only part of the bytes, so the loop goes on until none is left. MSG_NOSIGNAL turns
// a closed peer into an exception here instead of a SIGPIPE that would end the tests. There is no
// time limit: with a peer that does not read, this waits.
void RawSocket::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

int RawSocket::trySend(std::string_view bytes) {
  ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return n < 0 ? errno : 0;
}

bool RawSocket::readable(std::chrono::milliseconds timeout) {
  pollfd entry{fd_, POLLIN, 0};
  int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  // poll also reports a peer that hung up, so true means that a recv will not wait, not that there
  // are bytes. A failed or interrupted poll reads as a timeout.
  return ready > 0;
}

// One deadline covers the whole read, however many pieces it comes in. With n of 0 it returns an
// empty string without touching the socket, which suits a message with an empty body.
std::optional<std::string> RawSocket::readExact(std::size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(left)) throw std::runtime_error("read timed out");
    char buffer[65536];
    // Never asks for more than is missing, because bytes beyond n belong to the next message and
    // must stay in the socket.
    ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// Bytes still on their way are read and thrown away until the end shows, so no message can be read
// from the socket afterwards.
bool RawSocket::peerClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(left)) return false;
    char buffer[4096];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got < 0 && errno != EINTR) return true;
  }
}

PlistTree& PlistTree::operator=(PlistTree&& other) noexcept {
  if (this != &other) {
    if (root) plist_free(root);
    root = other.root;
    other.root = nullptr;
  }
  return *this;
}

// Accepts a null or a node of another type, so a body that did not parse simply has no items. The
// node returned still belongs to the dictionary: callers must not free it or use it after the tree
// is gone.
plist_t dictItem(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(dict, key);
}

std::optional<std::string> stringItem(plist_t dict, const char* key) {
  plist_t item = dictItem(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(item, &value);
  std::string out(value ? value : "");
  free(value);
  return out;
}

std::optional<std::uint64_t> integerItem(plist_t dict, const char* key) {
  plist_t item = dictItem(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(item, &value);
  return value;
}

std::string plistBody(
    const std::vector<std::pair<std::string, std::variant<std::string, std::uint64_t>>>& pairs,
    BodyForm form) {
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : pairs) {
    if (auto* text = std::get_if<std::string>(&value)) {
      // The dictionary takes over each node set into it, so the one plist_free below releases them
      // all.
      plist_dict_set_item(dict, key.c_str(), plist_new_string(text->c_str()));
    } else {
      plist_dict_set_item(dict, key.c_str(), plist_new_uint(std::get<std::uint64_t>(value)));
    }
  }
  char* bytes = nullptr;
  std::uint32_t length = 0;
  if (form == BodyForm::xml) {
    plist_to_xml(dict, &bytes, &length);
  } else {
    plist_to_bin(dict, &bytes, &length);
  }
  std::string out(bytes, length);
  free(bytes);
  plist_free(dict);
  return out;
}

std::string usbmuxMessage(std::string_view body, std::uint32_t tag, std::uint32_t version,
                          std::uint32_t type) {
  std::string out;
  // The length counts the 16-byte header too, and each field goes out lowest byte first: a body of
  // 300 bytes gives 316, 0x13C, sent as 3C 01 00 00.
  for (std::uint32_t field : {static_cast<std::uint32_t>(16 + body.size()), version, type, tag}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(field >> (8 * i)));
  }
  out.append(body);
  return out;
}

std::optional<UsbmuxReply> readUsbmux(RawSocket& socket) {
  auto header = socket.readExact(16);
  if (!header) return std::nullopt;
  auto field = [&](int index) {
    const auto* p = reinterpret_cast<const unsigned char*>(header->data()) + 4 * index;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  };
  UsbmuxReply reply;
  reply.length = field(0);
  reply.version = field(1);
  reply.type = field(2);
  reply.tag = field(3);
  // Checked before the subtraction below, which is unsigned: a length of 10 would ask for
  // 4294967290 bytes.
  if (reply.length < 16) throw std::runtime_error("reply length below 16");
  auto body = socket.readExact(reply.length - 16);
  if (!body) return std::nullopt;
  reply.body = *body;
  plist_t root = nullptr;
  plist_from_memory(reply.body.data(), static_cast<std::uint32_t>(reply.body.size()), &root);
  reply.plist = PlistTree(root);
  return reply;
}

// The protocol wants the port in network byte order inside an integer, so on a little-endian
// machine port 1000, 0x03E8, is sent as 0xE803, 59395. A refusal does not throw here but comes
// back as a nonzero number, which ServiceClient::open turns into an exception.
std::uint64_t usbmuxConnect(RawSocket& socket, std::uint64_t deviceId, std::uint64_t port) {
  socket.writeAll(usbmuxMessage(plistBody({{"MessageType", std::string("Connect")},
                                           {"DeviceID", deviceId},
                                           {"PortNumber", std::uint64_t{htons(static_cast<std::uint16_t>(port))}}},
                                          BodyForm::xml),
                                3));
  auto reply = readUsbmux(socket);
  if (!reply) throw std::runtime_error("usbmuxd closed during Connect");
  auto number = integerItem(reply->plist.root, "Number");
  if (!number) throw std::runtime_error("Connect reply without Number");
  return *number;
}

// The length goes out highest byte first and counts the body alone, unlike the usbmuxd header in
// both: 300 bytes give 00 00 01 2C. The body is not looked at, so a test can send one that is not
// JSON.
std::string rawFrame(std::string_view body) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  out.append(body);
  return out;
}

std::string frame(const Json& message) { return rawFrame(message.dump()); }

std::optional<Json> readFrame(RawSocket& socket, std::chrono::milliseconds timeout) {
  auto prefix = socket.readExact(4, timeout);
  if (!prefix) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(prefix->data());
  const std::uint32_t length = static_cast<std::uint32_t>(p[0]) << 24 |
                               static_cast<std::uint32_t>(p[1]) << 16 |
                               static_cast<std::uint32_t>(p[2]) << 8 | p[3];
  if (length == 0 || length > phonesim::ServiceFrame::maxLength) {
    throw std::runtime_error("bad frame length from the simulator");
  }
  // The body gets the full timeout again, so a whole frame may take up to twice as long.
  auto body = socket.readExact(length, timeout);
  if (!body) return std::nullopt;
  return Json::parse(*body);
}

// The order is fixed: until Connect is answered with 0 the socket speaks usbmuxd messages, and
// after it service frames, of which hello is the first. It uses id 1, so a test's own requests
// start at 2.
ServiceClient ServiceClient::open(const std::string& usbmuxPath, phonesim::DeviceService service) {
  ServiceClient client;
  client.socket_ = RawSocket::connect(usbmuxPath);
  const auto result = usbmuxConnect(client.socket_, 1, phonesim::devicePort(service));
  if (result != 0) throw std::runtime_error("Connect answered " + std::to_string(result));
  Json hello = client.request("hello", {{"protocol", 1}, {"service", phonesim::rawValue(service)}});
  if (!hello.value("ok", false)) throw std::runtime_error("hello failed: " + hello.dump());
  return client;
}

std::uint64_t ServiceClient::send(const std::string& op, Json arguments) {
  const std::uint64_t id = nextId_++;
  Json message = {{"id", id}, {"op", op}};
  for (auto it = arguments.begin(); it != arguments.end(); ++it) message[it.key()] = it.value();
  socket_.writeAll(frame(message));
  return id;
}

// Events met on the way are kept for nextEvent, but a reply with another id is dropped. Pipelined
// requests must therefore be collected in the order in which their replies come: asking for 5
// first would lose 4.
std::optional<Json> ServiceClient::reply(std::uint64_t id, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !socket_.readable(left)) return std::nullopt;
    auto message = readFrame(socket_, left);
    if (!message) return std::nullopt;
    if (message->contains("event")) {
      events_.push_back(*message);
      continue;
    }
    if ((*message)["id"] == id) return message;
  }
}

Json ServiceClient::request(const std::string& op, Json arguments) {
  const auto id = send(op, std::move(arguments));
  auto answer = reply(id);
  if (!answer) throw std::runtime_error("no reply to " + op);
  return *answer;
}

// Events set aside by reply() come first, as they are older than anything still in the socket. If
// the next frame is a reply, it is consumed and the result is empty, so outstanding replies should
// be taken first.
std::optional<Json> ServiceClient::nextEvent(std::chrono::milliseconds timeout) {
  if (!events_.empty()) {
    Json event = events_.front();
    events_.pop_front();
    return event;
  }
  if (!socket_.readable(timeout)) return std::nullopt;
  auto message = readFrame(socket_, timeout);
  if (!message || !message->contains("event")) return std::nullopt;
  return message;
}

Json ControlClient::call(const Json& request) {
  socket_.writeAll(request.dump() + "\n");
  return readReply();
}

Json ControlClient::readReply() {
  for (;;) {
    if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      // What follows the newline stays in the buffer for the next call, as one recv may bring more
      // than one line.
      buffer_.erase(0, newline + 1);
      return Json::parse(line);
    }
    if (!socket_.readable(5000ms)) throw std::runtime_error("control reply timed out");
    char chunk[65536];
    ssize_t got = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
    if (got <= 0) throw std::runtime_error("control socket closed");
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

void ControlClient::fault(Json request) {
  request["op"] = "fault";
  Json reply = call(request);
  if (!reply.value("ok", false)) throw std::runtime_error("fault refused: " + reply.dump());
}

// The last state comes back even when time ran out, so a caller has to test it again. The
// predicate is tried at least once, whatever the timeout.
Json waitForState(ControlClient& control, const std::function<bool(const Json&)>& predicate,
                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Json state = control.state();
  while (!predicate(state) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    state = control.state();
  }
  return state;
}

std::function<std::uint64_t()> leapingClock() {
  auto readings = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [readings] { return ++*readings * 1'000'000'000ull; };
}

void alternateLaunches(ServiceClient& apps, int batches, int batchSize,
                       const std::function<bool()>& afterBatch) {
  static const char* const bundles[] = {"com.apple.mobilesafari", "com.apple.mobilenotes"};
  // Counts across batches, so the turns hold with an odd batch size: batches of 3 go Safari,
  // Notes, Safari, then Notes, Safari, Notes.
  std::uint64_t launched = 0;
  for (int batch = 0; batch < batches; ++batch) {
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < batchSize; ++i) {
      ids.push_back(apps.send("launchApp", {{"bundleIdentifier", bundles[launched++ % 2]}}));
    }
    for (const std::uint64_t id : ids) {
      auto reply = apps.reply(id);
      if (!reply || !(*reply)["ok"].get<bool>()) throw std::runtime_error("a launch failed");
    }
    if (!afterBatch()) return;
  }
}

SimulatorFixture::SimulatorFixture(std::vector<std::string> extraArguments)
    : SimulatorFixture(std::move(extraArguments), phonesim::monotonicNowNs) {}

SimulatorFixture::SimulatorFixture(std::vector<std::string> extraArguments,
                                   std::function<std::uint64_t()> clock) {
  usbmuxPath_ = dir_.path("usbmuxd");
  controlPath_ = dir_.path("control");
  std::vector<std::string> arguments = {"--usbmuxd-socket", usbmuxPath_, "--control-socket",
                                        controlPath_,       "--width",     "180",
                                        "--height",         "390",         "--fps",
                                        "60"};
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  auto parsed = phonesim::SimulatorOptions::parse(arguments, std::nullopt);
  if (!parsed.options) throw std::runtime_error("bad test arguments: " + parsed.error);
  simulator_ = std::make_unique<phonesim::Simulator>(std::move(*parsed.options), std::move(clock));
  // Started on the calling thread, so that an exception from it reaches the test; one leaving the
  // thread below would end the whole program.
  simulator_->start();
  thread_ = std::thread([simulator = simulator_.get(), stopped = stopped_] {
    simulator->run();
    *stopped = true;
  });
}

// The control connection closes first, and run() must have returned before the simulator it uses
// is destroyed, hence the join in between. The folder goes last, being the first member declared.
SimulatorFixture::~SimulatorFixture() {
  control_.reset();
  simulator_->requestStop();
  thread_.join();
  simulator_.reset();
}

ControlClient& SimulatorFixture::control() {
  if (!control_) control_ = std::make_unique<ControlClient>(controlPath_);
  return *control_;
}

bool SimulatorFixture::waitStopped(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!*stopped_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return *stopped_;
}

// Until the join, the second thread alone uses hid and this one alone uses control; neither client
// has a lock.
int controlAnswersDuringAPaste(ServiceClient& hid, std::int64_t keyboard, ControlClient& control) {
  std::atomic<bool> pasted{false};
  std::thread paste([&] {
    hid.request("keyboardReport", {{"serviceId", keyboard}, {"usages", {227, 25}}});
    pasted = true;
  });
  int answers = 0;
  while (!pasted) {
    control.state();
    // Looked at again after the answer, so that one held back until the paste was over does not
    // count.
    if (!pasted) ++answers;
  }
  paste.join();
  return answers;
}

SilentDisplay::SilentDisplay() {
  // The start depends on the process, so that test programs running side by side seldom try the
  // same number: pid 12345 begins at 7345 and goes on to 7352 if that is taken.
  for (int number = 7000 + getpid() % 1000; number < 9000 && socket_ < 0; number += 7) {
    const int candidate = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    // Writing from the second byte leaves the first at zero, which makes the name abstract: no
    // file appears, and the name is free once the socket closes.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // Every byte within the length belongs to an abstract name, so the length must stop at its
    // last character rather than cover the whole structure.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(candidate, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(candidate, 8) == 0) {
      socket_ = candidate;
      number_ = number;
    } else {
      ::close(candidate);
    }
  }
}

SilentDisplay::~SilentDisplay() {
  if (socket_ >= 0) ::close(socket_);
}

}  // namespace simtest
