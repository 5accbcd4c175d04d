/*
 * Publishes pictures to one local client at a time: pixels go into slots of a shared-memory ring,
 * short messages over a Unix socket. The decoder's thread reserves a credit with begin_frame, then
 * calls commit_frame, which copies and announces the picture, or abort_frame. On the event loop, a
 * coroutine per connection reads the HELLO, attaches the client and turns its acknowledgements
 * into free slots and credits. Both threads meet in State, where sendLock is taken before lock
 * when both are needed. start() opens the socket; stop() is awaited to end the coroutines and then
 * the ring.
 */
#include "video_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "accept_loop.h"
#include "byte_order.h"
#include "deadline.h"
#include "engine_log.h"
#include "task_group.h"
#include "text_format.h"

namespace tessaray_engine {

using asio::awaitable;
using nlohmann::ordered_json;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Goes from the last byte, the most significant, down to the first: 34 12 gives 0x1234. The result
// holds 32 bits, so bytes may be 4 at most.
std::uint32_t littleWord(const std::uint8_t* at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// Scales, rounds to a whole number and scales back: 1.23456 with 3 decimals becomes 1234.56, then
// 1235, then 1.235.
double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// Python's repr of a bytes object, as the reject line shows the magic.
std::string bytesRepr(std::span<const std::uint8_t> bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string text = "b'";
  for (const std::uint8_t byte : bytes) {
    if (byte == '\\' || byte == '\'') {
      text += '\\';
      text += static_cast<char>(byte);
    } else if (byte == '\t') {
      text += "\\t";
    } else if (byte == '\n') {
      text += "\\n";
    } else if (byte == '\r') {
      text += "\\r";
    } else if (byte >= 0x20 && byte < 0x7F) {
      text += static_cast<char>(byte);
    } else {
      text += "\\x";
      text += hex[byte >> 4];
      text += hex[byte & 0x0F];
    }
  }
  return text + "'";
}

enum class SendResult { sent, wouldBlock, failed };

// One message, whole, without waiting: the socket is shared with the event loop's reads.
SendResult sendMessage(int fd, const void* data, std::size_t size, int descriptor = -1) {
  iovec part{const_cast<void*>(data), size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // Room for one descriptor with its header and padding, aligned for the cmsghdr that is laid over
  // it. It is attached only when a descriptor is given; -1 sends plain data.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (descriptor >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
  }
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which would end
    // the process by default.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // Nothing was written in this case, so the stream is still in step and the caller may drop
    // this message and go on with later ones.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SendResult::wouldBlock;
    if (sent < 0) return SendResult::failed;
    if (static_cast<std::size_t>(sent) != size) {
      // Part of a message would leave the stream out of step: treat it as a broken one.
      errno = EPIPE;
      return SendResult::failed;
    }
    return SendResult::sent;
  }
}

// The ordinary ways for a connection to end: the peer left, or the read was cancelled or its
// socket closed here. serveClient logs other errors only.
bool quietEnd(const std::error_code& error) {
  return error == asio::error::eof || error == asio::error::connection_reset || error == asio::error::operation_aborted ||
         error == asio::error::broken_pipe;
}

}  // namespace

// The magic is at bytes 1 to 4, the version at 5 and 6, the features at 7 and 8. Nothing is
// checked here; serveClient compares magic and version.
RakoHello parseHello(std::span<const std::uint8_t, rakoHelloBytes> bytes) {
  RakoHello hello;
  std::copy(bytes.begin() + 1, bytes.begin() + 5, hello.magic.begin());
  hello.version = static_cast<std::uint16_t>(littleWord(bytes.data() + 5, 2));
  hello.features = static_cast<std::uint16_t>(littleWord(bytes.data() + 7, 2));
  return hello;
}

RakoAck parseAck(std::span<const std::uint8_t, rakoAckBytes> bytes) {
  RakoAck ack;
  ack.kind = bytes[0];
  ack.seq = littleWord(bytes.data() + 1, 4);
  // The 64-bit time is put together from two 32-bit halves, the low one first. The high half is
  // widened before the shift, since shifting a 32-bit value by 32 is undefined.
  ack.displayedNs = std::uint64_t{littleWord(bytes.data() + 5, 4)} | (std::uint64_t{littleWord(bytes.data() + 9, 4)} << 32);
  return ack;
}

