#pragma once

// The input socket: a Unix stream socket on which the application writes binary input frames
// and never waits for an answer. Each connection gets a reader that decodes the frames into a
// touch queue and a job queue, and a worker that runs them one at a time, fair between the two
// queues, through the handlers the engine binds.
//
// A connection that opens with CMD_ACKNOWLEDGE (protocol 2) is told what became of each later
// frame: one acknowledgement per frame, once the phone took it or it was given up. A connection
// that never sends it speaks protocol 1 and hears nothing. A protocol-2 peer that leaves 4096 of
// its frames untold (their acknowledgements not taken) is read no further until it reads them:
// its input waits in the socket, none of it dropped.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessaray_engine {

inline constexpr int hidProtocolVersion = 2;
// Input connections open at once: the application keeps one, and one more while a writer
// replaces another.
inline constexpr std::size_t hidConnectionBound = 16;

// A point of the phone's touch surface, in its 0..65535 units.
struct TouchPosition {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
};

// Bounds already raised to their minimums by the configuration reader (the server itself refuses
// queue bounds below 1).
struct HidLimits {
  std::size_t pending = 64;   // jobs queued per connection
  std::size_t touch = 8;      // touches queued per connection
  double drainSeconds = 2.0;  // allowed to drain a closed connection
  double jobSeconds = 5.0;    // allowed for one operation
};

// The six operations a frame can ask for; each runs on the engine's io_context. An empty
// handler makes its command unknown.
struct HidHandlers {
  std::function<asio::awaitable<void>(std::string kind, int x, int y)> touch;         // "contact"/"release"
  std::function<asio::awaitable<void>(std::string name, std::string state)> button;  // "press"/"release"
  std::function<asio::awaitable<void>(bool hard)> instant;
  std::function<asio::awaitable<void>(bool on)> music;
  std::function<asio::awaitable<void>(bool down, int usage, std::string character, int mods)> key;
  std::function<asio::awaitable<void>()> keyboardReset;
  // The phone connection the operations go out on now (an acknowledgement carries it); empty: 0.
  std::function<std::uint32_t()> link;
};

// One decoded frame. Texts are valid UTF-8 (bad bytes replaced by U+FFFD).
namespace hid_frame {

enum Command : std::uint8_t {
  CMD_TOUCH = 1,
  CMD_BUTTON = 2,
  CMD_INSTANT = 3,
  CMD_MUSIC = 4,
  CMD_KEY = 5,
  CMD_KEYBOARD_RESET = 6,
  // 0x10, version: acknowledge every later frame. The engine answers with a record of
  // acknowledgementBytes: 0x10, its version, eight zero bytes; then, for each later frame once it
  // is done with, ACK_FRAME, the frame's number (counted from 1 after the request, 32-bit
  // little-endian), its Delivery, and the phone connection it went out on (32-bit little-endian).
  CMD_ACKNOWLEDGE = 0x10,
  ACK_FRAME = 0x11,
};

// What became of one frame, as its acknowledgement says.
enum class Delivery : std::uint8_t {
  delivered = 0,     // the phone took it
  notDelivered = 1,  // the phone could not be reached, or refused it
  dropped = 2,       // given up to the queue limits, or as stale behind a hung phone
  timedOut = 3,      // the phone did not answer within the operation time
  late = 4,          // reached the phone, but not at its own time: a move merged into a later one, or a
                     // contact run when its press's release had already come (the engine fell behind)
  cut = 5,           // a contact not sent: its press was lifted when the phone's connection was lost
};

inline constexpr std::size_t acknowledgementBytes = 10;

struct Touch {
  bool contact = false;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const Touch&, const Touch&) = default;
};
struct Button {
  std::string name;
  bool press = false;
  friend bool operator==(const Button&, const Button&) = default;
};
struct Instant {
  bool hard = false;
  friend bool operator==(const Instant&, const Instant&) = default;
};
struct Music {
  bool on = false;
  friend bool operator==(const Music&, const Music&) = default;
};
struct Key {
  bool down = false;
  std::uint16_t usage = 0;
  std::uint8_t mods = 0;
  std::string character;
  friend bool operator==(const Key&, const Key&) = default;
};
struct KeyboardReset {
  friend bool operator==(const KeyboardReset&, const KeyboardReset&) = default;
};
struct Acknowledge {
  std::uint8_t version = 0;
  friend bool operator==(const Acknowledge&, const Acknowledge&) = default;
};

