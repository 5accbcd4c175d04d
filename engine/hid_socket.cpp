#include "hid_socket.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "accept_loop.h"
#include "async_event.h"
#include "deadline.h"
#include "engine_log.h"
#include "failure_trace.h"
#include "held_input.h"
#include "hid_delivery.h"
#include "text_format.h"

// Awaited calls are built in statements of their own ("auto task = f(...); co_await
// std::move(task);"): GCC 12 destroys the temporaries of a co_await expression twice.

namespace tessaray_engine {

using asio::awaitable;
using asio::use_awaitable;
using device_services::AsyncEvent;

namespace hid_frame {
namespace {

std::uint16_t littleEndian(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// The writer cuts texts on bytes, so a character may arrive split: replace, never fail.
std::string utf8Text(std::span<const std::uint8_t> bytes) {
  std::string text;
  icu::UnicodeString::fromUTF8(icu::StringPiece(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::int32_t>(bytes.size())))
      .toUTF8String(text);
  return text;
}

}  // namespace

Decoded decode(std::span<const std::uint8_t> bytes) {
  Decoded decoded;
  if (bytes.empty()) return decoded;
  const std::uint8_t command = bytes[0];
  const auto complete = [&](std::size_t length, Frame frame) {
    decoded.status = Decoded::Status::frame;
    decoded.frame = std::move(frame);
    decoded.consumed = length;
    return decoded;
  };
  switch (command) {
    case CMD_TOUCH:
      if (bytes.size() < 6) return decoded;
      return complete(6, Touch{bytes[1] != 0, littleEndian(bytes, 2), littleEndian(bytes, 4)});
    case CMD_BUTTON: {
      if (bytes.size() < 2) return decoded;
      const std::size_t length = bytes[1];
      if (bytes.size() < 3 + length) return decoded;
      return complete(3 + length, Button{utf8Text(bytes.subspan(2, length)), bytes[2 + length] != 0});
    }
    case CMD_INSTANT:
      if (bytes.size() < 2) return decoded;
      return complete(2, Instant{bytes[1] != 0});
    case CMD_MUSIC:
      if (bytes.size() < 2) return decoded;
      return complete(2, Music{bytes[1] != 0});
    case CMD_KEY: {
      if (bytes.size() < 6) return decoded;
      const std::size_t length = bytes[5];
      if (bytes.size() < 6 + length) return decoded;
      return complete(6 + length, Key{(bytes[1] & 1) != 0, littleEndian(bytes, 2), bytes[4],
                                      utf8Text(bytes.subspan(6, length))});
    }
    case CMD_KEYBOARD_RESET:
      return complete(1, KeyboardReset{});
    case CMD_ACKNOWLEDGE:
      if (bytes.size() < 2) return decoded;
      return complete(2, Acknowledge{bytes[1]});
    default:
      decoded.status = Decoded::Status::unknownCommand;
      decoded.commandByte = command;
      return decoded;
  }
}

std::array<std::uint8_t, acknowledgementBytes> acknowledgement(std::uint32_t frame, Delivery delivery,
                                                               std::uint32_t link) {
  std::array<std::uint8_t, acknowledgementBytes> bytes{ACK_FRAME};
  for (int i = 0; i < 4; ++i) {
    bytes[1 + i] = static_cast<std::uint8_t>(frame >> (8 * i));
    bytes[6 + i] = static_cast<std::uint8_t>(link >> (8 * i));
  }
  bytes[5] = static_cast<std::uint8_t>(delivery);
  return bytes;
}

}  // namespace hid_frame

namespace {

// The entry that takes another's place answers for its frames too.
void absorb(TouchQueue::Entry& into, const TouchQueue::Entry& from) {
  into.frames.insert(into.frames.end(), from.frames.begin(), from.frames.end());
}

}  // namespace

std::size_t TouchQueue::push(bool contact, int x, int y, std::uint32_t frame, std::uint64_t order) {
  Entry entry{contact, x, y, contact && !lastWasContact_, {}, order};
  if (frame != 0) entry.frames.push_back(frame);
  lastWasContact_ = contact;
  if (!entries_.empty()) {
    Entry& back = entries_.back();
    if (contact && !entry.down && back.contact && !back.down && !fenced_) {
      back.x = x;
      back.y = y;
      merged_.insert(merged_.end(), back.frames.begin(), back.frames.end());
      back.frames = std::move(entry.frames);
      return 0;
    }
    // The phone has no finger left to lift.
    if (!contact && !back.contact) {
      absorb(back, entry);
      return 0;
    }
  }
  entries_.push_back(entry);
  fenced_ = false;
  std::size_t dropped = 0;
  while (entries_.size() > limit_) {
    const std::optional<std::size_t> made = makeRoom();
    if (!made) break;
    dropped += *made;
  }
  return dropped;
}

std::optional<std::size_t> TouchQueue::makeRoom() {
  const auto isDown = [](const Entry& entry) { return entry.down; };
  const auto isRelease = [](const Entry& entry) { return !entry.contact; };
  const auto down = std::find_if(entries_.begin(), entries_.end(), isDown);
  if (down != entries_.end()) {
    const auto release = std::find_if(down, entries_.end(), isRelease);
    if (release != entries_.end()) {
      const auto contacts = static_cast<std::size_t>(release - down);
      std::for_each(down, release + 1, [this](const Entry& entry) { drop(entry); });
      entries_.erase(down, release + 1);
      return contacts;
    }
  }
  const auto move = std::find_if(entries_.begin(), entries_.end(),
                                 [](const Entry& entry) { return entry.contact && !entry.down; });
  if (move != entries_.end()) {
    drop(*move);
    entries_.erase(move);
    return 1;
  }
  if (down != entries_.end()) {
    drop(*down);
    const auto next = entries_.erase(down);
    if (next != entries_.end() && next->contact) next->down = true;
    if (next == entries_.end()) lastWasContact_ = false;
    return 1;
  }
  // Only releases, never two in a row: nothing left that the phone could miss.
  return std::nullopt;
}

TouchQueue::Entry TouchQueue::pop() {
  const Entry entry = entries_.front();
  entries_.pop_front();
  return entry;
}

std::size_t TouchQueue::dropContacts() {
  std::size_t contacts = 0;
  std::deque<Entry> releases;
  for (Entry& entry : entries_) {
    if (entry.contact) {
      ++contacts;
      drop(entry);
    } else if (!releases.empty()) {
      absorb(releases.back(), entry);  // only releases are left: one lifts the finger
    } else {
      releases.push_back(std::move(entry));
    }
  }
  entries_ = std::move(releases);
  lastWasContact_ = false;
  return contacts;
}

void TouchQueue::drop(const Entry& entry) { dropped_.insert(dropped_.end(), entry.frames.begin(), entry.frames.end()); }

std::vector<std::uint32_t> TouchQueue::takeDropped() { return std::exchange(dropped_, {}); }

std::vector<std::uint32_t> TouchQueue::takeMerged() { return std::exchange(merged_, {}); }

bool TouchQueue::holdsRelease() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& entry) { return !entry.contact; });
}

