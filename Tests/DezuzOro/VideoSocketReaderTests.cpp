// The application's RAKO/3 reader against a scripted engine on a real Unix socket.

#include "DezuzOro/VideoSocketReader.h"

#include "Support/Clock.h"
#include "Support/DescriptorPassing.h"
#include "Support/SocketWrite.h"
#include "Support/UnixSocket.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaray {
namespace {
namespace video_socket_reader_tests {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

TEST(Rako3Messages, HelloAndAckBytes) {
    EXPECT_EQ(rako3::helloMessage(), (std::array<std::uint8_t, 9>{1, 'R', 'A', 'K', '3', 3, 0, 0, 0}));
    // Integers go out lowest byte first after the kind byte 48: 4 bytes of sequence number, then 8
    // bytes of the time the frame was produced, 13 bytes in all.
    EXPECT_EQ(rako3::ackMessage(0x01020304, 0x1112131415161718ULL),
              (std::array<std::uint8_t, 13>{48, 4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11}));
}

// BIND after its kind byte, as the engine writes it.
Bytes bindBody(std::uint16_t slots, std::uint32_t stride, std::uint32_t slotBytes, std::uint16_t width,
               std::uint16_t height, const std::string& path, const char* magic = "RAK3") {
    // Copies exactly four characters, without the terminating zero, so a replacement magic must
    // have at least four.
    Bytes body(magic, magic + 4);
    auto put = [&](std::uint64_t value, int bytes) {
        // Lowest byte first: put(512, 4) appends 0, 2, 0, 0. Bits above the requested width are
        // dropped.
        for (int i = 0; i < bytes; ++i) body.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    put(3, 2);
    put(slots, 2);
    put(stride, 4);
    put(slotBytes, 4);
    put(width, 2);
    put(height, 2);
    // The slots start this many bytes into the file, so slot 1 of the rings used here begins at
    // 4096 + 53248 = 57344.
    put(4096, 4);
    // The path carries its length in front and has no terminator.
    put(path.size(), 2);
    body.insert(body.end(), path.begin(), path.end());
    return body;
}

// Builds a 15-byte FRAME: kind 32, then sequence number, slot and production time, each lowest
// byte first. The tests expect the sequence number and the time back unchanged in the
// acknowledgement.
Bytes frame(std::uint32_t seq, std::uint16_t slot, std::uint64_t produced) {
    // The braces make one byte with the value 32, where parentheses would make 32 zero bytes.
    Bytes message{32};
    for (int i = 0; i < 4; ++i) message.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
    for (int i = 0; i < 2; ++i) message.push_back(static_cast<std::uint8_t>(slot >> (8 * i)));
    for (int i = 0; i < 8; ++i) message.push_back(static_cast<std::uint8_t>(produced >> (8 * i)));
    return message;
}

// The engine's side, driven by the test: accepts, reads, writes.
class ScriptedEngine {
public:
    // listener_ is built from path_, not from the moved-from parameter, so path_ has to stay
    // declared before listener_.
    explicit ScriptedEngine(std::string path) : path_(std::move(path)), listener_(listenUnixSocket(path_)) {
        if (!listener_) throw std::runtime_error("cannot listen");
    }
    // The next connection, or an invalid descriptor after the timeout.
    UniqueFd accept(milliseconds timeout = milliseconds(3000)) {
        pollfd entry{listener_.get(), POLLIN, 0};
        // Waiting in poll first bounds the wait: a reader that does not connect makes the test
        // fail instead of blocking it in accept4.
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return UniqueFd();
        return UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    // Collects exactly count bytes, however the stream splits them. A timeout, a closed connection
    // and an error all give nullopt, and bytes read up to then are discarded. The timeout starts
    // anew for each chunk.
    static std::optional<Bytes> read(int fd, std::size_t count, milliseconds timeout = milliseconds(3000)) {
        Bytes out;
        while (out.size() < count) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
            std::uint8_t chunk[64];
            // Asking for no more than is still missing leaves the next message in the socket, so a
            // 9-byte greeting and a 13-byte message behind it can be read one after the other.
            const ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, count - out.size()), 0);
            if (got <= 0) return std::nullopt;
            out.insert(out.end(), chunk, chunk + got);
        }
        return out;
    }
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
    // on.
    static void write(int fd, const Bytes& bytes) { ASSERT_TRUE(writeAll(fd, bytes.data(), bytes.size())); }
    // Puts the kind byte 17 before the body. A descriptor of 0 or more travels with the message; a
    // negative one sends the bytes alone, which leaves the reader just the path.
    static void bind(int fd, const Bytes& body, int descriptor) {
        Bytes message{17};
        message.insert(message.end(), body.begin(), body.end());
        if (descriptor >= 0) {
            ASSERT_TRUE(sendWithDescriptor(fd, message.data(), message.size(), descriptor));
        } else {
            write(fd, message);
        }
    }
    // Closing a listening Unix socket leaves its file behind, so the path is removed here.
    ~ScriptedEngine() { ::unlink(path_.c_str()); }

private:
    std::string path_;
    UniqueFd listener_;
};

// Joins a reader and a scripted engine over one socket in a temporary folder. The callbacks store
// what they receive, and tests wait for it with waitUntil(). The reader is not started here, so a
// test can still replace it.
class ReaderSession : public ::testing::Test {
protected:
    ReaderSession() : engine(folder.file("video.sock")), reader(VideoSocketReader::make(folder.file("video.sock"))) {
        // The callbacks are in place before start() is called. They share the vectors with the
        // test, so both sides take lock to touch them.
        reader->onBind = [this](const RingBinding& binding) {
            std::lock_guard guard(lock);
            bindings.push_back(binding);
            changed.notify_all();
        };
        reader->onFrame = [this](const SlotFrame& frame) {
            std::lock_guard guard(lock);
            frames.push_back(frame);
            changed.notify_all();
        };
    }
    // Members are destroyed in reverse order, so the vectors, changed and lock go before reader.
    // The callbacks use them, hence the stop before any of that happens.
    ~ReaderSession() override { reader->stop(); }

