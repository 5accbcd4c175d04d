/*
 * Reads an engine's video announcements from a Unix socket and hands them on as mapped memory. One
 * thread runs run(), which opens a session, greets, then reads messages that start with a kind
 * byte: a bind maps a ring of frame slots and calls onBind, a frame names a slot and calls
 * onFrame. Acknowledgements and rest requests go back on the same socket from whatever thread
 * calls for them. socketLock_ guards the descriptor and keeps each message whole, ringLock_ guards
 * the mapping, and threadLock_ guards the thread and its pause. A malformed message ends the
 * session, and run() connects again until stop().
 */
#include "DezuzOro/VideoSocketReader.h"

#include "Support/Clock.h"
#include "Support/DescriptorPassing.h"
#include "Support/SocketWrite.h"
#include "Support/StderrLine.h"
#include "Support/UniqueFd.h"
#include "Support/UnixSocket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tessaray {

namespace {

// Opens the body of the hello sent and of the bind received; parseBind() refuses a bind without
// it.
constexpr std::uint8_t magic[4] = {'R', 'A', 'K', '3'};

// Goes from the last byte to the first: 0x34 0x12 gives 0x12, then 0x1234. At most 8 bytes fit the
// result.
std::uint64_t little(const std::uint8_t* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

// The reverse of little(): 0x1234 in two bytes is stored as 0x34 0x12. The caller keeps offset +
// bytes within N.
template <std::size_t N>
void putLittle(std::array<std::uint8_t, N>& out, std::size_t offset, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Exactly size bytes: short reads repeated, interruptions retried; false at end of input or on
// an error.
bool readExact(int fd, void* buffer, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, bytes + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

namespace rako3 {

// Kind byte, then the magic at 1, then two 16-bit numbers at 5 and 7: 1 + 4 + 2 + 2 = 9 bytes.
std::array<std::uint8_t, 9> helloMessage() {
    std::array<std::uint8_t, 9> message{};
    message[0] = 1;
    std::memcpy(message.data() + 1, magic, 4);
    putLittle(message, 5, 3, 2);
    putLittle(message, 7, 0, 2);
    return message;
}

// Kind byte, sequence number at 1 and time at 5: 1 + 4 + 8 = 13 bytes.
std::array<std::uint8_t, 13> ackMessage(std::uint32_t seq, std::uint64_t displayedNs) {
    std::array<std::uint8_t, 13> message{};
    message[0] = 48;
    putLittle(message, 1, seq, 4);
    putLittle(message, 5, displayedNs, 8);
    return message;
}

// As long as an acknowledgement; the last eight bytes stay zero.
std::array<std::uint8_t, 13> restMessage(bool resting) {
    std::array<std::uint8_t, 13> message{};
    message[0] = 49;
    putLittle(message, 1, resting ? 1 : 0, 4);
    return message;
}

// Checks the magic alone; whether the sizes make sense is for handleBind() to decide before it
// maps anything. A width stored as 0x80 0x07 reads as 0x0780, 1920.
std::optional<BindFields> parseBind(std::span<const std::uint8_t, bindFixedBytes> bytes) {
    if (std::memcmp(bytes.data(), magic, 4) != 0) return std::nullopt;
    BindFields fields;
    // Bytes 4 and 5 hold the version, which the reader does not check.
    fields.slots = static_cast<std::uint16_t>(little(bytes.data() + 6, 2));
    fields.stride = static_cast<std::uint32_t>(little(bytes.data() + 8, 4));
    fields.slotBytes = static_cast<std::uint32_t>(little(bytes.data() + 12, 4));
    fields.width = static_cast<std::uint16_t>(little(bytes.data() + 16, 2));
    fields.height = static_cast<std::uint16_t>(little(bytes.data() + 18, 2));
    fields.headerBytes = static_cast<std::uint32_t>(little(bytes.data() + 20, 4));
    fields.pathLength = static_cast<std::uint16_t>(little(bytes.data() + 24, 2));
    return fields;
}

FrameFields parseFrame(std::span<const std::uint8_t, frameBytes> bytes) {
    FrameFields fields;
    fields.seq = static_cast<std::uint32_t>(little(bytes.data(), 4));
    fields.slot = static_cast<std::uint16_t>(little(bytes.data() + 4, 2));
    fields.producedNs = little(bytes.data() + 6, 8);
    return fields;
}

}  // namespace rako3

// A shared_ptr must own the reader, since start() reaches it through weak_from_this().
std::shared_ptr<VideoSocketReader> VideoSocketReader::make(std::string path,
                                                           std::chrono::milliseconds pauseAfterFailedConnect) {
    return std::shared_ptr<VideoSocketReader>(new VideoSocketReader(std::move(path), pauseAfterFailedConnect));
}

VideoSocketReader::VideoSocketReader(std::string p, std::chrono::milliseconds pauseAfterFailedConnect)
    : path(std::move(p)), pauseAfterFailedConnect_(pauseAfterFailedConnect) {}

VideoSocketReader::~VideoSocketReader() {
    // The thread holds the reader while it runs, so the last owner may be the thread itself.
    std::lock_guard guard(threadLock_);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            // run() cannot be under way on another thread here, as it holds a strong reference, so
            // this waits just for the thread's last steps. For the same reason, letting go of the
            // reader does not end the loop; stop() does.
            thread_.join();
        }
    }
}

void VideoSocketReader::start() {
    std::lock_guard guard(threadLock_);
    // A second start() while the thread runs changes nothing.
    if (thread_.joinable()) {
        if (!stopFlag_.load()) return;
        // A stopped thread that stop() could not join (it ran on it) finishes on its own.
        thread_.detach();
    }
    stopFlag_.store(false);
    thread_ = std::thread([weak = weak_from_this()] {
        pthread_setname_np(pthread_self(), "tessaray-rako");
        if (const std::shared_ptr<VideoSocketReader> self = weak.lock()) self->run();
    });
}

// The flag goes first so that whatever wakes the thread finds it set; then the socket is shut down
// to end a blocked read, and the pause is woken. From the reader's own thread, as in a callback,
// it returns without joining.
void VideoSocketReader::stop() {
    stopFlag_.store(true);
    {
        std::lock_guard guard(socketLock_);
        // Shut down and not closed: session() owns the descriptor and closes it after its read has
        // returned.
        if (socketFd_ >= 0) ::shutdown(socketFd_, SHUT_RDWR);
        socketFd_ = -1;
    }
    unmapRing();
    std::thread finished;
    {
        std::lock_guard guard(threadLock_);
        // Notified under the lock, so a thread that has just found the flag clear is already
        // waiting and cannot miss it.
        pauseWake_.notify_all();
        // Moved out and joined after the lock is released, because run() takes threadLock_ for its
        // pause and would block a join made under it.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) finished = std::move(thread_);
    }
    if (finished.joinable()) finished.join();
}

// Dropped quietly when no session is open. The lock is held through the write so that messages
// from two threads do not mix their bytes.
void VideoSocketReader::acknowledge(std::uint32_t seq, std::uint64_t displayedNs) {
    const std::array<std::uint8_t, 13> message = rako3::ackMessage(seq, displayedNs);
    std::lock_guard guard(socketLock_);
    if (socketFd_ >= 0) writeAll(socketFd_, message.data(), message.size());
}

void VideoSocketReader::setResting(bool resting) {
    std::lock_guard guard(socketLock_);
    if (resting_ == resting) return;
    // Kept even while disconnected; session() sends it after the next hello.
    resting_ = resting;
    const std::array<std::uint8_t, 13> message = rako3::restMessage(resting);
    if (socketFd_ >= 0) writeAll(socketFd_, message.data(), message.size());
}

void VideoSocketReader::run() {
    while (!stopFlag_.load()) {
        const bool connected = session();
        if (stopFlag_.load()) break;
        // Only a failed connect or greeting pauses; a session that was greeted and then ended is
        // followed by a new one at once.
        if (!connected) {
            std::unique_lock guard(threadLock_);
            pauseWake_.wait_for(guard, pauseAfterFailedConnect_, [this] { return stopFlag_.load(); });
        }
    }
}

bool VideoSocketReader::session() {
    UniqueFd socket = connectUnixSocket(path);
    if (!socket) return false;
    {
        std::lock_guard guard(socketLock_);
        // Asked under the lock that stop() takes after setting the flag: either the flag is seen
        // here, or stop() sees the descriptor and shuts it down.
        if (stopFlag_.load()) return false;
        socketFd_ = socket.get();
    }
    const std::array<std::uint8_t, 9> hello = rako3::helloMessage();
    bool greeted = false;
    {
        std::lock_guard guard(socketLock_);
        // The lock was free for a moment, so stop() may have set socketFd_ to -1; then nothing is
        // sent.
        greeted = socketFd_ >= 0 && writeAll(socket.get(), hello.data(), hello.size());
        // A new engine, or the same one after a reconnect, rests as this reader last asked.
        if (greeted && resting_) {
            const std::array<std::uint8_t, 13> rest = rako3::restMessage(true);
            greeted = writeAll(socket.get(), rest.data(), rest.size());
        }
    }
    if (greeted && !stopFlag_.load()) readMessages(socket.get());
    {
        std::lock_guard guard(socketLock_);
        // Cleared before the socket closes; otherwise acknowledge() could write to a descriptor
        // number that the system has since given to another file.
        socketFd_ = -1;
    }
    socket.reset();
    unmapRing();
    return greeted;
}

// Returns only when the session is over.
bool VideoSocketReader::readMessages(int fd) {
    for (;;) {
        std::uint8_t kind = 0;
        // Takes the kind byte alone, leaving the body for the handler's readExact(), and picks up
        // a descriptor sent along with that byte.
        std::optional<ReceivedBytes> received = receiveWithDescriptor(fd, &kind, 1);
        if (!received || received->size == 0) return false;
        bool handled = false;
        if (kind == rako3::frameKind) {
            handled = handleFrame(fd);
        } else if (kind == rako3::bindKind) {
            handled = handleBind(fd, received->descriptor.release());
        }
        // Any other kind ends the session; a descriptor that came with it closes with `received`.
        if (!handled || stopFlag_.load()) return false;
    }
}

bool VideoSocketReader::handleBind(int fd, int passed) {
    // Takes ownership first, so every early return closes the descriptor.
    UniqueFd descriptor(passed);
    std::array<std::uint8_t, rako3::bindFixedBytes> fixed{};
    if (!readExact(fd, fixed.data(), fixed.size())) return false;
    const std::optional<rako3::BindFields> fields = rako3::parseBind(fixed);
    if (!fields) return false;
    std::vector<char> pathBytes(fields->pathLength);
    // Read even when a descriptor came, since path bytes left in the stream would be taken for the
    // next kind byte.
    if (!pathBytes.empty() && !readExact(fd, pathBytes.data(), pathBytes.size())) return false;
    const std::string ringPath(pathBytes.begin(), pathBytes.end());

    // Dropped before the new sizes are checked, so a refused bind leaves no ring bound.
    unmapRing();

    // Slots must hold their rows, or sampling a slot would run past the mapping.
    const std::size_t rowBytes = static_cast<std::size_t>(fields->width) * 4;
    // At 1920 by 1080 a row needs 7680 bytes and, with that stride, a slot needs 8294400. The
    // product is taken in size_t so that a large stride does not wrap at 32 bits.
    if (fields->slots == 0 || fields->width == 0 || fields->height == 0 || fields->stride < rowBytes ||
        fields->slotBytes < std::size_t{fields->stride} * fields->height) {
        return false;
    }
    // Ends exactly where the last slot does: 64 header bytes and 3 slots of 8294400 make 24883264.
    const std::size_t length = std::size_t{fields->headerBytes} + std::size_t{fields->slots} * fields->slotBytes;

    SharedMapping::Access access = SharedMapping::Access::readWrite;
    if (!descriptor) {
        if (ringPath.empty()) return false;
        descriptor.reset(::open(ringPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!descriptor) return false;
        // A file opened for reading only cannot back a writable shared mapping.
        access = SharedMapping::Access::readOnly;
    }
    // Refuses a length that the file does not hold: touching pages past its end raises SIGBUS.
    std::optional<SharedMapping> mapping = SharedMapping::map(descriptor.get(), length, access);
    if (!mapping) return false;
    {
        std::lock_guard guard(ringLock_);
        ring_ = *mapping;
        ringSlots_ = fields->slots;
    }
    writeStderrLine("DezuzOro RAKO/3 ring " + std::to_string(fields->width) + "x" + std::to_string(fields->height) +
                    " stride=" + std::to_string(fields->stride) + " \u00d7" + std::to_string(fields->slots) +
                    " slots via " + (access == SharedMapping::Access::readWrite ? "fd" : "path"));

    // Called on the reader's thread before the next message is read, so the receiver knows the
    // ring before its first frame. The binding has its own hold on the mapping, which outlives
    // unmapRing().
    if (onBind) {
        RingBinding binding;
        binding.mapping = *mapping;
        binding.base = mapping->data();
        binding.mappedBytes = mapping->size();
        binding.slots = fields->slots;
        binding.headerBytes = fields->headerBytes;
        binding.slotBytes = fields->slotBytes;
        binding.bytesPerRow = fields->stride;
        binding.width = fields->width;
        binding.height = fields->height;
        onBind(binding);
    }
    return true;
}

bool VideoSocketReader::handleFrame(int fd) {
    std::array<std::uint8_t, rako3::frameBytes> bytes{};
    if (!readExact(fd, bytes.data(), bytes.size())) return false;
    const rako3::FrameFields fields = rako3::parseFrame(bytes);
    SharedMapping ring;
    std::uint16_t slots = 0;
    {
        std::lock_guard guard(ringLock_);
        // The copy keeps the memory mapped for this frame even if stop() drops the ring right
        // after.
        ring = ring_;
        slots = ringSlots_;
    }
    // A slot outside the bound ring names no frame: reading it would run past the mapping.
    if (!ring || fields.slot >= slots) {
        // Answered at once with the frame's own time, so its sequence number does not go without a
        // reply; it is not counted as received. With 3 slots, 0 to 2 are valid.
        acknowledge(fields.seq, fields.producedNs);
        return true;
    }
    framesReceived_.fetch_add(1);
    const std::uint64_t now = monotonicNow();
    // A zero time, or one not before now, gives no sample; the unsigned difference would wrap.
    // 12500000 ns is added as 12.5 ms.
    if (fields.producedNs != 0 && fields.producedNs < now) {
        endToEndLatency.add(static_cast<double>(now - fields.producedNs) / 1000000.0);
    }
    // A frame handed on is not acknowledged here; that is left to the receiver, through
    // acknowledge().
    if (onFrame) onFrame(SlotFrame{fields.seq, fields.slot, fields.producedNs, std::move(ring)});
    return true;
}

void VideoSocketReader::unmapRing() {
    // Declared before the guard so that it is destroyed after the lock is released, and any
    // unmapping happens outside it.
    SharedMapping dropped;
    std::lock_guard guard(ringLock_);
    std::swap(dropped, ring_);
    ringSlots_ = 0;
}

}  // namespace tessaray