namespace {

using Socket = asio::local::stream_protocol::socket;

// A time limit from the environment; beyond a billion seconds (or not a number) it is as good as
// none, and converting more would overflow the clock's ticks.
std::chrono::steady_clock::duration seconds(double value) {
  constexpr double longest = 1e9;
  const double bounded = std::isnan(value) || value >= longest ? longest : std::max(value, 0.0);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));
}

// The failure's trace, on the lines after a log message.
std::string trace(const std::exception_ptr& error) {
  const std::string report = failureReport(error);
  const std::size_t firstLine = report.find('\n');
  return firstLine == std::string::npos ? std::string() : report.substr(firstLine);
}

enum class FailureKind { transport, system, other };

// How the worker reports a failed operation: a connection that broke, another operating-system
// error, or anything else.
FailureKind failureKind(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& exception) {
    const std::error_code code = exception.code();
    if (code == asio::error::eof) return FailureKind::transport;
    const int number = systemErrorNumber(code);
    if (number == EPIPE || number == ECONNRESET || number == ECONNABORTED) return FailureKind::transport;
    return FailureKind::system;
  } catch (...) {
    return FailureKind::other;
  }
}

bool everyNth(int count, int n) { return count == 1 || count % n == 0; }

const char* touchKind(const TouchQueue::Entry& touch) { return touch.contact ? "contact" : "release"; }

enum class JobKind {
  press,    // key down, button press: stale once the phone has hung
  release,  // key up, button release, keyboard reset: never dropped
  other,    // picture refresh, music-safe
};