std::vector<std::uint8_t> bindMessage(const ShmRing& ring) {
  const std::string& path = ring.path;
  // The path's length travels in two bytes, so no more than 65535 bytes of it are sent. The fixed
  // fields before the path take 27 bytes, which is where the path starts.
  const std::size_t pathBytes = std::min<std::size_t>(path.size(), 65535);
  std::vector<std::uint8_t> message(27 + pathBytes);
  message[0] = rakoBindKind;
  std::memcpy(message.data() + 1, rakoMagic, 4);
  putLittleEndian(message.data() + 5, rakoVersion, 2);
  putLittleEndian(message.data() + 7, static_cast<std::uint64_t>(ring.slots), 2);
  putLittleEndian(message.data() + 9, ring.stride, 4);
  putLittleEndian(message.data() + 13, ring.slot_bytes, 4);
  putLittleEndian(message.data() + 17, static_cast<std::uint64_t>(ring.width), 2);
  putLittleEndian(message.data() + 19, static_cast<std::uint64_t>(ring.height), 2);
  putLittleEndian(message.data() + 21, rakoHeaderBytes, 4);
  putLittleEndian(message.data() + 25, pathBytes, 2);
  std::memcpy(message.data() + 27, path.data(), pathBytes);
  return message;
}

std::array<std::uint8_t, rakoFrameBytes> frameMessage(std::uint32_t seq, std::uint16_t slot, std::uint64_t producedNs) {
  // The fields fill 1 + 4 + 2 + 8 = 15 bytes, so rakoFrameBytes must not be smaller; the array
  // starts zeroed.
  std::array<std::uint8_t, rakoFrameBytes> message{};
  message[0] = rakoFrameKind;
  putLittleEndian(message.data() + 1, seq, 4);
  putLittleEndian(message.data() + 5, slot, 2);
  putLittleEndian(message.data() + 7, producedNs, 8);
  return message;
}

// ---------------------------------------------------------------------------------------------

SampleWindow::SampleWindow() { samples_.reserve(capacity); }

// Grows up to capacity, then overwrites one old sample per call, next_ going round the vector, so
// memory stays bounded.
void SampleWindow::add(double milliseconds) {
  std::lock_guard guard(lock_);
  if (samples_.size() < capacity) {
    samples_.push_back(milliseconds);
  } else {
    samples_[next_] = milliseconds;
    next_ = (next_ + 1) % capacity;
  }
}

ordered_json SampleWindow::snapshot() const {
  std::vector<double> sorted;
  {
    // Only the copy is made under the lock; the sort works on the copy, so that add() does not
    // wait for it.
    std::lock_guard guard(lock_);
    sorted = samples_;
  }
  std::sort(sorted.begin(), sorted.end());
  ordered_json object = ordered_json::object();
  const std::size_t n = sorted.size();
  object["p50_ms"] = n == 0 ? 0.0 : rounded(sorted[n / 2], 3);
  // With 10 samples, p50 is sorted[5] and p95 is sorted[9], as 9.5 is rounded down; the min keeps
  // the index inside the vector. No samples give 0.0 for both.
  object["p95_ms"] = n == 0 ? 0.0 : rounded(sorted[std::min(n - 1, static_cast<std::size_t>(std::floor(static_cast<double>(n) * 0.95)))], 3);
  object["samples"] = static_cast<double>(n);
  return object;
}

// ---------------------------------------------------------------------------------------------

struct VideoConnection {
  explicit VideoConnection(Socket s) : socket(std::move(s)), fd(socket.native_handle()) {}
  Socket socket;
  // The descriptor's number is kept apart for sendMessage. It is valid only until the socket is
  // closed, which is done under sendLock.
  const int fd;
  bool attached = false;
};

struct VideoSocketPublisher::State {
  State(asio::any_io_executor e, VideoPublisherConfig c)
      : executor(e), config(std::move(c)), acceptor(e), connectionBound(rakoConnectionBound), tasks(e) {
    // The publisher's constructor checks slots only after this has run, so a negative count is
    // raised to 1 before it is cast to an unsigned size.
    inFlight.reserve(static_cast<std::size_t>(std::max(config.slots, 1)));
  }

