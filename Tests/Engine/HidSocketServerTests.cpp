/*
 * Checks HID input at three levels: single frames decoded from bytes, a touch queue stepped by
 * hand, and a whole server on a real Unix socket. In the socket tests the test's thread plays the
 * application and writes frames through a blocking client, while a single io_context thread runs
 * the server, the handlers and the fake phone. What happened is read back either from the fake
 * phone's record, on the io thread, or from strings that the handlers append under a mutex. With
 * two threads at work, the tests poll for an expected count up to a deadline and then compare the
 * exact sequence. Handlers and fake latencies are set before the server starts, because that is
 * when the io thread begins to run.
 */
#include "hid_socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "../DeviceServices/test_support.h"
#include "HidTestSupport.h"
#include "fake_backend.h"
#include "hid_delivery.h"

namespace tessaray_engine {
namespace {

using asio::awaitable;
using device_services::FakeButton;
using device_services::FakeDeviceServices;
using device_services::FakeOperation;
using device_services::FakeTouch;
using device_services::TouchKind;
using testing::LogCapture;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Bytes = std::vector<std::uint8_t>;

// Frames as the application's writer lays them out.
Bytes touchFrame(bool contact, std::uint16_t x, std::uint16_t y) {
  // Coordinates go low byte first, x before y: x 32768 (0x8000) becomes 00 80 and y 64000 (0xFA00)
  // becomes 00 FA, which makes six bytes for a contact and a release alike.
  return {1, static_cast<std::uint8_t>(contact ? 1 : 0), static_cast<std::uint8_t>(x & 0xFF),
          static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(y & 0xFF), static_cast<std::uint8_t>(y >> 8)};
}
Bytes buttonFrame(std::string_view name, bool press) {
  // The length is a single byte, so a name has to stay within 255 bytes. "home" pressed gives 02
  // 04, the four letters, then 01: the press flag sits behind the name, so a decoder needs the
  // length to find it.
  Bytes frame{2, static_cast<std::uint8_t>(name.size())};
  frame.insert(frame.end(), name.begin(), name.end());
  frame.push_back(press ? 1 : 0);
  return frame;
}
Bytes keyFrame(bool down, std::uint16_t usage, std::uint8_t mods, std::string_view character) {
  // The character's length counts UTF-8 bytes, not characters: "é" is C3 A9, so the length is 2
  // and the frame is 6 + 2 = 8 bytes. Usage 0x012A goes out as 2A 01.
  Bytes frame{5, static_cast<std::uint8_t>(down ? 1 : 0), static_cast<std::uint8_t>(usage & 0xFF),
              static_cast<std::uint8_t>(usage >> 8), mods, static_cast<std::uint8_t>(character.size())};
  frame.insert(frame.end(), character.begin(), character.end());
  return frame;
}
// Puts several frames into one buffer, so that a single write carries them and the server can find
// many frames in one read. A literal such as {0x06} is a complete frame too and can stand among
// the built ones.
Bytes join(std::initializer_list<Bytes> frames) {
  Bytes all;
  for (const Bytes& frame : frames) all.insert(all.end(), frame.begin(), frame.end());
  return all;
}

// ---------------------------------------------------------------------------------------------
// Frame decoding

struct DecodeCase {
  const char* name;
  // Exactly one frame with nothing behind it: the test expects decode to consume this whole size
  // and to call anything shorter incomplete.
  Bytes bytes;
  hid_frame::Frame frame;
};

TEST(HidFrameDecode, EveryCommandDecodesToItsFields) {
  using namespace hid_frame;
  // The flag bytes do not share one rule. Instant takes any non-zero byte as true, so 0x80 is
  // hard, while a key looks at bit 0 alone, so 0xFE with its seven upper bits set is still a key
  // up.
  const DecodeCase cases[] = {
      {"touch contact", {0x01, 0x01, 0x00, 0x80, 0x00, 0xFA}, Touch{true, 32768, 64000}},
      {"touch release", {0x01, 0x00, 0x00, 0x80, 0x00, 0xFA}, Touch{false, 32768, 64000}},
      {"touch corner", {0x01, 0x07, 0xFF, 0xFF, 0x00, 0x00}, Touch{true, 65535, 0}},
      {"button press", {0x02, 0x04, 'h', 'o', 'm', 'e', 0x01}, Button{"home", true}},
      {"button empty name", {0x02, 0x00, 0x00}, Button{"", false}},
      {"instant hard", {0x03, 0x01}, Instant{true}},
      {"instant, any non-zero flag", {0x03, 0x80}, Instant{true}},
      {"music off", {0x04, 0x00}, Music{false}},
      {"key down", {0x05, 0x01, 0x04, 0x00, 0x00, 0x01, 'a'}, Key{true, 4, 0, "a"}},
      {"key up, empty character", {0x05, 0x00, 0x2A, 0x01, 0x0F, 0x00}, Key{false, 0x012A, 0x0F, ""}},
      {"key down is bit 0 only", {0x05, 0xFE, 0x04, 0x00, 0x00, 0x00}, Key{false, 4, 0, ""}},
      {"key, bad byte replaced", {0x05, 0x01, 0x00, 0x00, 0x00, 0x02, 'a', 0xFF}, Key{true, 0, 0, "a\xEF\xBF\xBD"}},
      {"keyboard reset", {0x06}, KeyboardReset{}},
  };
  for (const DecodeCase& test : cases) {
    const Decoded decoded = decode(test.bytes);
    // Asserted rather than expected, since the consumed count and the fields below are compared as
    // those of a finished frame.
    ASSERT_EQ(decoded.status, Decoded::Status::frame) << test.name;
    EXPECT_EQ(decoded.consumed, test.bytes.size()) << test.name;
    EXPECT_EQ(decoded.frame, test.frame) << test.name;
    // Every shorter prefix waits for more bytes.
    for (std::size_t length = 0; length < test.bytes.size(); ++length) {
      // Length 0 is among the prefixes, so an empty buffer means "wait" and not an error. For the
      // key with two text bytes, the 7-byte prefix already holds the length 2 but one byte of
      // text, and must wait as well.
      EXPECT_EQ(decode(std::span(test.bytes.data(), length)).status, Decoded::Status::incomplete)
          << test.name << ", " << length << " bytes";
    }
  }
}

TEST(HidFrameDecode, CommandsOutsideOneToSixAreUnknown) {
  // Takes the values directly below and above the range, then 0x7F and 0xFF, where a signed
  // reading of the byte would change from positive to negative.
  for (const std::uint8_t command : {0x00, 0x07, 0x7F, 0xFF}) {
    // Five bytes follow the command, so a short buffer cannot be the reason that no frame comes
    // out: the first byte alone decides.
    const Bytes bytes{command, 0x01, 0x02, 0x03, 0x04, 0x05};
    const auto decoded = hid_frame::decode(bytes);
    EXPECT_EQ(decoded.status, hid_frame::Decoded::Status::unknownCommand);
    // The refused byte is handed back because the server names it in its warning, as in "unknown
    // cmd=0x07".
    EXPECT_EQ(decoded.commandByte, command);
  }
}

TEST(HidFrameDecode, TextCutInsideACharacterIsReplacedNotRefused) {
  // The writer cut a four-byte emoji after two bytes at its 255-byte limit.
  std::string character(253, 'a');
  // F0 9F opens a four-byte sequence that never finishes. 253 + 2 = 255 bytes is the most that the
  // length byte can announce.
  character += "\xF0\x9F";
  const Bytes frame = keyFrame(true, 0, 0, character);
  ASSERT_EQ(frame.size(), 6u + 255u);
  const auto decoded = hid_frame::decode(frame);
  ASSERT_EQ(decoded.status, hid_frame::Decoded::Status::frame);
  // The header's 6 bytes and 255 of text make 261, the longest frame there is, so this also ties
  // the constant to the real layout.
  EXPECT_EQ(decoded.consumed, hid_frame::maximumFrameBytes);
  // The two stray bytes become one replacement character of three bytes, so the decoded text is
  // 253 + 3 = 256 bytes: longer than what was sent. Storage for decoded text must not be sized by
  // the 255-byte limit of the wire.
  EXPECT_EQ(std::get<hid_frame::Key>(decoded.frame).character, std::string(253, 'a') + "\xEF\xBF\xBD");
}

TEST(HidFrameDecode, FramesBackToBackDecodeInOrder) {
  const Bytes bytes = join({touchFrame(true, 1, 2), buttonFrame("lock", false), {0x06}, keyFrame(false, 5, 0, "")});
  std::vector<hid_frame::Frame> frames;
  std::size_t offset = 0;
  // The offset moves by what decode consumed: 6 for the touch, 7 for "lock" (2 + 4 + 1), 1 for the
  // reset and 6 for the key, 20 in all. The assertion inside also leaves the loop when no frame
  // comes out, where the offset might otherwise stand still for good.
  while (offset < bytes.size()) {
    const auto decoded = hid_frame::decode(std::span(bytes).subspan(offset));
    ASSERT_EQ(decoded.status, hid_frame::Decoded::Status::frame);
    frames.push_back(decoded.frame);
    offset += decoded.consumed;
  }
  EXPECT_THAT(frames, ElementsAre(hid_frame::Frame(hid_frame::Touch{true, 1, 2}),
                                  hid_frame::Frame(hid_frame::Button{"lock", false}),
                                  hid_frame::Frame(hid_frame::KeyboardReset{}),
                                  hid_frame::Frame(hid_frame::Key{false, 5, 0, ""})));
}

// ---------------------------------------------------------------------------------------------
// The server, on a real Unix socket, with its io_context on a thread of its own and the client
// writing from the test's thread.

// A blocking client connection, as the application's writer has.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is copied without its terminator, which the zeroed address supplies; it therefore
    // has to be shorter than sun_path.
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::system_error(errno, std::system_category(), "connect");
    }
  }
  ~Client() { close(); }

  void write(const Bytes& bytes) {
    // MSG_NOSIGNAL turns a write to a connection that the engine has closed into a failed
    // assertion; without it SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // One frame after another, each in a write of its own.
  void writeEach(const std::vector<Bytes>& frames) {
    for (const Bytes& frame : frames) write(frame);
  }
  // Ends the connection's input (a FIN) and keeps it open for reading.
  void finishWriting() { ::shutdown(fd_, SHUT_WR); }
  // True when the engine closed the connection within the time.
  bool closedByPeer(std::chrono::milliseconds within = 5000ms) {
    // Splits the time into whole seconds and the remaining microseconds: 1500 ms becomes 1 s and
    // 500000 µs. A tv_usec of a million or more would be refused.
    timeval timeout{static_cast<time_t>(within.count() / 1000), static_cast<suseconds_t>(within.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    // Zero from recv is the end of the stream. A time-out gives -1 and an unread answer gives 1,
    // and both count as "not closed", so answers that a test expects have to be read before this
    // is asked.
    return ::recv(fd_, &byte, 1, 0) == 0;
  }
  // May be called twice: the descriptor is set to -1, so the destructor after an explicit close
  // cannot close a number that the process has since given to another file.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Exactly `count` bytes from the engine, or what came before the time ran out.
  Bytes read(std::size_t count, std::chrono::milliseconds within = 5000ms) {
    // The time limits each recv, not the whole read, so bytes that trickle in can stretch the call
    // beyond `within`.
    timeval timeout{static_cast<time_t>(within.count() / 1000), static_cast<suseconds_t>(within.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    Bytes bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
      const ssize_t got = ::recv(fd_, bytes.data() + filled, count - filled, 0);
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
    }
    // Cut to what arrived, so that a short answer shows up as a wrong size in the caller's
    // comparison and not as trailing zeros.
    bytes.resize(filled);
    return bytes;
  }

 private:
  int fd_;
};

// Holds an operation until the test lets it go; a cancelled hold ends at once.
class Stall {
 public:
  // The expiry lies at the end of the clock's range, so in practice the wait ends by cancellation:
  // from release(), or from whoever cancels the held operation.
  explicit Stall(asio::io_context& io) : io_(io), timer_(io, asio::steady_timer::time_point::max()) {}

  awaitable<void> hold() {
    // Set before the wait and on the io thread. With one thread running the io_context, a release
    // posted after a test has seen this flag runs once the timer wait is in place, so it cannot be
    // lost.
    entered_ = true;
    std::error_code error;
    // Both ways out cancel the timer and look the same here. The error goes into a variable so
    // that the code can go on and tell them apart by released_.
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, error));
    // Without a release it was the operation itself that was cancelled, for example by the job
    // time-out. The throw then ends the handler before it records anything.
    if (!released_) {
      cancelled_ = true;
      throw std::system_error(asio::error::operation_aborted);
    }
  }
  void release() {
    // The timer belongs to the io thread and is not thread-safe, so the cancel is posted there.
    // The flag goes first, because the woken hold() reads it to decide between returning and
    // throwing.
    asio::post(io_, [this] {
      released_ = true;
      timer_.cancel();
    });
  }
  bool entered() const { return entered_; }
  bool cancelled() const { return cancelled_; }
  // Holds the next operation again; only while nothing is held.
  void rearm() {
    // Leaves cancelled_ as it is, so that flag tells of the Stall's whole life and not of the
    // latest hold.
    entered_ = false;
    released_ = false;
  }

 private:
  asio::io_context& io_;
  asio::steady_timer timer_;
  // Atomic because these are written on one thread and polled from the other.
  std::atomic<bool> entered_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> cancelled_{false};
};

// Asks every 2 ms until the predicate holds or the time is up. The predicate runs on the calling
// thread, so what it reads must come through a lock, an atomic or readOnIo. A true result says
// that a state was reached, not that nothing more will follow; tests that need the latter sleep
// and look again.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds within = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class HidSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = device_services::testing::makeTestFolder();
    path = folder + "/hid.sock";
    // No io thread exists yet, so the tunnel is opened from here, before the delivery that works
    // on it is built.
    tunnel = device_services::testing::runTask(io, fake.openTunnel(device_services::TunnelRequest{"fake-udid"}));
    delivery = std::make_unique<HidDelivery>(io.get_executor(), *tunnel);
    // The handlers reach the delivery through the fixture, so a derived fixture or a test can
    // replace any of them up to startServer without touching the others.
    handlers.touch = [this](std::string kind, int x, int y) { return delivery->touch(std::move(kind), x, y); };
    handlers.button = [this](std::string name, std::string state) {
      return delivery->button(std::move(name), std::move(state));
    };
    handlers.key = [this](bool down, int usage, std::string character, int mods) {
      return delivery->key(down, usage, std::move(character), mods);
    };
    handlers.keyboardReset = [this] { return delivery->keyboardReset(); };
    // This lambda is itself a coroutine, and its captured `this` lives in the lambda object rather
    // than in the coroutine's frame. The handler object therefore has to outlive any operation it
    // started.
    handlers.instant = [this](bool hard) -> awaitable<void> {
      record("instant:" + std::string(hard ? "hard" : "soft"));
      co_return;
    };
    handlers.music = [this](bool on) -> awaitable<void> {
      record("music:" + std::string(on ? "on" : "off"));
      co_return;
    };
  }

  void TearDown() override {
    // Shutdown goes from the outside in while the io thread still runs: first the server that
    // feeds the delivery, then the delivery, then the guard, then the join. Tests that have
    // stopped the server themselves also reset the pointer, so that it is not stopped again here.
    if (server) onIo(server->stop());
    // A test that did not start the server has no io thread, and onIo would wait its ten seconds
    // for a task that nobody runs.
    if (ioThread.joinable()) onIo(delivery->close());
    // Dropping the guard lets io.run() return once the remaining work is done. Joining before this
    // would wait forever.
    guard.reset();
    if (ioThread.joinable()) ioThread.join();
    std::filesystem::remove_all(folder);
  }

  void startServer(HidLimits limits = {}) {
    server = std::make_unique<HidSocketServer>(io.get_executor(), path, limits, handlers);
    // start() binds and listens on the calling thread, before the io thread exists. A client can
    // therefore connect right after this function returns, with no polling.
    server->start();
    // An io_context that has run out of work or been stopped stays stopped, and run() would return
    // at once. This makes it usable again after the setup's work on it.
    io.restart();
    ioThread = std::thread([this] { io.run(); });
  }

  // Runs task on the io_context's thread and waits for it.
  void onIo(awaitable<void> task) {
    // The promise is on this stack and the completion handler refers to it. The handler runs on
    // the io thread, so calling onIo from that thread would wait for itself.
    std::promise<void> done;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure) {
      if (failure) {
        done.set_exception(failure);
      } else {
        done.set_value();
      }
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }
  template <typename Read>
  auto readOnIo(Read read) {
    // The value is produced on the io thread and moved over through the promise, so the caller
    // holds a snapshot and shares nothing. It waits without a limit, which needs the io thread to
    // be running.
    std::promise<decltype(read())> result;
    asio::post(io, [&] { result.set_value(read()); });
    return result.get_future().get();
  }

  std::vector<FakeTouch> touches() {
    return readOnIo([this] { return fake.record().touches; });
  }
  std::vector<FakeButton> buttons() {
    return readOnIo([this] { return fake.record().buttons; });
  }

  void record(std::string event) {
    // Handlers record on the io thread while the test reads, hence the lock here and the copy that
    // recorded() returns.
    std::lock_guard lock(eventsLock);
    events.push_back(std::move(event));
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(eventsLock);
    return events;
  }
  void clearRecorded() {
    std::lock_guard lock(eventsLock);
    events.clear();
  }

  LogCapture log;
  asio::io_context io;
  // Keeps io.run() from returning in the moments when no connection or timer is pending.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread ioThread;
  FakeDeviceServices fake{io.get_executor()};
  // Declared ahead of the delivery, which refers to it: members are destroyed in reverse order, so
  // the delivery goes first.
  std::unique_ptr<device_services::Tunnel> tunnel;
  std::unique_ptr<HidDelivery> delivery;
  HidHandlers handlers;
  std::unique_ptr<HidSocketServer> server;
  std::string folder;
  std::string path;
  std::mutex eventsLock;
  std::vector<std::string> events;
};