struct Job {
  std::function<awaitable<void>()> run;
  JobKind kind = JobKind::other;
  // The frame, for what it presses or lets go.
  hid_frame::Frame input;
  std::uint32_t frame = 0;  // its number on an acknowledging connection, else 0
  std::uint64_t order = 0;  // its place among all the input of its connection
  bool releases() const { return kind == JobKind::release; }
};

// Frames read but not yet acknowledged to a peer that takes its acknowledgements: beyond this
// the connection is read no further until the peer reads what it was told, so that a writer that
// never reads holds neither the engine's memory nor the input it sent (it waits in the socket).
constexpr std::size_t acknowledgementBacklog = 4096;

struct HidConnection : std::enable_shared_from_this<HidConnection> {
  HidConnection(const asio::any_io_executor& executor, Socket socket, std::size_t touchLimit)
      : socket(std::move(socket)),
        touches(touchLimit),
        wake(executor),
        room(executor),
        workerFinished(executor),
        acknowledgementsRead(executor) {}

  Socket socket;
  std::string peer;
  TouchQueue touches;
  std::deque<Job> jobs;
  AsyncEvent wake;            // something queued, or the connection closed
  AsyncEvent room;            // the worker took a job
  AsyncEvent workerFinished;  // the worker ended
  bool closed = false;
  bool stopping = false;  // the server stops: read no more
  bool workerDone = false;
  std::exception_ptr workerFailure;
  asio::cancellation_signal workerCancel;
  int droppedJobs = 0;
  engine_log::ThrottledCount droppedContacts;
  int failureStreak = 0;
  std::uint64_t inputsQueued = 0;  // touches and jobs, numbering their places in the order written
  // Protocol 2: the frames counted so far, what is still to be written back, and how many frames
  // the peer has not yet been told of (read, but their acknowledgement not yet taken).
  bool acknowledging = false;
  std::uint32_t received = 0;
  std::vector<std::array<std::uint8_t, hid_frame::acknowledgementBytes>> outbox;
  bool writingAcknowledgements = false;
  std::size_t untold = 0;
  AsyncEvent acknowledgementsRead;  // a write of acknowledgements ended
  bool pausedForAcknowledgements = false;  // logged once
  bool owesAcknowledgements() const { return acknowledging && untold >= acknowledgementBacklog && !stopping; }
};

}  // namespace

struct HidSocketServer::State {
  State(asio::any_io_executor executor, std::string path, HidLimits limits, HidHandlers handlers)
      : executor(executor),
        path(std::move(path)),
        limits(limits),
        handlers(std::move(handlers)),
        acceptor(executor),
        connectionBound(hidConnectionBound),
        acceptorFinished(executor),
        connectionsChanged(executor) {}

  asio::any_io_executor executor;
  std::string path;
  HidLimits limits;
  HidHandlers handlers;

  asio::local::stream_protocol::acceptor acceptor;
  ConnectionBound connectionBound;
  bool accepting = false;
  AsyncEvent acceptorFinished;
  std::set<std::shared_ptr<HidConnection>> connections;
  AsyncEvent connectionsChanged;
  HeldInput held;

  bool bound = false;
  dev_t device = 0;
  ino_t inode = 0;

  // Removes the socket file only while it is still the one we bound, so that a later engine's
  // socket at the same path survives our exit.
  void removeSocketFile() {
    if (!bound) return;
    bound = false;
    struct stat current {};
    if (::lstat(path.c_str(), &current) == 0 && current.st_dev == device && current.st_ino == inode) {
      ::unlink(path.c_str());
    }
  }

  void closeEverything() {
    std::error_code ignored;
    acceptor.close(ignored);
    for (const auto& connection : connections) {
      connection->stopping = true;
      connection->socket.close(ignored);
      connection->room.notify();
      connection->acknowledgementsRead.notify();
    }
  }
};