  asio::any_io_executor executor;
  const VideoPublisherConfig config;
  asio::local::stream_protocol::acceptor acceptor;
  ConnectionBound connectionBound;
  TaskGroup tasks;
  // Weak entries let stop() reach the open connections without keeping finished ones alive.
  std::vector<std::weak_ptr<VideoConnection>> connections;  // event loop only
  bool bound = false;
  dev_t socketDevice = 0;
  ino_t socketInode = 0;

  // The client whose rest is in force; event loop only.
  std::shared_ptr<VideoConnection> restingClient;

  // Guards current and boundGeneration and keeps the messages of the two threads apart, so that a
  // BIND and its frame are not split. Take it before lock, never while holding lock.
  std::mutex sendLock;  // _send_lock
  std::shared_ptr<VideoConnection> current;
  // The generation of the ring the current client was last given. Rings count from 1, so -1
  // matches none and forces a BIND.
  long long boundGeneration = -1;

  // Guards the ring, the slots, the credits and the counters below. It is not recursive: functions
  // that take it themselves must be called without it.
  mutable std::mutex lock;  // _lock
  std::unique_ptr<ShmRing> ring;
  long long generation = 0;
  struct InFlight {
    std::uint32_t seq;
    int slot;
  };
  std::vector<InFlight> inFlight;
  // The newest picture in the ring, announced or not: a client that attaches gets it at once
  // instead of waiting for the phone's next picture, which a still screen never sends. Its slot
  // is not written while it is the newest.
  struct Newest {
    int slot;
    std::uint64_t producedNs;
    long long generation;
  };
  std::optional<Newest> newest;
  bool clientAttached = false;
  int credits = 0;
  std::uint32_t lastSeq = 0;
  std::uint64_t sent = 0;
  std::uint64_t skippedNoCredit = 0;
  std::uint64_t rowByRowCopies = 0;
  SampleWindow copyWindow;
  SampleWindow displayWindow;

  std::atomic<bool> closed{false};
  std::atomic<bool> paused{false};
  std::vector<std::uint8_t> pushBuffer;  // decoder thread

  // Called under lock. The cap matters when a client attached in the meantime and set the credits
  // to full: the credit of a frame begun before that must not raise them above config.credits.
  void giveCreditBack() { credits = std::min(config.credits, credits + 1); }

  // Called under lock. Keeps a ring of the right size and replaces any other. On failure no ring
  // is left and the generation stays as it was, so the next picture tries again.
  bool ensureRing(int width, int height) {
    if (ring && ring->width == width && ring->height == height) return true;
    if (ring) ring->close();
    ring.reset();
    try {
      ring = ShmRing::create(config.shmPath, width, height, config.slots);
    } catch (const std::exception& error) {
      engine_log::warning(std::string("RAKO/3 ring allocation failed: ") + error.what());
      return false;
    }
    // A new number makes emitLocked send a BIND before the next frame. The entries below are
    // cleared because their slot numbers belong to the old ring.
    ++generation;
    inFlight.clear();
    newest.reset();
    engine_log::info("RAKO/3 ring " + integerText(width) + "x" + integerText(height) + " stride=" +
                     integerText(static_cast<long long>(ring->stride)) + " ×" + integerText(ring->slots) + " slots (" +
                     fixedText(static_cast<double>(ring->size) / 1000000.0, 1) + " MB)");
    return true;
  }

  // Under sendLock: the connection is no longer the client; its reader ends at the shut-down.
  // By value: callers pass the member it resets.
  void dropLocked(std::shared_ptr<VideoConnection> connection) {
    // A client that has already been replaced changes nothing here, so its late end cannot take
    // the credits and slots of its successor.
    if (!connection || connection != current) return;
    current.reset();
    ::shutdown(connection->fd, SHUT_RDWR);
    std::lock_guard guard(lock);
    // With no credits begin_frame refuses pictures. newest is left alone, so the next client can
    // still be given it.
    credits = 0;
    clientAttached = false;
    inFlight.clear();
  }