    // A ring file of the geometry with the given first byte of slot 1.
    UniqueFd ringFile(const std::string& name, std::size_t bytes) {
        UniqueFd fd(::open(folder.file(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        // Extends the new file with zeros to its full size, so only the marked byte below differs
        // from zero. bytes must exceed 57344, or the write of the mark would lengthen the file.
        EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(bytes)), 0);
        const std::uint8_t mark = 0x77;
        EXPECT_EQ(::pwrite(fd.get(), &mark, 1, 4096 + 53248), 1);
        return fd;
    }
    // Connects the reader and checks its greeting.
    UniqueFd greeted() {
        // The listener already exists from the fixture's construction, so the first connect finds
        // it. The greeting is consumed here, and a test's next read starts at the message after
        // it.
        reader->start();
        UniqueFd connection = engine.accept();
        EXPECT_TRUE(connection.valid());
        EXPECT_EQ(ScriptedEngine::read(connection.get(), 9), (Bytes{1, 'R', 'A', 'K', '3', 3, 0, 0, 0}));
        return connection;
    }
    template <typename Condition>
    bool waitUntil(Condition condition) {
        std::unique_lock guard(lock);
        // The condition runs with lock held, so it may read the vectors directly and must not lock
        // again. It is tested before the first wait, so a callback that came earlier is not
        // missed. False means three seconds passed without success.
        return changed.wait_for(guard, std::chrono::seconds(3), condition);
    }

    // The order matters: the folder must exist before the engine creates its socket in it, and it
    // outlives both engine and reader on the way down.
    testing::TempDir folder;
    ScriptedEngine engine;
    std::shared_ptr<VideoSocketReader> reader;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<RingBinding> bindings;
    std::vector<SlotFrame> frames;
};

TEST_F(ReaderSession, AFrameBeforeAnyBindIsAcknowledgedAtOnceAndNotDelivered) {
    UniqueFd connection = greeted();
    ScriptedEngine::write(connection.get(), frame(7, 0, 0x0102030405060708ULL));
    EXPECT_EQ(ScriptedEngine::read(connection.get(), 13),
              (Bytes{48, 7, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
    // The acknowledgement read above shows that the frame has been handled, so a count of 0 is not
    // merely an early look.
    EXPECT_EQ(reader->framesReceived(), 0u);
}

TEST_F(ReaderSession, BindWithADescriptorMapsTheRingAndFramesHoldTheMapping) {
    UniqueFd connection = greeted();
    // One 4096-byte lead and three slots: 163840 bytes. A picture of 100 rows of 512 bytes needs
    // 51200, which fits a slot of 53248.
    const std::size_t size = 4096 + 3 * 53248;
    UniqueFd ring = ringFile("ring.shm", size);
    ScriptedEngine::bind(connection.get(), bindBody(3, 512, 53248, 100, 100, folder.file("ring.shm")), ring.get());
    const std::uint64_t produced = monotonicNow();
    ScriptedEngine::write(connection.get(), frame(1, 1, produced));
    // The bind went out first on the same stream, so once the frame has arrived the binding is
    // stored too.
    ASSERT_TRUE(waitUntil([&] { return !frames.empty(); }));
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(bindings.size(), 1u);
        const RingBinding& binding = bindings[0];
        EXPECT_EQ(binding.mappedBytes, size);
        EXPECT_EQ(binding.slots, 3);
        EXPECT_EQ(binding.bytesPerRow, 512u);
        EXPECT_EQ(binding.width, 100);
        EXPECT_EQ(binding.height, 100);
        EXPECT_TRUE(binding.mapping.writable());
        EXPECT_EQ(static_cast<std::uint8_t>(*binding.slotAddress(1)), 0x77);
        EXPECT_EQ(frames[0].seq, 1u);
        EXPECT_EQ(frames[0].slot, 1);
        EXPECT_EQ(frames[0].producedNs, produced);
    }
    EXPECT_EQ(reader->framesReceived(), 1u);
    // The frame was stamped with the current monotonic time, and its delivery adds one latency
    // sample.
    EXPECT_EQ(reader->endToEndLatency.snapshot().count, 1u);

    // The engine goes away: the reader drops its mapping, what it handed out stays readable.
    connection.reset();
    ASSERT_TRUE(engine.accept().valid()) << "the reader connects again at once";
    std::lock_guard guard(lock);
    EXPECT_EQ(static_cast<std::uint8_t>(frames[0].mapping.data()[4096 + 53248]), 0x77);
}

TEST_F(ReaderSession, AFrameInASlotOutsideTheRingIsAcknowledgedAndNotDelivered) {
    UniqueFd connection = greeted();
    UniqueFd ring = ringFile("ring.shm", 4096 + 3 * 53248);
    ScriptedEngine::bind(connection.get(), bindBody(3, 512, 53248, 100, 100, folder.file("ring.shm")), ring.get());
    // Slots count from 0, so 3 is the first one outside a ring of three; the frame after it uses
    // 2, the last valid one.
    ScriptedEngine::write(connection.get(), frame(5, 3, 0x0102030405060708ULL));
    EXPECT_EQ(ScriptedEngine::read(connection.get(), 13), (Bytes{48, 5, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
    ScriptedEngine::write(connection.get(), frame(6, 2, monotonicNow()));
    ASSERT_TRUE(waitUntil([&] { return !frames.empty(); }));
    std::lock_guard guard(lock);
    // Frame 5 was sent before frame 6, so had it been delivered it would be in the vector by now.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].seq, 6u) << "the session goes on with the next frame";
}

TEST_F(ReaderSession, BindWithoutADescriptorMapsTheNamedFileReadOnly) {
    UniqueFd connection = greeted();
    UniqueFd ring = ringFile("ring.shm", 4096 + 3 * 53248);
    // With no descriptor in the message the reader has to open the path from the body itself.
    ScriptedEngine::bind(connection.get(), bindBody(3, 512, 53248, 100, 100, folder.file("ring.shm")), -1);
    ASSERT_TRUE(waitUntil([&] { return !bindings.empty(); }));
    std::lock_guard guard(lock);
    EXPECT_FALSE(bindings[0].mapping.writable());
}

TEST_F(ReaderSession, BindsThatDoNotFitEndTheSession) {
    struct Case {
        const char* name;
        Bytes body;
    };
    const std::string path = folder.file("ring.shm");
    UniqueFd ring = ringFile("ring.shm", 4096 + 3 * 53248);
    // Each entry changes one argument of a bind that is accepted elsewhere. Four slots need 4096 +
    // 4 * 53248 = 217088 bytes of a 163840-byte file, a 4096-byte slot cannot hold 51200 bytes of
    // rows, and a stride of 256 is too short for 100 pixels although its 25600 bytes fit the slot.
    const Case cases[] = {
        {"ring larger than the file", bindBody(4, 512, 53248, 100, 100, path)},
        {"slot smaller than its rows", bindBody(3, 512, 4096, 100, 100, path)},
        {"stride shorter than a row", bindBody(3, 256, 53248, 100, 100, path)},
        {"wrong magic", bindBody(3, 512, 53248, 100, 100, path, "RAK2")},
    };
    reader->start();
    // The reader is started once and must connect anew for each case, so greeted(), which calls
    // start(), is not used here.
    for (const Case& c : cases) {
        UniqueFd connection = engine.accept();
        ASSERT_TRUE(connection.valid()) << c.name;
        ASSERT_TRUE(ScriptedEngine::read(connection.get(), 9)) << c.name;
        ScriptedEngine::bind(connection.get(), c.body, ring.get());
        EXPECT_FALSE(ScriptedEngine::read(connection.get(), 1, milliseconds(2000))) << c.name << ": session not ended";
    }
    std::lock_guard guard(lock);
    EXPECT_TRUE(bindings.empty());
}

TEST_F(ReaderSession, AnUnknownKindEndsTheSessionAndTheReaderReconnectsAtOnce) {
    // The pause after a failed connect outlasts the test: only a reconnection without one comes.
    reader->stop();
    // This reader has no onBind or onFrame, as the fixture set those on the one it replaces; the
    // test watches the socket alone.
    reader = VideoSocketReader::make(folder.file("video.sock"), std::chrono::hours(1));
    UniqueFd connection = greeted();
    ScriptedEngine::write(connection.get(), Bytes{5});
    UniqueFd again = engine.accept();
    ASSERT_TRUE(again.valid()) << "no reconnection after a connected session";
    EXPECT_EQ(ScriptedEngine::read(again.get(), 9), (Bytes{1, 'R', 'A', 'K', '3', 3, 0, 0, 0}));
}

// The engine's video rests while the application shows its capture: told when it changes, and
// again to the engine of every later session while it holds.
TEST_F(ReaderSession, TheRestIsToldWhenItChangesAndAfterEachLaterGreeting) {
    // As long as an acknowledgement, 13 bytes, but with kind 49 and the state in the second byte:
    // 1 for resting, 0 for awake.
    const Bytes rest{49, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes wake{49, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    reader->stop();
    reader = VideoSocketReader::make(folder.file("video.sock"), std::chrono::hours(1));
    UniqueFd connection = greeted();
    reader->setResting(true);
    reader->setResting(true);
    reader->setResting(false);
    EXPECT_EQ(ScriptedEngine::read(connection.get(), 13), rest);
    EXPECT_EQ(ScriptedEngine::read(connection.get(), 13), wake) << "a rest said twice is written once";
    // Leaves the reader resting when the connection drops, which is the state the next session has
    // to be told.
    reader->setResting(true);
    EXPECT_EQ(ScriptedEngine::read(connection.get(), 13), rest);

    // The engine goes; the next one hears the rest right after the greeting.
    connection.reset();
    UniqueFd again = engine.accept();
    ASSERT_TRUE(again.valid());
    EXPECT_EQ(ScriptedEngine::read(again.get(), 9), (Bytes{1, 'R', 'A', 'K', '3', 3, 0, 0, 0}));
    EXPECT_EQ(ScriptedEngine::read(again.get(), 13), rest);
    reader->setResting(false);
    EXPECT_EQ(ScriptedEngine::read(again.get(), 13), wake);
}

TEST_F(ReaderSession, NoAcknowledgementAfterStop) {
    UniqueFd connection = greeted();
    // Shows first that an acknowledgement does reach the engine on a live session, even without a
    // bind, so the silence after stop() means something.
    reader->acknowledge(3, 9);
    EXPECT_EQ(ScriptedEngine::read(connection.get(), 13), (Bytes{48, 3, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}));
    reader->stop();
    reader->acknowledge(4, 9);
    // Nothing is expected, so the wait is cut to 200 ms; a closed connection and a silent one both
    // give nullopt.
    EXPECT_FALSE(ScriptedEngine::read(connection.get(), 1, milliseconds(200)));
}

}  // namespace video_socket_reader_tests
}  // namespace
}  // namespace tessaray