namespace {

using ServerState = HidSocketServer::State;

bool isFrameAcknowledgement(const std::array<std::uint8_t, hid_frame::acknowledgementBytes>& record) {
  return record[0] == hid_frame::ACK_FRAME;
}

// Writes what the outbox holds, batch by batch. A batch leaves the outbox before its write, so
// that nothing queued meanwhile is touched by the write's end.
awaitable<void> writeAcknowledgements(std::shared_ptr<HidConnection> connection) {
  std::vector<std::uint8_t> bytes;
  while (!connection->outbox.empty() && connection->acknowledging) {
    const auto batch = std::exchange(connection->outbox, {});
    bytes.clear();
    for (const auto& record : batch) bytes.insert(bytes.end(), record.begin(), record.end());
    const auto frames = static_cast<std::size_t>(std::count_if(batch.begin(), batch.end(), isFrameAcknowledgement));
    std::error_code error;
    co_await asio::async_write(connection->socket, asio::buffer(bytes), asio::redirect_error(use_awaitable, error));
    if (error) {
      // The peer is gone or cannot take them: nothing more to tell, and its frames are read on.
      connection->acknowledging = false;
      connection->outbox.clear();
    } else {
      connection->untold -= std::min(frames, connection->untold);
    }
    connection->acknowledgementsRead.notify();
  }
  connection->writingAcknowledgements = false;
}

void send(const asio::any_io_executor& executor, HidConnection& connection,
          const std::array<std::uint8_t, hid_frame::acknowledgementBytes>& record) {
  if (!connection.acknowledging) return;
  connection.outbox.push_back(record);
  if (connection.writingAcknowledgements) return;
  connection.writingAcknowledgements = true;
  asio::co_spawn(executor, writeAcknowledgements(connection.shared_from_this()), asio::detached);
}

std::uint32_t currentLink(const HidHandlers& handlers) { return handlers.link ? handlers.link() : 0; }

void acknowledge(const ServerState& server, HidConnection& connection, std::uint32_t frame, hid_frame::Delivery delivery) {
  if (frame == 0) return;
  send(server.executor, connection, hid_frame::acknowledgement(frame, delivery, currentLink(server.handlers)));
}

void acknowledgeDroppedTouches(const ServerState& server, HidConnection& connection) {
  for (const std::uint32_t frame : connection.touches.takeDropped()) {
    acknowledge(server, connection, frame, hid_frame::Delivery::dropped);
  }
  for (const std::uint32_t frame : connection.touches.takeMerged()) {
    acknowledge(server, connection, frame, hid_frame::Delivery::late);
  }
}

// The answer to CMD_ACKNOWLEDGE: the command and the engine's version, padded to the size of an
// acknowledgement, so that everything the engine writes back comes in records of one size.
void startAcknowledging(const ServerState& server, HidConnection& connection) {
  connection.acknowledging = true;
  std::array<std::uint8_t, hid_frame::acknowledgementBytes> answer{};
  answer[0] = hid_frame::CMD_ACKNOWLEDGE;
  answer[1] = static_cast<std::uint8_t>(hidProtocolVersion);
  send(server.executor, connection, answer);
}

void reportDroppedContacts(const HidConnection& connection, long long count) {
  if (count == 0) return;
  engine_log::warning("HID touch queue full (" + connection.peer + "); dropped " + integerText(count) +
                      " contact(s)");
}

// A flood of touches would otherwise write a line per contact dropped.
void queueTouch(const ServerState& server, HidConnection& connection, const hid_frame::Touch& touch, std::uint32_t frame) {
  const std::size_t dropped =
      connection.touches.push(touch.contact, touch.x, touch.y, frame, ++connection.inputsQueued);
  acknowledgeDroppedTouches(server, connection);
  if (dropped == 0) return;
  reportDroppedContacts(connection, connection.droppedContacts.add(static_cast<long long>(dropped),
                                                                   std::chrono::steady_clock::now()));
}

// What a phone that hung, or a connection that ended, no longer needs: contacts and presses.
// Their releases stay and still go out.
void dropStaleInput(const ServerState& server, HidConnection& connection) {
  connection.touches.dropContacts();
  acknowledgeDroppedTouches(server, connection);
  std::erase_if(connection.jobs, [&](const Job& job) {
    if (job.kind != JobKind::press) return false;
    acknowledge(server, connection, job.frame, hid_frame::Delivery::dropped);
    return true;
  });
  connection.room.notify();
}

void countDroppedJob(HidConnection& connection) {
  ++connection.droppedJobs;
  if (everyNth(connection.droppedJobs, 32)) {
    engine_log::warning("HID job queue full (" + connection.peer + "); dropped " +
                        integerText(connection.droppedJobs) + " job(s)");
  }
}

// False when the job has to wait for room: the queue is full of releases.
bool queueJob(ServerState& server, HidConnection& connection, Job& job) {
  auto& queue = connection.jobs;
  if (queue.size() < server.limits.pending || connection.stopping) {
    queue.push_back(std::move(job));
    return true;
  }
  if (!job.releases()) {
    countDroppedJob(connection);
    acknowledge(server, connection, job.frame, hid_frame::Delivery::dropped);
    return true;
  }
  const auto pressing =
      std::find_if(queue.begin(), queue.end(), [](const Job& queued) { return !queued.releases(); });
  if (pressing == queue.end()) return false;
  acknowledge(server, connection, pressing->frame, hid_frame::Delivery::dropped);
  queue.erase(pressing);
  countDroppedJob(connection);
  queue.push_back(std::move(job));
  return true;
}

// The job a frame asks for; none when its handler is not bound.
std::optional<Job> jobFor(const HidHandlers& handlers, const hid_frame::Frame& frame) {
  using namespace hid_frame;
  if (const auto* button = std::get_if<Button>(&frame)) {
    if (!handlers.button) return std::nullopt;
    return Job{[handler = handlers.button, name = button->name, press = button->press] {
                 return handler(name, press ? "press" : "release");
               },
               button->press ? JobKind::press : JobKind::release, frame};
  }
  if (const auto* instant = std::get_if<Instant>(&frame)) {
    if (!handlers.instant) return std::nullopt;
    return Job{[handler = handlers.instant, hard = instant->hard] { return handler(hard); }, JobKind::other, frame};
  }
  if (const auto* music = std::get_if<Music>(&frame)) {
    if (!handlers.music) return std::nullopt;
    return Job{[handler = handlers.music, on = music->on] { return handler(on); }, JobKind::other, frame};
  }
  if (const auto* key = std::get_if<Key>(&frame)) {
    if (!handlers.key) return std::nullopt;
    return Job{[handler = handlers.key, down = key->down, usage = key->usage, mods = key->mods,
                character = key->character] { return handler(down, usage, character, mods); },
               key->down ? JobKind::press : JobKind::release, frame};
  }
  // What is left is the keyboard reset.
  if (!handlers.keyboardReset) return std::nullopt;
  return Job{[handler = handlers.keyboardReset] { return handler(); }, JobKind::release, frame};
}

// False for a frame nobody handles: the connection ends there.
awaitable<bool> queueFrame(std::shared_ptr<ServerState> server, std::shared_ptr<HidConnection> connection,
                           hid_frame::Frame frame) {
  if (std::holds_alternative<hid_frame::Acknowledge>(frame)) {
    if (!connection->acknowledging) startAcknowledging(*server, *connection);
    co_return true;
  }
  const std::uint32_t number = connection->acknowledging ? ++connection->received : 0;
  if (number != 0) ++connection->untold;
  if (auto* touch = std::get_if<hid_frame::Touch>(&frame)) {
    if (!server->handlers.touch) co_return false;
    queueTouch(*server, *connection, *touch, number);
    connection->wake.notify();
    co_return true;
  }
  std::optional<Job> job = jobFor(server->handlers, frame);
  if (!job) co_return false;
  job->frame = number;
  job->order = ++connection->inputsQueued;
  connection->touches.fence();
  while (!queueJob(*server, *connection, *job)) {
    try {
      co_await connection->room.wait();
    } catch (const std::system_error&) {
      // Never cancelled on purpose; the loop re-checks either way.
    }
  }
  connection->wake.notify();
  co_return true;
}

awaitable<void> readFrames(std::shared_ptr<ServerState> server, std::shared_ptr<HidConnection> connection) {
  std::array<std::uint8_t, 4096> buffer;
  static_assert(sizeof buffer >= hid_frame::maximumFrameBytes);
  std::size_t filled = 0;
  for (;;) {
    if (connection->stopping) co_return;
    std::error_code error;
    const std::size_t received = co_await connection->socket.async_read_some(
        asio::buffer(buffer.data() + filled, buffer.size() - filled), asio::redirect_error(use_awaitable, error));
    if (error) {
      // End of input, a reset, or our own stop end reading quietly; an incomplete frame is lost.
      const bool quiet = connection->stopping || error == asio::error::eof ||
                         error == asio::error::connection_reset || error == asio::error::operation_aborted;
      if (!quiet) engine_log::debug("HID reader error (" + connection->peer + "): " + error.message());
      co_return;
    }
    filled += received;
    std::size_t offset = 0;
    while (offset < filled) {
      if (connection->owesAcknowledgements() && !std::exchange(connection->pausedForAcknowledgements, true)) {
        engine_log::warning("HID " + connection->peer + " reads no acknowledgements — its input waits until it does");
      }
      while (connection->owesAcknowledgements()) {
        try {
          auto waiting = connection->acknowledgementsRead.wait();
          co_await std::move(waiting);
        } catch (const std::system_error&) {
          // Never cancelled on purpose; the loop re-checks either way.
        }
      }
      if (connection->stopping) co_return;
      hid_frame::Decoded decoded = hid_frame::decode(std::span(buffer.data() + offset, filled - offset));
      if (decoded.status == hid_frame::Decoded::Status::incomplete) break;
      bool handled = false;
      if (decoded.status == hid_frame::Decoded::Status::frame) {
        auto queueing = queueFrame(server, connection, std::move(decoded.frame));
        handled = co_await std::move(queueing);
      }
      if (!handled) {
        const std::uint8_t command = buffer[offset];
        static constexpr char digits[] = "0123456789abcdef";
        const std::string hex{'0', 'x', digits[command >> 4], digits[command & 0xF]};
        engine_log::warning("HID unknown cmd=" + hex + " from " + connection->peer + " — closing");
        co_return;
      }
      offset += decoded.consumed;
    }
    std::memmove(buffer.data(), buffer.data() + offset, filled - offset);
    filled -= offset;
  }
}

awaitable<hid_frame::Delivery> runOperation(std::shared_ptr<ServerState> server, std::shared_ptr<HidConnection> connection,
                                            std::string label, std::function<awaitable<void>()> operation) {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  bool timedOut = false;
  std::exception_ptr failure;
  try {
    auto bounded = beforeDeadline(operation(), std::chrono::steady_clock::now() + seconds(server->limits.jobSeconds),
                                  label);
    co_await std::move(bounded);
  } catch (const TimedOut&) {
    timedOut = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // The drain gave up on this worker: end here instead of counting the cancellation.
  if (cancellation.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);

  const std::string& peer = connection->peer;
  if (timedOut) {
    engine_log::warning("HID " + label + " timed out after " + fixedText(server->limits.jobSeconds, 1) + "s (" +
                        peer + ")");
    // What was queued behind a hang is stale when the phone comes back.
    dropStaleInput(*server, *connection);
    co_return hid_frame::Delivery::timedOut;
  }
  if (!failure) {
    connection->failureStreak = 0;
    co_return hid_frame::Delivery::delivered;
  }
  // Not sending the rest of a press the phone has let go of is no failure of this connection.
  if (isInputCut(failure)) co_return hid_frame::Delivery::cut;
  const int streak = ++connection->failureStreak;
  const bool report = everyNth(streak, 25);
  if (isInputNotDelivered(failure)) {
    if (report) {
      engine_log::info("HID " + label + " not delivered ×" + integerText(streak) + " (" + peer +
                       "): " + failureMessage(failure));
    }
    co_return hid_frame::Delivery::notDelivered;
  }
  switch (failureKind(failure)) {
    case FailureKind::transport:
      connection->touches.dropContacts();
      if (report) {
        engine_log::warning("HID " + label + " transport error ×" + integerText(streak) + " (" + peer +
                            "): " + failureMessage(failure) + " — dropping queued contacts");
      }
      break;
    case FailureKind::system:
      connection->touches.dropContacts();
      if (report) {
        engine_log::warning("HID " + label + " OSError ×" + integerText(streak) + " (" + peer +
                            "): " + failureMessage(failure));
      }
      break;
    case FailureKind::other:
      if (report) {
        engine_log::error("HID " + label + " failed ×" + integerText(streak) + " (" + peer + ")" + trace(failure));
      }
      break;
  }
  acknowledgeDroppedTouches(*server, *connection);
  co_return hid_frame::Delivery::notDelivered;
}

// Whether the oldest input the connection has queued is a touch.
bool touchComesFirst(const HidConnection& connection) {
  if (connection.touches.empty()) return false;
  return connection.jobs.empty() || connection.touches.entries().front().order < connection.jobs.front().order;
}

// One operation at a time, the oldest of either queue, until the connection has closed and both
// queues are empty: the phone gets a connection's input in the order it was written (a key never
// overtakes a touch written before it).
awaitable<void> runWorker(std::shared_ptr<ServerState> server, std::shared_ptr<HidConnection> connection) {
  for (;;) {
    if (connection->closed && connection->touches.empty() && connection->jobs.empty()) co_return;
    bool ran = false;
    if (touchComesFirst(*connection)) {
      const TouchQueue::Entry touch = connection->touches.pop();
      // Its press already ended on the writer's side: the phone gets it without its timing.
      const bool late = touch.contact && connection->touches.holdsRelease();
      const std::string kind = touchKind(touch);
      server->held.note(connection.get(), hid_frame::Touch{touch.contact, static_cast<std::uint16_t>(touch.x),
                                                           static_cast<std::uint16_t>(touch.y)});
      auto running = runOperation(server, connection, "touch:" + kind, [handler = server->handlers.touch, kind, touch] {
        return handler(kind, touch.x, touch.y);
      });
      hid_frame::Delivery delivery = co_await std::move(running);
      if (late && delivery == hid_frame::Delivery::delivered) delivery = hid_frame::Delivery::late;
      for (const std::uint32_t frame : touch.frames) acknowledge(*server, *connection, frame, delivery);
      ran = true;
    } else if (!connection->jobs.empty()) {
      Job job = std::move(connection->jobs.front());
      connection->jobs.pop_front();
      connection->room.notify();
      server->held.note(connection.get(), job.input);
      auto running = runOperation(server, connection, "job", std::move(job.run));
      const hid_frame::Delivery delivery = co_await std::move(running);
      acknowledge(*server, *connection, job.frame, delivery);
      ran = true;
    }
    if (ran) continue;
    if (connection->closed) co_return;
    co_await connection->wake.wait();
  }
}

awaitable<void> workerEnded(std::shared_ptr<HidConnection> connection) {
  while (!connection->workerDone) co_await connection->workerFinished.wait();
}

// An application that went mid-drag or with a key down never sends the release: what its
// connection still holds goes up once the connection's own input has been delivered.
awaitable<void> letGo(std::shared_ptr<ServerState> server, std::shared_ptr<HidConnection> connection) {
  const HeldInput::Left left = server->held.take(connection.get());
  if (left.empty()) co_return;
  engine_log::info("HID " + connection->peer + " closed holding " + left.describe() + " — releasing");
  const HidHandlers& handlers = server->handlers;
  if (left.finger && handlers.touch) {
    auto lifting = runOperation(server, connection, "touch:release", [handler = handlers.touch, at = *left.finger] {
      return handler("release", at.x, at.y);
    });
    co_await std::move(lifting);
  }
  for (const hid_frame::Key& key : left.keys) {
    if (!handlers.key) break;
    auto releasing = runOperation(server, connection, "key", [handler = handlers.key, key] {
      return handler(false, key.usage, key.character, key.mods);
    });
    co_await std::move(releasing);
  }
  for (const std::string& name : left.buttons) {
    if (!handlers.button) break;
    auto releasing = runOperation(server, connection, "button:" + name, [handler = handlers.button, name] {
      return handler(name, "release");
    });
    co_await std::move(releasing);
  }
}

awaitable<void> serveConnection(std::shared_ptr<ServerState> server, std::shared_ptr<HidConnection> connection) {
  std::error_code error;
  const auto peer = connection->socket.remote_endpoint(error);
  connection->peer = !error && !peer.path().empty() ? peer.path() : server->path;

  asio::co_spawn(server->executor, runWorker(server, connection),
                 asio::bind_cancellation_slot(connection->workerCancel.slot(), [connection](std::exception_ptr failure) {
                   connection->workerDone = true;
                   connection->workerFailure = failure;
                   connection->workerFinished.notify();
                 }));

  auto reading = readFrames(server, connection);
  co_await std::move(reading);

  connection->closed = true;
  connection->wake.notify();
  const auto drain = [&](double limit) -> awaitable<bool> {
    try {
      auto draining = beforeDeadline(workerEnded(connection), std::chrono::steady_clock::now() + seconds(limit), "drain");
      co_await std::move(draining);
    } catch (const TimedOut&) {
      co_return false;
    }
    co_return true;
  };
  auto draining = drain(server->limits.drainSeconds);
  bool drained = co_await std::move(draining);
  if (!drained) {
    // A slow phone: the releases queued still go out, within one more operation time.
    dropStaleInput(*server, *connection);
    auto releasing = drain(server->limits.jobSeconds);
    drained = co_await std::move(releasing);
  }
  if (!drained) {
    engine_log::warning("HID worker drain timed out (" + connection->peer + "); pending=" +
                        integerText(static_cast<long long>(connection->jobs.size())) +
                        " touch=" + integerText(static_cast<long long>(connection->touches.size())) +
                        " — cancelling");
    connection->workerCancel.emit(asio::cancellation_type::terminal);
    auto ending = workerEnded(connection);
    co_await std::move(ending);
  } else if (connection->workerFailure) {
    engine_log::error("HID worker drain failed (" + connection->peer + ")" + trace(connection->workerFailure));
  }
  auto lettingGo = letGo(server, connection);
  co_await std::move(lettingGo);
  reportDroppedContacts(*connection, connection->droppedContacts.flush());
  if (connection->droppedJobs > 0) {
    engine_log::warning("HID session " + connection->peer + " dropped " + integerText(connection->droppedJobs) +
                        " job(s) to queue limits");
  }
  connection->socket.close(error);
  server->connections.erase(connection);
  server->connectionsChanged.notify();
}

awaitable<void> acceptInput(std::shared_ptr<ServerState> server) {
  auto accepting = acceptConnections<asio::local::stream_protocol>(
      server->acceptor, server->connectionBound, "HID socket", [server](Socket socket, ConnectionBound::Slot slot) {
        auto connection = std::make_shared<HidConnection>(server->executor, std::move(socket), server->limits.touch);
        server->connections.insert(connection);
        asio::co_spawn(server->executor, holdingSlot(std::move(slot), serveConnection(server, connection)),
                       asio::detached);
      });
  co_await std::move(accepting);
}

}  // namespace

HidSocketServer::HidSocketServer(asio::any_io_executor executor, std::string path, HidLimits limits,
                                 HidHandlers handlers)
    : state_(std::make_shared<ServerState>(std::move(executor), std::move(path), limits, std::move(handlers))) {
  if (limits.pending < 1 || limits.touch < 1) throw std::invalid_argument("HID queue bounds must be at least 1");
}

HidSocketServer::~HidSocketServer() {
  state_->closeEverything();
  state_->removeSocketFile();
}

void HidSocketServer::start() {
  ServerState& server = *state_;
  if (server.path.empty() || server.path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    throw std::system_error(std::make_error_code(std::errc::filename_too_long), "HID socket " + server.path);
  }
  ::unlink(server.path.c_str());  // a stale socket of an earlier run; failures do not matter

  const asio::local::stream_protocol::endpoint endpoint(server.path);
  std::error_code error;
  server.acceptor.open(endpoint.protocol(), error);
  if (!error) {
    // The file takes its mode at bind time; the mask makes it 0600 from the first instant.
    const mode_t previous = ::umask(0177);
    server.acceptor.bind(endpoint, error);
    ::umask(previous);
  }
  if (!error) {
    server.bound = true;
    struct stat created {};
    if (::lstat(server.path.c_str(), &created) == 0) {
      server.device = created.st_dev;
      server.inode = created.st_ino;
    }
    server.acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    server.closeEverything();
    server.removeSocketFile();
    throw std::system_error(error, "HID socket " + server.path);
  }

  engine_log::info("HID socket " + server.path + " protocol=v" + integerText(hidProtocolVersion) + " pending≤" +
                   integerText(static_cast<long long>(server.limits.pending)) + " touch≤" +
                   integerText(static_cast<long long>(server.limits.touch)) + " drain=" +
                   fixedText(server.limits.drainSeconds, 1) + "s");

  server.accepting = true;
  asio::co_spawn(server.executor, acceptInput(state_), [server = state_](std::exception_ptr) {
    server->accepting = false;
    server->acceptorFinished.notify();
  });
}

awaitable<void> HidSocketServer::stop() {
  const std::shared_ptr<ServerState> server = state_;
  server->closeEverything();
  while (server->accepting) co_await server->acceptorFinished.wait();
  while (!server->connections.empty()) co_await server->connectionsChanged.wait();
  server->removeSocketFile();
}

const std::string& HidSocketServer::path() const { return state_->path; }

}  // namespace tessaray_engine