  // Under lock: a slot that neither a frame in flight nor the newest picture holds; -1 when none.
  int freeSlotLocked() const {
    // With 3 slots and 2 credits, frames in flight in slots 0 and 1, the later of them the newest
    // picture, leave slot 2.
    for (int candidate = 0; candidate < config.slots; ++candidate) {
      const bool held = (newest && newest->slot == candidate) ||
                        std::any_of(inFlight.begin(), inFlight.end(),
                                    [candidate](const InFlight& entry) { return entry.slot == candidate; });
      if (!held) return candidate;
    }
    return -1;
  }

  // Decoder thread: copies a picture into a free slot, which becomes the newest; none when there
  // is no ring or no free slot. An announced frame is numbered (`seq`) and in flight from the
  // start. Only the decoder's thread writes slots, so the one being written is chosen by no one
  // else; the event loop only announces the newest, which is not this one until the copy ends.
  struct Copied {
    int slot;
    std::uint64_t producedNs;
    long long generation;
  };
  std::optional<Copied> copyIntoSlot(const std::uint8_t* base, int width, int height, std::size_t bytesPerRow,
                                     bool announced, std::uint32_t& seq) {
    // Read before the lock is taken, so the copy time also covers waiting for the lock and making
    // a ring.
    const std::uint64_t start = hostClockNanoseconds();
    int slot = -1;
    long long frameGeneration = 0;
    std::uint8_t* target = nullptr;
    std::size_t stride = 0;
    {
      std::lock_guard guard(lock);
      if (!ensureRing(width, height)) return std::nullopt;
      slot = freeSlotLocked();
      if (slot < 0) return std::nullopt;
      if (announced) {
        seq = ++lastSeq;
        inFlight.push_back({seq, slot});
      }
      frameGeneration = generation;
      target = ring->slot_address(slot);
      stride = ring->stride;
      if (bytesPerRow != stride) ++rowByRowCopies;
    }
    // The pixels are copied without the lock, so that acknowledgements and metrics() need not wait
    // for a whole picture. Equal row lengths allow one block copy.
    if (bytesPerRow == stride) {
      std::memcpy(target, base, stride * static_cast<std::size_t>(height));
    } else {
      // The shorter length keeps both sides within their rows: with source rows of 400 bytes and a
      // stride of 448, 400 bytes are copied and the target moves on by 448.
      const std::size_t row = std::min(bytesPerRow, stride);
      for (int y = 0; y < height; ++y) {
        std::memcpy(target + static_cast<std::size_t>(y) * stride, base + static_cast<std::size_t>(y) * bytesPerRow, row);
      }
    }
    const std::uint64_t produced = hostClockNanoseconds();
    copyWindow.add(static_cast<double>(produced - start) / 1000000.0);
    std::lock_guard guard(lock);
    // A new ring made meanwhile (a resize) has its own newest picture.
    if (generation == frameGeneration) newest = Newest{slot, produced, frameGeneration};
    return Copied{slot, produced, frameGeneration};
  }

  // For a frame that a full socket did not take: the client will not acknowledge it, so its slot
  // and credit are given back here.
  void forget(std::uint32_t seq) {
    std::lock_guard guard(lock);
    std::erase_if(inFlight, [seq](const InFlight& entry) { return entry.seq == seq; });
    giveCreditBack();
  }

  void emit(std::uint32_t seq, int slot, std::uint64_t producedNs, long long frameGeneration) {
    std::lock_guard send(sendLock);
    emitLocked(seq, slot, producedNs, frameGeneration);
  }

  // Under sendLock: the frame to the current client, after the ring's BIND when the client has
  // not had this ring yet.
  void emitLocked(std::uint32_t seq, int slot, std::uint64_t producedNs, long long frameGeneration) {
    if (!current) return;
    // After an attach boundGeneration is -1, so a frame of generation 1 is preceded by a BIND; the
    // next frame of that ring goes alone.
    if (frameGeneration != boundGeneration) {
      std::vector<std::uint8_t> bind;
      int fd = -1;
      int width = 0;
      int height = 0;
      {
        std::lock_guard guard(lock);
        // The slot number of a frame from a replaced ring would point into the wrong memory, so
        // the frame is not announced.
        if (!ring || generation != frameGeneration) return;
        bind = bindMessage(*ring);
        fd = ring->fd();
        width = ring->width;
        height = ring->height;
      }
      const SendResult result = sendMessage(current->fd, bind.data(), bind.size(), fd);
      // boundGeneration is still the old one, so the next frame tries the BIND again.
      if (result == SendResult::wouldBlock) return forget(seq);
      if (result == SendResult::failed) return sendFailed();
      engine_log::info("RAKO/3 bound ring fd=" + integerText(fd) + " " + integerText(width) + "x" + integerText(height));
      boundGeneration = frameGeneration;
    }
    const auto message = frameMessage(seq, static_cast<std::uint16_t>(slot), producedNs);
    const SendResult result = sendMessage(current->fd, message.data(), message.size());
    if (result == SendResult::wouldBlock) return forget(seq);
    if (result == SendResult::failed) return sendFailed();
    std::lock_guard guard(lock);
    ++sent;
  }