using Frame = std::variant<Touch, Button, Instant, Music, Key, KeyboardReset, Acknowledge>;

// The acknowledgement of frame number `frame`.
std::array<std::uint8_t, acknowledgementBytes> acknowledgement(std::uint32_t frame, Delivery delivery,
                                                               std::uint32_t link);

// The longest frame: a key with a 255-byte character.
inline constexpr std::size_t maximumFrameBytes = 6 + 255;

struct Decoded {
  enum class Status { frame, incomplete, unknownCommand };
  Status status = Status::incomplete;
  Frame frame;
  std::size_t consumed = 0;     // bytes of the frame, for Status::frame
  std::uint8_t commandByte = 0;  // for Status::unknownCommand
};

// Decodes the frame at the start of bytes; needs at most maximumFrameBytes of them.
Decoded decode(std::span<const std::uint8_t> bytes);

}  // namespace hid_frame

// The touches of one connection waiting for the phone. Moves coalesce (the latest position
// wins), but the first contact after a release is a touch-down and keeps its place, so a gesture
// starts where the user started it. Two releases in a row are one for the phone. When the queue
// is full, what goes is what the phone cannot miss: the oldest whole gesture that has not started
// (its touch-down up to its release), else the oldest move, else the oldest touch-down (its next
// contact starts the gesture instead). A release after a touch-down that went out is never
// dropped. A move merges only into a move queued after every other input of its connection, so
// that merging never carries a touch past a key or a button written before it.
class TouchQueue {
 public:
  struct Entry {
    bool contact = false;
    int x = 0;
    int y = 0;
    bool down = false;  // the first contact after a release
    // The numbers of the frames this entry answers for (releases merged into it); a move merged
    // into a later one is answered at once, as late.
    std::vector<std::uint32_t> frames;
    // Its place among all the input of its connection: a merged move keeps the older place.
    std::uint64_t order = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  explicit TouchQueue(std::size_t limit) : limit_(limit) {}

  // Answers how many contacts went to make room. `frame` numbers the frame (0: none); `order`
  // is the touch's place among its connection's input.
  std::size_t push(bool contact, int x, int y, std::uint32_t frame = 0, std::uint64_t order = 0);
  // Input of another kind was queued after the newest entry: later moves no longer merge into it.
  void fence() { fenced_ = true; }
  Entry pop();
  // Drops every contact queued, keeping the releases; answers how many went.
  std::size_t dropContacts();
  // The numbers of the frames dropped since the last call.
  std::vector<std::uint32_t> takeDropped();
  // The numbers of the moves merged into a later position since the last call.
  std::vector<std::uint32_t> takeMerged();
  // Whether a release waits in the queue.
  bool holdsRelease() const;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const std::deque<Entry>& entries() const { return entries_; }

 private:
  std::optional<std::size_t> makeRoom();

  void drop(const Entry& entry);

  std::size_t limit_;
  std::deque<Entry> entries_;
  std::vector<std::uint32_t> dropped_;
  std::vector<std::uint32_t> merged_;
  bool lastWasContact_ = false;  // of the touches given so far
  bool fenced_ = false;          // the newest entry takes no later move
};

class HidSocketServer {
 public:
  HidSocketServer(asio::any_io_executor executor, std::string path, HidLimits limits, HidHandlers handlers);
  // Closes what is still open without waiting; call stop() first.
  ~HidSocketServer();
  HidSocketServer(const HidSocketServer&) = delete;
  HidSocketServer& operator=(const HidSocketServer&) = delete;

  // Removes a stale file at the path, listens there (mode 0600) and logs the bounds. Throws
  // std::system_error when the socket cannot be bound.
  void start();
  // Closes the listener, ends reading on every connection (what they queued is still drained
  // within the drain time), waits for them, and removes the socket file if it is still ours.
  asio::awaitable<void> stop();

  const std::string& path() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessaray_engine