TEST_F(HidSocketServerTest, AnAcknowledgingConnectionHearsWhatBecameOfEachFrameAndOthersHearNothing) {
  handlers.instant = [](bool hard) -> awaitable<void> {
    // A handler that throws InputNotDelivered is what the client later reads as outcome 1, here
    // for the hard instant 03 01.
    if (hard) throw InputNotDelivered("no phone");
    co_return;
  };
  handlers.link = [this] { return delivery->link(); };
  startServer();
  Client silent(path);
  silent.write(touchFrame(true, 1, 2));
  Client client(path);
  // The opening 10 02 turns answers on and takes no frame number itself: the four frames behind it
  // are answered as 1 to 4. The other client leaves it out.
  client.write(join({{0x10, 0x02}, touchFrame(true, 10, 20), touchFrame(false, 10, 20), {0x03, 0x01}, {0x04, 0x01}}));
  EXPECT_EQ(client.read(10), (Bytes{0x10, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Touches and jobs take turns, so the answers may come out of order: by frame number.
  std::map<int, Bytes> answers;
  // Each answer is ten bytes: 0x11, the frame number in four bytes with the low one first, then an
  // outcome byte and the link number in four bytes. 11 02 00 00 00 starts the answer to frame 2.
  for (int i = 0; i < 4; ++i) {
    const Bytes answer = client.read(10);
    ASSERT_EQ(answer.size(), 10u) << i;
    EXPECT_EQ(answer[0], 0x11);
    answers[answer[1] | (answer[2] << 8) | (answer[3] << 16) | (answer[4] << 24)] = Bytes(answer.begin() + 5, answer.end());
  }
  const std::uint32_t link = readOnIo([this] { return delivery->link(); });
  EXPECT_GE(link, 1u);
  // Builds the five bytes left after the frame number. Just the link's low byte is filled in,
  // which matches as long as the link number is below 256.
  const auto expected = [&](std::uint8_t delivery) {
    return Bytes{delivery, static_cast<std::uint8_t>(link), 0, 0, 0};
  };
  // The contact ran with its release already read behind it: it reached the phone without its
  // hold, late.
  EXPECT_EQ(answers, (std::map<int, Bytes>{{1, expected(4)}, {2, expected(0)}, {3, expected(1)}, {4, expected(0)}}));
  silent.finishWriting();
  // closedByPeer takes the first thing that recv returns, so true also proves that no answer was
  // waiting on this connection.
  EXPECT_TRUE(silent.closedByPeer());
}

TEST_F(HidSocketServerTest, StartReplacesAStaleFileListensOwnerOnlyAndStopRemovesTheSocket) {
  // An ordinary file at the path, not a socket, to show that start() does not fail on what an
  // earlier run left there.
  std::ofstream(path) << "stale";
  // The limits are, in order, waiting jobs, waiting touches, drain seconds and seconds for one
  // operation. The first three appear in the log line checked below.
  startServer(HidLimits{16, 4, 0.5, 1.0});
  struct stat status {};
  // lstat does not follow a link, so the type and mode are those of the entry at the path itself.
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600);
  EXPECT_THAT(log.at(LogLevel::info),
              ElementsAre("HID socket " + path + " protocol=v2 pending≤16 touch≤4 drain=0.5s"));
  onIo(server->stop());
  EXPECT_FALSE(std::filesystem::exists(path));
  server.reset();
}

TEST_F(HidSocketServerTest, StartFailsWhenThePathCannotBeBound) {
  // One folder does not exist, and one name of 120 characters is longer than a Unix socket address
  // can hold. Both have to surface as an exception from start(), not as a server listening at a
  // shortened path.
  const std::string paths[] = {folder + "/missing/hid.sock", folder + "/" + std::string(120, 'x')};
  for (const std::string& bad : paths) {
    HidSocketServer failing(io.get_executor(), bad, {}, handlers);
    EXPECT_THROW(failing.start(), std::system_error) << bad;
  }
}

TEST_F(HidSocketServerTest, StopLeavesASocketThatAnotherEngineBoundSince) {
  startServer();
  // A later engine took the path over.
  HidSocketServer later(io.get_executor(), path, {}, handlers);
  // The io thread is running by now, so the second start is posted to it instead of being called
  // from here.
  asio::post(io, [&] { later.start(); });
  // Each server logs one info line when it listens, so the second line shows that the path has
  // changed hands before the first server is stopped.
  ASSERT_TRUE(eventually([&] { return log.at(LogLevel::info).size() == 2; }));
  onIo(server->stop());
  server.reset();
  EXPECT_TRUE(std::filesystem::exists(path));
  // A file at the path could be a dead leftover. Connecting, which throws on failure, shows that
  // the later server still listens there.
  Client stillListening(path);
  onIo(later.stop());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(HidSocketServerTest, ContactsWrittenFasterThanTheHidTakesThemCoalesceAndTheReleaseAlwaysArrives) {
  fake.setLatency(FakeOperation::touch, 20ms);
  startServer();
  // Gets the phone ready before anything is counted. A later test without this call sees a release
  // at 32768,32768 ahead of its first contact; inside a measured round, such an entry would break
  // the forward-only check and could end the wait too early.
  onIo(delivery->warm());
  // Repeated so that a gesture also starts properly after an earlier one and its connection have
  // ended.
  for (int round = 0; round < 3; ++round) {
    const std::size_t before = touches().size();
    Client client(path);
    std::vector<Bytes> frames;
    for (int i = 1; i <= 20; ++i) frames.push_back(touchFrame(true, static_cast<std::uint16_t>(1000 * i), 500));
    frames.push_back(touchFrame(false, 20000, 500));
    client.writeEach(frames);
    // The size has to have grown as well, because from the second round on the last touch is
    // already a release, left by the round before.
    ASSERT_TRUE(eventually([&] { return touches().size() > before && touches().back().kind == TouchKind::release; }));

    const std::vector<FakeTouch> all = touches();
    const std::vector<FakeTouch> delivered(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // 21 frames were written, and at 20 ms a touch they would take over 400 ms one by one. At most
    // six may go out.
    EXPECT_LE(delivered.size(), 6u) << "moves coalesce while the phone is busy";
    ASSERT_GE(delivered.size(), 2u);
    EXPECT_EQ(delivered.back(), (FakeTouch{TouchKind::release, 20000, 500}));
    // The finger reached the latest position before it lifted, moving forward only.
    EXPECT_EQ(delivered[delivered.size() - 2], (FakeTouch{TouchKind::contact, 20000, 500}));
    // Stops short of the last entry: the release repeats the x of the final contact, 20000, and
    // would fail a strict "greater than".
    for (std::size_t i = 1; i + 1 < delivered.size(); ++i) EXPECT_GT(delivered[i].x, delivered[i - 1].x);
  }
}

TEST_F(HidSocketServerTest, PressAndReleaseWrittenJustBeforeCloseAreDeliveredWithinTheDrain) {
  fake.setLatency(FakeOperation::button, 50ms);
  startServer();
  {
    Client client(path);
    // The block's end closes the client straight after this write, while the two buttons need 50
    // ms each, so most of the work happens after the connection has gone.
    client.write(join({buttonFrame("home", true), buttonFrame("home", false)}));
  }
  ASSERT_TRUE(eventually([&] { return buttons().size() == 2; }));
  EXPECT_THAT(buttons(), ElementsAre(FakeButton{12, 64, true}, FakeButton{12, 64, false}));
  EXPECT_THAT(log.at(LogLevel::warning), IsEmpty());
}

TEST_F(HidSocketServerTest, UnknownCommandClosesTheConnectionAfterDrainingWhatCameBefore) {
  fake.setLatency(FakeOperation::button, 20ms);
  startServer();
  Client client(path);
  // The unknown byte cuts the stream in two. Since its length cannot be known, no later frame can
  // be located, so the mute press behind it is not run although it is well formed.
  client.write(join({buttonFrame("siri", true), buttonFrame("siri", false), {0x07}, buttonFrame("mute", true)}));
  EXPECT_TRUE(client.closedByPeer());
  ASSERT_TRUE(eventually([&] { return buttons().size() == 2; }));
  EXPECT_THAT(log.at(LogLevel::warning), ElementsAre("HID unknown cmd=0x07 from " + path + " — closing"));
  // Longer than the button's 20 ms latency, so a mute press sent by mistake would have reached the
  // record by the check below.
  std::this_thread::sleep_for(50ms);
  EXPECT_THAT(buttons(), ElementsAre(FakeButton{12, 207, true}, FakeButton{12, 207, false}));
}

TEST_F(HidSocketServerTest, CommandWithoutAHandlerIsUnknown) {
  // An empty handler makes a command that decodes well count as unknown, with the same warning and
  // the same close.
  handlers.music = nullptr;
  startServer();
  Client client(path);
  client.write({0x04, 0x01});
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_THAT(log.at(LogLevel::warning), ElementsAre("HID unknown cmd=0x04 from " + path + " — closing"));
}

TEST_F(HidSocketServerTest, FramesSplitAcrossWritesAreReassembledAndAnIncompleteLastFrameIsDroppedQuietly) {
  startServer();
  Client client(path);
  const Bytes frames = join({keyFrame(true, 0, 0, "\xC3\xA9"), keyFrame(false, 0, 0, "\xC3\xA9"), {0x03, 0x00}});
  for (const std::uint8_t byte : frames) {
    // The 18 bytes (8 + 8 + 2) go out one at a time with a pause between, so the server is likely
    // to see cuts inside headers and between the two bytes of "é".
    client.write({byte});
    std::this_thread::sleep_for(1ms);
  }
  // Announces a name of four bytes and delivers two. No button may come of it, and no warning
  // either.
  client.write({0x02, 0x04, 'h', 'o'});  // cut short by the close
  client.close();
  ASSERT_TRUE(eventually([&] { return recorded().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return readOnIo([this] { return fake.record().keyboardReports.size(); }) == 3; }));
  EXPECT_THAT(recorded(), ElementsAre("instant:soft"));
  std::this_thread::sleep_for(50ms);
  EXPECT_THAT(buttons(), IsEmpty());
  EXPECT_THAT(log.at(LogLevel::warning), IsEmpty());
}

// Tests below run their own handlers: every operation is recorded, the first can be held.
class HidSocketWorkerTest : public HidSocketServerTest {
 protected:
  void SetUp() override {
    // The base setup goes first, since it would otherwise overwrite the handlers set here. Instant
    // and music keep the base's versions.
    HidSocketServerTest::SetUp();
    handlers.touch = [this](std::string kind, int x, int) -> awaitable<void> {
      // The hold comes before the record, so an operation shows up once it has run to its end, and
      // a cancelled one leaves no entry.
      co_await maybeHold();
      record(kind + ":" + std::to_string(x));
    };
    handlers.button = [this](std::string name, std::string state) -> awaitable<void> {
      co_await maybeHold();
      record(name + ":" + state);
    };
    handlers.key = [this](bool down, int usage, std::string, int) -> awaitable<void> {
      co_await maybeHold();
      record((down ? "down:" : "up:") + std::to_string(usage));
    };
    handlers.keyboardReset = [this]() -> awaitable<void> {
      co_await maybeHold();
      record("reset");
    };
  }

  awaitable<void> maybeHold() {
    // The exchange lets one operation take the hold and clears it in the same step, so those that
    // follow pass straight through until a test sets the flag again.
    if (holdNext.exchange(false)) co_await stall.hold();
  }

  std::atomic<bool> holdNext{true};
  Stall stall{io};
};

// The worker runs a connection's input in the order it was written, across touches and jobs,
// while the first touch holds it: a key never overtakes a touch written before it, and moves
// merge only with moves that no other input came between.
TEST_F(HidSocketWorkerTest, WorkerRunsAConnectionsInputInTheOrderWritten) {
  struct Case {
    const char* name;
    Bytes queued;  // behind a held contact at 1
    std::vector<std::string> expected;
  };
  // In the second case contact 2 gives way to 3, the key stands between, and 5 gives way to 6:
  // seven frames become five entries. Each case lets go of all that it pressed, so closing its
  // connection adds no releases to the next case's record.
  const Case cases[] = {
      {"a drag's lift, then a key and a button",
       join({touchFrame(true, 2, 0), touchFrame(false, 2, 0), keyFrame(true, 4, 0, ""), keyFrame(false, 4, 0, ""),
             buttonFrame("volume-up", true), buttonFrame("volume-up", false)}),
       {"contact:1", "contact:2", "release:2", "down:4", "up:4", "volume-up:press", "volume-up:release"}},
      {"moves merge on either side of a key, never across it",
       join({touchFrame(true, 2, 0), touchFrame(true, 3, 0), keyFrame(true, 4, 0, ""), touchFrame(true, 5, 0),
             touchFrame(true, 6, 0), touchFrame(false, 6, 0), keyFrame(false, 4, 0, "")}),
       {"contact:1", "contact:3", "down:4", "contact:6", "release:6", "up:4"}},
      {"jobs between touches keep their turns",
       join({buttonFrame("home", true), touchFrame(false, 1, 0), buttonFrame("home", false), touchFrame(true, 2, 0),
             {0x06}, touchFrame(false, 2, 0)}),
       {"contact:1", "home:press", "release:1", "home:release", "contact:2", "reset", "release:2"}},
  };
  startServer();
  for (const Case& test : cases) {
    clearRecorded();
    // The operation held in the previous round has finished by now, which rearm() requires.
    stall.rearm();
    holdNext = true;
    Client client(path);
    client.write(touchFrame(true, 1, 0));
    // The contact at 1 has to be running, not waiting, before the rest is written. Still in the
    // queue, it would take part in the merging and limits that the case is about.
    ASSERT_TRUE(eventually([&] { return stall.entered(); })) << test.name;
    client.write(test.queued);
    // Gives the server time to read the batch while the worker is held, so that ordering and
    // merging happen in the queue.
    std::this_thread::sleep_for(20ms);
    stall.release();
    ASSERT_TRUE(eventually([&] { return recorded().size() >= test.expected.size(); })) << test.name;
    EXPECT_THAT(recorded(), ElementsAreArray(test.expected)) << test.name;
  }
}

// An application that goes mid-gesture sends no release: what its connection left down goes up
// once the connection's own input has been delivered, and only that.
TEST_F(HidSocketWorkerTest, AConnectionThatEndsLetsGoOfWhatItLeftDown) {
  holdNext = false;
  const struct {
    const char* name;
    std::vector<Bytes> frames;
    // Releases follow the order of the presses and reuse their last known data: the finger lifts
    // where it was, at 100, and the key goes up before the button.
    std::vector<std::string> delivered;  // when something is left
    const char* held;  // as the log names it; empty: nothing left, and nothing beyond the frames goes
  } cases[] = {
      {"a finger down", {touchFrame(true, 100, 0)}, {"contact:100", "release:100"}, "finger"},
      {"a key and a button down",
       {keyFrame(true, 4, 0, ""), buttonFrame("home", true)},
       {"down:4", "home:press", "up:4", "home:release"},
       "key u:4, button home"},
      {"everything let go",
       {touchFrame(true, 100, 0), touchFrame(false, 100, 0), keyFrame(true, 4, 0, ""), keyFrame(false, 4, 1, ""),
        buttonFrame("lock", true), buttonFrame("lock", false)},
       {},
       ""},
      {"keys ended by a reset", {keyFrame(true, 4, 0, ""), keyFrame(true, 0, 0, "a"), {0x06}}, {}, ""},
  };
  startServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(eventsLock);
      events.clear();
    }
    // Clears the line that start() logged and those of earlier cases, so that an empty info log
    // really means "nothing was held".
    log.clear();
    {
      Client client(path);
      client.writeEach(c.frames);
      // The engine closes its end once the connection's input is delivered and what it left
      // down has been let go.
      client.finishWriting();
      // The engine closes after the releases have gone out, so the record is complete here and
      // needs no polling.
      ASSERT_TRUE(client.closedByPeer());
    }
    const std::vector<std::string> all = recorded();
    if (std::string(c.held).empty()) {
      EXPECT_THAT(log.at(LogLevel::info), IsEmpty());
      // None of these frames can merge, so one entry for each frame means that the close added
      // nothing. The third case ends with key 4 going up under other modifiers, which still counts
      // as letting it go.
      EXPECT_EQ(all.size(), c.frames.size()) << ::testing::PrintToString(all);
    } else {
      EXPECT_EQ(all, c.delivered);
      EXPECT_THAT(log.at(LogLevel::info), ElementsAre("HID " + path + " closed holding " + c.held + " — releasing"));
    }
  }
}

TEST_F(HidSocketWorkerTest, WhatAConnectionQueuedGoesOutBeforeItsFingerIsLifted) {
  startServer();
  {
    Client client(path);
    client.write(touchFrame(true, 100, 0));
    ASSERT_TRUE(eventually([&] { return stall.entered(); }));
    // Leaving the block closes the connection while the first contact is still held, so the server
    // has to keep both the queued input and the list of what is down.
    client.write(join({keyFrame(true, 4, 0, ""), touchFrame(true, 200, 0)}));
  }
  stall.release();
  ASSERT_TRUE(eventually([&] { return recorded().size() == 5; })) << ::testing::PrintToString(recorded());
  // The lift is at 200, the position of the last queued contact, not at the 100 where the finger
  // was when the connection closed.
  EXPECT_THAT(recorded(), ElementsAre("contact:100", "down:4", "contact:200", "release:200", "up:4"));
}

// The newest press of a thing owns it: a connection that goes does not lift the finger that a
// newer one moved since, nor a key that another pressed again.
TEST_F(HidSocketWorkerTest, ALaterConnectionsPressIsItsOwnToRelease) {
  holdNext = false;
  startServer();
  // Connected before the other client, yet its presses come later: ownership follows the time of
  // the press and not the age of the connection.
  Client later(path);
  {
    Client earlier(path);
    earlier.writeEach({touchFrame(true, 100, 0), keyFrame(true, 4, 0, ""), keyFrame(true, 5, 0, "")});
    ASSERT_TRUE(eventually([&] { return recorded().size() == 3; }));
    // Takes over the finger and key 4. Key 5 stays with the earlier connection, so that is the one
    // release its close may cause.
    later.writeEach({touchFrame(true, 300, 0), keyFrame(true, 4, 0, "")});
    ASSERT_TRUE(eventually([&] { return recorded().size() == 5; }));
  }
  ASSERT_TRUE(eventually([&] { return recorded().size() == 6; })) << ::testing::PrintToString(recorded());
  // The sixth entry has been seen; the pause gives a wrong release of the finger or of key 4 time
  // to show itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(recorded(), ElementsAre("contact:100", "down:4", "down:5", "contact:300", "down:4", "up:5"));
  later.close();
  ASSERT_TRUE(eventually([&] { return recorded().size() == 8; })) << ::testing::PrintToString(recorded());
  const std::vector<std::string> all = recorded();
  EXPECT_THAT(std::vector(all.begin() + 6, all.end()), ElementsAre("release:300", "up:4"));
}

TEST_F(HidSocketWorkerTest, FullTouchQueueKeepsTheReleaseOfTheTouchInProgressAndCountsTheContactsItDrops) {
  startServer(HidLimits{64, 2, 2.0, 5.0});
  {
    Client client(path);
    client.write(touchFrame(true, 1, 0));
    ASSERT_TRUE(eventually([&] { return stall.entered(); }));
    Bytes flood = touchFrame(false, 1, 0);
    // Taps 2 to 1000 are 999 contacts, each with a release. None of them fits, and the log
    // accounts for them as 1 + 998.
    for (std::uint16_t tap = 2; tap <= 1000; ++tap) flood = join({flood, touchFrame(true, tap, 0), touchFrame(false, tap, 0)});
    client.write(flood);
    std::this_thread::sleep_for(20ms);
    stall.release();
  }
  ASSERT_TRUE(eventually([&] { return log.at(LogLevel::warning).size() == 2; }));
  // Two entries leave no room for another tap beside the release of the one in progress.
  EXPECT_THAT(recorded(), ElementsAre("contact:1", "release:1"));
  // One line at the first drop, the rest counted into one line when the connection ends.
  EXPECT_THAT(log.at(LogLevel::warning), ElementsAre("HID touch queue full (" + path + "); dropped 1 contact(s)",
                                                     "HID touch queue full (" + path + "); dropped 998 contact(s)"));
}

// A row is a small script for the queue alone, without a server or a thread. `expected` lists what
// is still queued at the end, so entries taken by a pop do not appear in it.
struct TouchQueueCase {
  const char* name;
  std::size_t limit;
  const char* steps;     // c<x> contact, r<x> release, p pop, x drop the contacts
  const char* expected;  // d<x> touch-down, m<x> move, r<x> release
  std::size_t dropped;   // contacts dropped
};

TEST(HidTouchQueue, TouchDownsKeepTheirPlaceMovesMergeAndOnlyWhatThePhoneCannotMissGoes) {
  // Limit 3, "c1 c2 p r2 c3 r3 c4": the pop sends d1, leaving m2, then r2 and d3 fill the queue.
  // r3 finds no room, so the tap at 3 goes whole, one contact dropped, and c4 takes the free
  // place: m2 r2 d4. r2 had to stay because its touch-down is already on the phone. Merged moves
  // are not counted as dropped.
  const TouchQueueCase cases[] = {
      {"a swipe keeps its start and its latest point", 8, "c1 c2 c3 c4 r4", "d1 m4 r4", 0},
      {"every gesture starts with its own touch-down", 8, "c1 r1 c2 c3 r3", "d1 r1 d2 m3 r3", 0},
      {"the first contact of a connection is a touch-down", 8, "c5 c6 c7", "d5 m7", 0},
      {"a second release in a row lifts nothing", 8, "c1 r1 r2 r3", "d1 r1", 0},
      {"a full queue drops its oldest tap whole", 4, "c1 r1 c2 r2 c3 r3", "d2 r2 d3 r3", 1},
      {"a swipe dropped whole counts its contacts", 4, "c1 c2 r2 c3 r3", "d3 r3", 2},
      {"the release of a touch that went out stays", 3, "c1 c2 p r2 c3 r3 c4", "m2 r2 d4", 1},
      {"without a whole gesture the oldest move goes", 2, "c1 p c2 r2 c3", "r2 d3", 1},
      {"a lone touch-down goes when only the release in progress fits", 1, "c1 p c2 r2 c3", "r2", 2},
      {"dropping contacts keeps one release per lift", 8, "c1 c2 r2 c3 r3 c4 x c5", "r2 d5", 4},
  };
  for (const TouchQueueCase& test : cases) {
    TouchQueue queue(test.limit);
    std::size_t dropped = 0;
    std::istringstream steps(test.steps);
    for (std::string step; steps >> step;) {
      // "p" and "x" carry no number and get 0, which their branches do not use.
      const int x = step.size() > 1 ? std::stoi(step.substr(1)) : 0;
      if (step[0] == 'c' || step[0] == 'r') dropped += queue.push(step[0] == 'c', x, 0);
      // Stands for the worker taking the front entry. The queue has to remember that the gesture
      // is under way: after "c1 p" the next contact is a move, not a second touch-down.
      if (step[0] == 'p') queue.pop();
      if (step[0] == 'x') dropped += queue.dropContacts();
    }
    std::string entries;
    for (const TouchQueue::Entry& entry : queue.entries()) {
      if (!entries.empty()) entries += ' ';
      entries += (entry.contact ? (entry.down ? "d" : "m") : "r") + std::to_string(entry.x);
    }
    EXPECT_EQ(entries, test.expected) << test.name;
    EXPECT_EQ(dropped, test.dropped) << test.name;
  }
}

TEST_F(HidSocketWorkerTest, FullJobQueueDropsPressesButNeverAReleaseOrReset) {
  startServer(HidLimits{8, 8, 2.0, 5.0});
  Client client(path);
  client.write(keyFrame(true, 1, 0, ""));
  ASSERT_TRUE(eventually([&] { return stall.entered(); }));
  Bytes more;
  for (std::uint16_t usage = 2; usage <= 12; ++usage) {
    const Bytes frame = keyFrame(true, usage, 0, "");
    more.insert(more.end(), frame.begin(), frame.end());
  }
  // Four entries that may not be dropped meet a queue filled by 2 to 9, so they push out the
  // presses 2, 3, 4 and 5. The release of key 2 goes out even though its press did not.
  more = join({more, keyFrame(false, 2, 0, ""), buttonFrame("home", false), keyFrame(false, 3, 0, ""), {0x06}});
  client.write(more);
  std::this_thread::sleep_for(20ms);
  stall.release();
  client.close();
  ASSERT_TRUE(eventually([&] { return recorded().size() == 9; }));
  // Queued behind the held first key: 2..9 fill it, 10..12 are dropped, then each release
  // pushes out the oldest press.
  EXPECT_THAT(recorded(), ElementsAre("down:1", "down:6", "down:7", "down:8", "down:9", "up:2", "home:release",
                                      "up:3", "reset"));
  ASSERT_TRUE(eventually([&] { return log.at(LogLevel::warning).size() == 2; }));
  // 10, 11 and 12 were refused and four presses pushed out, seven in all. The first is logged as
  // it happens; the total follows when the session ends.
  EXPECT_THAT(log.at(LogLevel::warning),
              ElementsAre("HID job queue full (" + path + "); dropped 1 job(s)",
                          "HID session " + path + " dropped 7 job(s) to queue limits"));
}

TEST_F(HidSocketWorkerTest, ReleasesWaitForRoomInsteadOfBeingDropped) {
  startServer(HidLimits{8, 8, 2.0, 5.0});
  Client client(path);
  client.write(keyFrame(true, 1, 0, ""));
  ASSERT_TRUE(eventually([&] { return stall.entered(); }));
  std::vector<std::string> expected{"down:1"};
  Bytes releases;
  // Thirty releases against a limit of eight, with no press among them to push out. Usage 1 is
  // included, so the held key is let go as well.
  for (std::uint16_t usage = 1; usage <= 30; ++usage) {
    const Bytes frame = keyFrame(false, usage, 0, "");
    releases.insert(releases.end(), frame.begin(), frame.end());
    expected.push_back("up:" + std::to_string(usage));
  }
  client.write(releases);
  std::this_thread::sleep_for(20ms);
  stall.release();
  ASSERT_TRUE(eventually([&] { return recorded().size() == expected.size(); }));
  // All thirty arrive, in order and without a warning, so a full queue slows the connection down
  // here instead of losing input.
  EXPECT_THAT(recorded(), ElementsAreArray(expected));
  EXPECT_THAT(log.at(LogLevel::warning), IsEmpty());
}

TEST_F(HidSocketWorkerTest, OperationThatHangsIsCancelledAtTheJobTimeOutAndWhatQueuedBehindItBecomesStale) {
  // One operation gets 50 ms, and the held press never ends by itself. The log shows one decimal,
  // which is why 0.05 reads as "0.1s".
  startServer(HidLimits{64, 8, 2.0, 0.05});
  Client client(path);
  client.write(buttonFrame("lock", true));
  ASSERT_TRUE(eventually([&] { return stall.entered(); }));
  // Six presses and releases of touches and keys follow the button's release. With its contacts
  // gone, 5 and 6 leave two releases in a row, and the second would lift nothing, so just
  // release:5 remains.
  client.write(join({buttonFrame("lock", false), touchFrame(true, 5, 0), touchFrame(false, 5, 0),
                     touchFrame(true, 6, 0), touchFrame(false, 6, 0), keyFrame(true, 4, 0, ""), keyFrame(false, 4, 0, "")}));
  ASSERT_TRUE(eventually([&] { return recorded().size() == 3; }));
  EXPECT_TRUE(stall.cancelled());
  // Presses queued during the hang would replay as a burst: only their releases go out, in order.
  EXPECT_THAT(recorded(), ElementsAre("lock:release", "release:5", "up:4"));
  EXPECT_THAT(log.at(LogLevel::warning), ElementsAre("HID job timed out after 0.1s (" + path + ")"));
}

TEST_F(HidSocketServerTest, ReleasesQueuedBeforeTheCloseOfASlowPhonesConnectionStillGoOut) {
  fake.setLatency(FakeOperation::touch, 150ms);
  startServer(HidLimits{64, 8, 0.1, 1.0});
  {
    Client client(path);
    client.write(join({touchFrame(true, 1, 0), touchFrame(false, 1, 0), touchFrame(true, 2, 0), touchFrame(false, 2, 0)}));
  }
  // The drain ran out while the first contact was in flight: the tap behind it is dropped, and
  // the release that lifts the finger goes out.
  ASSERT_TRUE(eventually([&] { return touches().size() == 3; }));
  // Longer than one touch at 150 ms, so the tap at 2 would appear in the record if it had been
  // sent after all.
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(touches(), ElementsAre(FakeTouch{TouchKind::release, 32768, 32768}, FakeTouch{TouchKind::contact, 1, 0},
                                     FakeTouch{TouchKind::release, 1, 0}));
  EXPECT_THAT(log.at(LogLevel::warning), IsEmpty());
}

TEST_F(HidSocketWorkerTest, DrainThatTakesTooLongCancelsTheWorker) {
  holdNext = false;
  handlers.button = [this](std::string name, std::string state) -> awaitable<void> {
    co_await device_services::testing::sleepFor(150ms);
    record(name + ":" + state);
  };
  // The drain is 50 ms and one operation may take 200 ms, so the worker has about 250 ms after the
  // close. At 150 ms a button, "lock" finishes, "mute" is cut off while running and "siri" is
  // still queued: hence pending=1 and a single record.
  startServer(HidLimits{64, 8, 0.05, 0.2});
  {
    Client client(path);
    client.write(join({buttonFrame("lock", false), buttonFrame("mute", false), buttonFrame("siri", false)}));
    std::this_thread::sleep_for(20ms);
  }
  // The releases get one operation time beyond the drain; what is still queued then is cancelled.
  ASSERT_TRUE(eventually([&] { return !log.at(LogLevel::warning).empty(); }));
  EXPECT_THAT(log.at(LogLevel::warning),
              ElementsAre("HID worker drain timed out (" + path + "); pending=1 touch=0 — cancelling"));
  EXPECT_THAT(recorded(), ElementsAre("lock:release"));
  // The server itself carries on.
  Client next(path);
  next.write(buttonFrame("mute", true));
  ASSERT_TRUE(eventually([&] { return recorded().size() == 2; }));
  EXPECT_THAT(recorded(), ElementsAre("lock:release", "mute:press"));
}

TEST_F(HidSocketWorkerTest, StopDrainsWhatIsQueuedAndEndsEveryConnection) {
  startServer();
  Client client(path);
  client.write(buttonFrame("volume-up", true));
  ASSERT_TRUE(eventually([&] { return stall.entered(); }));
  client.write(buttonFrame("volume-up", false));
  std::this_thread::sleep_for(20ms);
  // Posted before stop() is started on the same io thread, so the hold ends normally and the drain
  // has a press to finish and a release to send.
  stall.release();
  onIo(server->stop());
  // stop() completes after the drain, so the record can be compared at once without polling.
  EXPECT_THAT(recorded(), ElementsAre("volume-up:press", "volume-up:release"));
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_FALSE(std::filesystem::exists(path));
  server.reset();
}

TEST_F(HidSocketWorkerTest, FailuresAreCountedPerConnectionAndLoggedAtTheFirstAndEveryTwentyFifth) {
  holdNext = false;
  // Filled here before the server starts and used on the io thread afterwards, so no lock is
  // needed. It lives on this stack, so the test waits until the handler has used it up.
  std::deque<std::exception_ptr> outcomes;
  for (int i = 0; i < 25; ++i) outcomes.push_back(testing::failure(std::system_error(asio::error::broken_pipe)));
  // A success ends a streak.
  for (const std::exception_ptr& failed : {testing::failure(std::system_error(EACCES, std::system_category())),
                                           testing::failure(std::logic_error("bad state")),
                                           testing::failure(std::system_error(asio::error::eof))}) {
    // The null entry is a success between failures. It puts the count back to zero, so each of the
    // three later failures is logged as ×1.
    outcomes.push_back(nullptr);
    outcomes.push_back(failed);
  }
  handlers.instant = [&outcomes](bool) -> awaitable<void> {
    std::exception_ptr next = outcomes.front();
    // Taken off before the throw; otherwise the same failure would come back for every later
    // frame.
    outcomes.pop_front();
    if (next) std::rethrow_exception(next);
    co_return;
  };
  startServer();
  Client client(path);
  Bytes frames;
  const std::size_t operations = outcomes.size();
  // One soft instant for each outcome: 25 + 3 × 2 = 31 frames of two bytes.
  for (std::size_t i = 0; i < operations; ++i) frames.insert(frames.end(), {0x03, 0x00});
  client.write(frames);
  ASSERT_TRUE(eventually([&] { return readOnIo([&] { return outcomes.empty(); }); }));
  ASSERT_TRUE(eventually([&] { return log.at(LogLevel::warning).size() == 4; }));
  // Broken pipe is logged at the 1st and the 25th in a row, with nothing for the 23 between.
  // Permission denied is also a system_error but not a transport error, so its line says nothing
  // of dropping queued contacts.
  EXPECT_THAT(log.at(LogLevel::warning),
              ElementsAre("HID job transport error ×1 (" + path + "): Broken pipe — dropping queued contacts",
                          "HID job transport error ×25 (" + path + "): Broken pipe — dropping queued contacts",
                          "HID job OSError ×1 (" + path + "): Permission denied",
                          "HID job transport error ×1 (" + path + "): End of file — dropping queued contacts"));
  // An exception that is not a system error goes to the error level, with its type and text below
  // the first line.
  const auto errors = log.at(LogLevel::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("HID job failed ×1 (" + path + ")\n"));
  EXPECT_THAT(errors[0], ::testing::HasSubstr("std::logic_error: bad state"));
}

}  // namespace
}  // namespace tessaray_engine