  // Called under sendLock straight after a failed sendMessage, because it reads the errno left by
  // that call.
  void sendFailed() {
    engine_log::debug(std::string("RAKO/3 send failed: ") + std::strerror(errno));
    dropLocked(current);
  }

  void applyAck(const std::shared_ptr<VideoConnection>& connection, const RakoAck& ack) {
    // Taken before the locks, so that waiting for them does not count as display time.
    const std::uint64_t now = hostClockNanoseconds();
    {
      std::lock_guard send(sendLock);
      // Only the current client's acknowledgements free slots: an older client's would free
      // frames that the new one may still be reading.
      if (connection != current) return;
      std::lock_guard guard(lock);
      const std::size_t before = inFlight.size();
      // One acknowledgement covers its frame and all earlier ones: with 7 and 8 in flight, an
      // acknowledgement of 8 frees both slots and returns two credits.
      std::erase_if(inFlight, [&](const InFlight& entry) { return entry.seq <= ack.seq; });
      const int freed = static_cast<int>(before - inFlight.size());
      // At least one credit comes back even if nothing was freed, as when a new ring has already
      // cleared the entry. The cap stops repeated acknowledgements from adding up.
      credits = std::min(config.credits, credits + std::max(1, freed));
    }
    // A time of 0 adds no sample. One later than now is left out as well, because the unsigned
    // subtraction would wrap to a huge value.
    if (ack.displayedNs != 0 && ack.displayedNs <= now) {
      displayWindow.add(static_cast<double>(now - ack.displayedNs) / 1000000.0);
    }
  }

  // Event loop only, with neither mutex held: forgetNewest takes lock, and onResting runs outside
  // both. The callback comes only when resting starts or ends, not when the same state is set
  // again.
  void setRestingClient(std::shared_ptr<VideoConnection> connection) {
    const bool wasResting = restingClient != nullptr;
    restingClient = std::move(connection);
    const bool resting = restingClient != nullptr;
    if (resting) forgetNewest();
    // At the publisher's stop the clients leave with the engine: nothing is to be woken.
    if (resting != wasResting && config.onResting && !closed.load()) config.onResting(resting);
  }

  // A rest word of 1 from the current client starts the rest, 0 from the resting one ends it.
  void applyRest(const std::shared_ptr<VideoConnection>& connection, std::uint32_t word) {
    if (word == 0) {
      // A 0 from a client that is not the resting one is ignored, so it cannot end another
      // client's rest.
      if (restingClient == connection) setRestingClient(nullptr);
      return;
    }
    bool current = false;
    {
      std::lock_guard send(sendLock);
      current = connection == this->current;
    }
    if (current) setRestingClient(connection);
  }

  void attach(const std::shared_ptr<VideoConnection>& connection, std::uint16_t version) {
    // A new client ends the rest of the one before it, so the decoder's side hears of that before
    // the attach is complete.
    if (restingClient && restingClient != connection) setRestingClient(nullptr);
    {
      std::lock_guard send(sendLock);
      // The client it replaces learns it at once, so that its reader reconnects and can take
      // the ring back, instead of waiting for frames that no longer come.
      if (current && current != connection) ::shutdown(current->fd, SHUT_RDWR);
      current = connection;
      boundGeneration = -1;
      std::optional<Newest> shown;
      std::uint32_t seq = 0;
      {
        std::lock_guard guard(lock);
        // The former client's slots are free again and the new one starts with full credits;
        // applyAck ignores what the former still sends.
        inFlight.clear();
        credits = config.credits;
        clientAttached = true;
        // The newest picture goes out at once, under the send lock, so that no frame of the
        // decoder's comes between and is announced twice.
        if (newest && ring && newest->generation == generation && !paused.load()) {
          // The test for a ring is needed because a failed allocation leaves newest set with no
          // ring. The credit taken below exists, since the constructor demands at least one.
          shown = newest;
          --credits;
          seq = ++lastSeq;
          inFlight.push_back({seq, newest->slot});
        }
      }
      // Runs after lock is released, because emitLocked takes it again, but still under sendLock.
      if (shown) emitLocked(seq, shown->slot, shown->producedNs, shown->generation);
    }
    connection->attached = true;
    engine_log::info("RAKO/3 client attached (v" + integerText(version) + ")");
    if (config.onAttached) config.onAttached();
  }

  // The newest picture may go stale from now on (the decoder rests, or nothing is published):
  // no client that attaches later is given it.
  void forgetNewest() {
    std::lock_guard guard(lock);
    newest.reset();
  }

  void detach(const std::shared_ptr<VideoConnection>& connection) {
    if (restingClient == connection) setRestingClient(nullptr);
    {
      std::lock_guard send(sendLock);
      dropLocked(connection);
      std::error_code ignored;
      // Closed under sendLock and after dropLocked, so no sender can still use the descriptor's
      // number, which the system may give to another file.
      connection->socket.close(ignored);
    }
    if (connection->attached) engine_log::info("RAKO/3 client detached");
  }

  // Compares device and inode with those noted at start(), so a file that something else has since
  // put at this path stays. Clearing bound makes a second call, from the destructor after stop(),
  // do nothing.
  void removeSocketFileIfOurs() {
    if (!bound) return;
    bound = false;
    struct stat now {};
    if (::lstat(config.socketPath.c_str(), &now) == 0 && now.st_dev == socketDevice && now.st_ino == socketInode) {
      ::unlink(config.socketPath.c_str());
    }
  }
};

namespace {

using PublisherState = VideoSocketPublisher::State;

// The parameters live in the coroutine's frame and keep state and connection alive until it ends.
awaitable<void> serveClient(std::shared_ptr<PublisherState> state, std::shared_ptr<VideoConnection> connection) {
  try {
    std::array<std::uint8_t, rakoHelloBytes> helloBytes{};
    // The deadline covers the HELLO only; later reads wait as long as the client is silent.
    co_await beforeDeadline(asio::async_read(connection->socket, asio::buffer(helloBytes), asio::use_awaitable),
                            std::chrono::steady_clock::now() + state->config.helloTimeout, "no HELLO");
    const RakoHello hello = parseHello(helloBytes);
    if (std::memcmp(hello.magic.data(), rakoMagic, 4) != 0 || hello.version != rakoVersion) {
      engine_log::warning("RAKO/3 reject: magic=" + bytesRepr(hello.magic) + " version=" + integerText(hello.version));
    } else {
      state->attach(connection, hello.version);
      for (;;) {
        std::array<std::uint8_t, rakoAckBytes> ackBytes{};
        co_await asio::async_read(connection->socket, asio::buffer(ackBytes), asio::use_awaitable);
        const RakoAck ack = parseAck(ackBytes);
        // A rest message has the layout of an acknowledgement, with the word 0 or 1 in the place
        // of seq and a zero time. Other values fall through to the kind test below, which ends the
        // connection.
        if (ack.kind == rakoRestKind && ack.seq <= 1 && ack.displayedNs == 0) {
          state->applyRest(connection, ack.seq);
          continue;
        }
        if (ack.kind != rakoAckKind) break;
        state->applyAck(connection, ack);
      }
    }
  } catch (const std::system_error& error) {
    if (!quietEnd(error.code())) engine_log::debug(std::string("RAKO/3 client error: ") + error.what());
  } catch (const TimedOut&) {
    engine_log::debug("RAKO/3 client sent no HELLO in time");
  }
  // Reached after a reject, an unknown kind and the errors caught above. A rejected client never
  // became current, so for it this only closes the socket.
  state->detach(connection);
}

awaitable<void> acceptClients(std::shared_ptr<PublisherState> state) {
  auto accepting = acceptConnections<asio::local::stream_protocol>(
      state->acceptor, state->connectionBound, "RAKO/3 socket",
      [weak = std::weak_ptr<PublisherState>(state)](Socket socket, ConnectionBound::Slot slot) {
        const auto state = weak.lock();
        if (!state) return;
        auto connection = std::make_shared<VideoConnection>(std::move(socket));
        // Entries of ended connections are removed at each accept, so the list does not grow with
        // every client that ever came.
        std::erase_if(state->connections, [](const std::weak_ptr<VideoConnection>& entry) { return entry.expired(); });
        state->connections.push_back(connection);
        // Run as a task of the group, so that stop() can cancel the client and wait for its end.
        state->tasks.spawn(holdingSlot(std::move(slot), serveClient(state, std::move(connection))));
      });
  co_await std::move(accepting);
}

}  // namespace

VideoSocketPublisher::VideoSocketPublisher(asio::any_io_executor executor, VideoPublisherConfig config)
    : state_(std::make_shared<PublisherState>(std::move(executor), std::move(config))) {
  // One slot more than the credits leaves a slot to write into while every credit is in flight.
  if (state_->config.credits < 1 || state_->config.slots <= state_->config.credits) {
    throw std::invalid_argument("RAKO/3 needs at least one credit and more slots than credits");
  }
}

// A destructor cannot wait for coroutines: they are cancelled and end later on the executor,
// holding state_ themselves. Await stop() first for an orderly end.
VideoSocketPublisher::~VideoSocketPublisher() {
  std::error_code ignored;
  state_->acceptor.close(ignored);
  state_->tasks.cancel();
  state_->removeSocketFileIfOurs();
  std::lock_guard guard(state_->lock);
  state_->ring.reset();
}

const std::string& VideoSocketPublisher::socketPath() const { return state_->config.socketPath; }

void VideoSocketPublisher::start() {
  PublisherState& state = *state_;
  const std::string& path = state.config.socketPath;
  // The path needs room for a closing zero: with a sun_path of 108 bytes, 107 is the longest
  // accepted. An empty path is refused with the same error.
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    throw std::system_error(std::make_error_code(std::errc::filename_too_long), "video socket " + path);
  }
  ::unlink(path.c_str());  // left by an earlier run; failures do not matter
  const asio::local::stream_protocol::endpoint endpoint(path);
  std::error_code error;
  state.acceptor.open(endpoint.protocol(), error);
  if (!error) {
    // The file takes its mode at bind time; the mask makes it 0600 from the first instant.
    const mode_t previous = ::umask(0177);
    // The mask belongs to the whole process, so it is put back right after the bind, whether that
    // worked or not.
    state.acceptor.bind(endpoint, error);
    ::umask(previous);
  }
  if (!error) {
    // Set before listen, so that a failure there still removes the file just made.
    state.bound = true;
    struct stat created {};
    if (::lstat(path.c_str(), &created) == 0) {
      state.socketDevice = created.st_dev;
      state.socketInode = created.st_ino;
    }
    ::chmod(path.c_str(), 0600);
    state.acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    std::error_code ignored;
    state.acceptor.close(ignored);
    state.removeSocketFileIfOurs();
    throw std::system_error(error, "video socket " + path);
  }
  state.tasks.spawn(acceptClients(state_));
  engine_log::info("RAKO/3 socket " + path + " shm " + state.config.shmPath + " slots=" + integerText(state.config.slots) +
                   " credits=" + integerText(state.config.credits));
}

// closed comes first, so that leaving clients do not trigger onResting; then no new client can
// enter, and the open sockets are closed to end their reads. The ring goes last, when no coroutine
// is left.
awaitable<void> VideoSocketPublisher::stop() {
  // Keeps the state alive over the suspension below, whatever happens to the publisher.
  const std::shared_ptr<PublisherState> state = state_;
  state->closed.store(true);
  std::error_code ignored;
  state->acceptor.close(ignored);
  for (const std::weak_ptr<VideoConnection>& entry : state->connections) {
    if (const auto connection = entry.lock()) {
      std::lock_guard send(state->sendLock);
      connection->socket.close(ignored);
    }
  }
  state->tasks.cancel();
  co_await state->tasks.wait();
  state->connections.clear();
  state->removeSocketFileIfOurs();
  std::lock_guard guard(state->lock);
  if (state->ring) state->ring->close();
  state->ring.reset();
}

void VideoSocketPublisher::set_paused(bool paused) {
  state_->paused.store(paused);
  if (paused) state_->forgetNewest();
}

bool VideoSocketPublisher::paused() const { return state_->paused.load(); }

// True reserves one credit, which the caller must hand on with commit_frame or give back with
// abort_frame. A paused call is refused without counting as skipped; one without a client is
// counted.
bool VideoSocketPublisher::begin_frame() {
  PublisherState& state = *state_;
  if (state.paused.load()) return false;
  std::lock_guard guard(state.lock);
  // Without a client the credits are 0: attaching sets them, dropping clears them.
  if (state.credits <= 0) {
    ++state.skippedNoCredit;
    return false;
  }
  --state.credits;
  return true;
}

void VideoSocketPublisher::abort_frame() {
  std::lock_guard guard(state_->lock);
  state_->giveCreditBack();
}

// Call only after begin_frame returned true. The result tells that the picture was copied, not
// that the client got it: a full or broken socket is dealt with inside emit.
bool VideoSocketPublisher::commit_frame(const std::uint8_t* base, int width, int height, std::size_t bytes_per_row) {
  PublisherState& state = *state_;
  std::uint32_t seq = 0;
  const auto copied = state.copyIntoSlot(base, width, height, bytes_per_row, true, seq);
  if (!copied) {
    std::lock_guard guard(state.lock);
    // copyIntoSlot gave up before numbering the frame, so only the credit has to be returned and
    // nothing is in flight.
    state.giveCreditBack();
    return false;
  }
  state.emit(seq, copied->slot, copied->producedNs, copied->generation);
  return true;
}

// True only without a client, when a picture is worth keeping for the next one. An attached client
// that is out of credits gives false, and the picture is skipped.
bool VideoSocketPublisher::keeps_frames() const {
  const PublisherState& state = *state_;
  if (state.paused.load()) return false;
  std::lock_guard guard(state.lock);
  return !state.clientAttached;
}

// Uses no credit and no frame number. With no frames in flight, successive pictures alternate
// between slots 0 and 1, since the newest one is not overwritten.
void VideoSocketPublisher::keep_frame(const std::uint8_t* base, int width, int height, std::size_t bytes_per_row) {
  std::uint32_t unnumbered = 0;
  state_->copyIntoSlot(base, width, height, bytes_per_row, false, unnumbered);
}

void VideoSocketPublisher::push_bgra(const std::uint8_t* bgra, int width, int height) {
  const std::size_t bytesPerRow = static_cast<std::size_t>(width) * 4;
  // A refused begin_frame reserved nothing, so this path needs no abort_frame.
  if (!begin_frame()) {
    if (keeps_frames()) keep_frame(bgra, width, height, bytesPerRow);
    return;
  }
  PublisherState& state = *state_;
  state.pushBuffer.assign(bgra, bgra + bytesPerRow * static_cast<std::size_t>(height));
  commit_frame(state.pushBuffer.data(), width, height, bytesPerRow);
}

ordered_json VideoSocketPublisher::metrics() const {
  const PublisherState& state = *state_;
  ordered_json object = ordered_json::object();
  std::lock_guard guard(state.lock);
  object["codec"] = "rako3";
  object["transport"] = "unix+shm";
  object["geometry"] = state.ring ? integerText(state.ring->width) + "x" + integerText(state.ring->height) : "-";
  object["slots"] = state.config.slots;
  object["credits"] = state.config.credits;
  // Millions of bytes over all slots: 3 slots of 8000000 bytes give 24.0; without a ring it is
  // 0.0.
  object["ring_mb"] =
      state.ring ? rounded(static_cast<double>(state.ring->slot_bytes) * state.config.slots / 1000000.0, 1) : 0.0;
  object["sent"] = state.sent;
  object["skipped_nocredit"] = state.skippedNoCredit;
  object["row_by_row_copies"] = state.rowByRowCopies;
  // The window takes its own lock inside this one; SampleWindow never takes lock, so the order
  // cannot turn round.
  object["copy"] = state.copyWindow.snapshot();
  object["display"] = state.displayWindow.snapshot();
  return object;
}

}  // namespace tessaray_engine
