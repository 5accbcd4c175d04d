// The engine's end of RAKO/3 against a real client socket: message bytes, ring geometry, the
// credit and in-flight rules, takeover, re-binding after a resize, and the status object.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "EngineTestSupport.h"
#include "Support/DescriptorPassing.h"
#include "Support/SocketWrite.h"
#include "Support/UnixSocket.h"
#include "TestSupport/TempDir.h"
#include "engine_log.h"
#include "json_text.h"
#include "video_socket.h"

namespace tessaray_engine {
namespace {
namespace video_socket_publisher_tests {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// The stride is four bytes per pixel rounded up to a multiple of 256, and a slot is stride times
// height rounded up to a multiple of 4096. For 1179x2556, 4716 bytes a row become 4864, and 4864 *
// 2556 = 12432384 becomes 12435456, which is 3036 * 4096.
TEST(RakoRing, GeometryTable) {
  struct Case {
    int width, height;
    std::size_t stride, slotBytes;
  };
  const Case cases[] = {
      {100, 100, 512, 53248},
      {1216, 2656, 4864, 12918784},
      {1179, 2556, 4864, 12435456},
      {64, 1, 256, 4096},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rakoStride(c.width), c.stride) << c.width;
    EXPECT_EQ(rakoSlotBytes(rakoStride(c.width), c.height), c.slotBytes) << c.width << "x" << c.height;
  }
}

TEST(RakoRing, FileHeaderAndSize) {
  tessaray::testing::TempDir folder;
  const std::string path = folder.file("ring.shm");
  auto ring = ShmRing::create(path, 1216, 2656, 4);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // A header of 4096 bytes comes before the slots: 4096 + 4 * 12918784 = 51679232.
  EXPECT_EQ(info.st_size, 51679232);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const Bytes header(ring->base(), ring->base() + 24);
  // The numbers are little-endian: after the magic come the slot count 4, the stride 0x1300 =
  // 4864, the slot size 0xC52000 = 12918784, then the width 0x04C0 = 1216 and the height 0x0A60 =
  // 2656 in two bytes each.
  EXPECT_EQ(header, (Bytes{'R', 'A', 'K', '3', 4, 0, 0, 0, 0x00, 0x13, 0, 0, 0x00, 0x20, 0xC5, 0, 0xC0, 4, 0x60, 0x0A,
                           0, 0, 0, 0}));
  EXPECT_EQ(ring->slot_address(1) - ring->base(), 4096 + 12918784);
  ring->close();
  EXPECT_NE(::stat(path.c_str(), &info), 0) << "closing removes the file";
}

TEST(RakoMessages, Bytes) {
  // Digits that all differ make a swapped byte or field visible. The 15 bytes are the kind, four
  // of sequence number, two of slot and eight for the last argument, lowest byte first.
  EXPECT_EQ(frameMessage(0x01020304, 0x0506, 0x1112131415161718ULL),
            (std::array<std::uint8_t, 15>{32, 4, 3, 2, 1, 6, 5, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11}));
  tessaray::testing::TempDir folder;
  const std::string path = folder.file("r");
  auto ring = ShmRing::create(path, 100, 100, 3);
  // The fixed part is 27 bytes and ends with the path's length in two bytes, after which the path
  // follows without a terminator. The stride 512 and slot size 53248 are those of the 100x100 row
  // in the geometry table, and 0x1000 is the size of the header before the first slot. The
  // length's high byte is written as 0 here, so the path must stay under 256 bytes.
  Bytes expected{17, 'R', 'A', 'K', '3', 3, 0, 3, 0, 0x00, 0x02, 0, 0, 0x00, 0xD0, 0, 0, 100, 0, 100, 0, 0x00, 0x10, 0, 0,
                 static_cast<std::uint8_t>(path.size()), 0};
  expected.insert(expected.end(), path.begin(), path.end());
  EXPECT_EQ(bindMessage(*ring), expected);

  const std::array<std::uint8_t, 9> hello{1, 'R', 'A', 'K', '3', 3, 0, 7, 0};
  const RakoHello parsed = parseHello(hello);
  EXPECT_EQ(std::string(parsed.magic.begin(), parsed.magic.end()), "RAK3");
  EXPECT_EQ(parsed.version, 3);
  EXPECT_EQ(parsed.features, 7);
  const std::array<std::uint8_t, 13> ack{48, 9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  const RakoAck parsedAck = parseAck(ack);
  EXPECT_EQ(parsedAck.kind, 48);
  EXPECT_EQ(parsedAck.seq, 9u);
  EXPECT_EQ(parsedAck.displayedNs, 0x0807060504030201ULL);
}

// A RAKO/3 client with blocking, bounded reads.
class RakoClient {
 public:
  explicit RakoClient(const std::string& path) : socket_(tessaray::connectUnixSocket(path)) {
    if (!socket_) throw std::runtime_error("cannot connect to " + path);
  }
  // Sends the nine bytes that parseHello reads: kind, magic, version and features. The high byte
  // of the version is fixed at 0, so the argument must be below 256.
  void hello(std::uint16_t version = 3) {
    const char bytes[] = {1, 'R', 'A', 'K', '3', static_cast<char>(version), 0, 0, 0};
    send(std::string_view(bytes, sizeof bytes));
  }
  void send(std::string_view bytes) {
    if (!tessaray::writeAll(fd(), bytes.data(), bytes.size())) throw std::runtime_error("send failed");
  }
  // Builds the 13 bytes that parseAck reads, shifting the numbers out lowest byte first so the
  // result does not depend on the host's byte order. With rakoRestKind as the kind, the same
  // message carries the rest word in the place of the sequence number.
  void ack(std::uint32_t seq, std::uint64_t displayedNs = 0, std::uint8_t kind = 48) {
    std::string bytes(13, '\0');
    bytes[0] = static_cast<char>(kind);
    for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<char>(seq >> (8 * i));
    for (int i = 0; i < 8; ++i) bytes[5 + i] = static_cast<char>(displayedNs >> (8 * i));
    send(bytes);
  }
  // The next message: its bytes and a descriptor that came with it.
  struct Message {
    Bytes bytes;
    tessaray::UniqueFd descriptor;
  };
  // Reads one message, or gives nothing on a timeout or when the peer has closed. The timeout
  // covers the wait for the first byte; the rest is then read in blocking calls, and an end in the
  // middle of a message throws.
  std::optional<Message> next(milliseconds timeout = milliseconds(2000)) {
    pollfd entry{fd(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Message message;
    std::uint8_t kind = 0;
    // A descriptor arrives with the data it was sent with, so the first byte has to be read by the
    // call that can receive one. A plain recv here would lose the ring's descriptor.
    auto received = tessaray::receiveWithDescriptor(fd(), &kind, 1);
    if (!received || received->size == 0) return std::nullopt;
    message.descriptor = std::move(received->descriptor);
    message.bytes.push_back(kind);
    // What follows the kind is 14 bytes for a frame and 26 for a BIND, whose last two, at 25 and
    // 26, give the length of the path read next. Another kind is returned as its single byte, with
    // the rest of it still in the socket.
    std::size_t rest = kind == 32 ? 14 : kind == 17 ? 26 : 0;
    readInto(message.bytes, rest);
    if (kind == 17) readInto(message.bytes, message.bytes[25] | (message.bytes[26] << 8));
    return message;
  }
  // Waits up to two seconds for the end of the stream. A byte still unread also wakes the poll, is
  // consumed and makes the answer false, so a test must read the messages it expects before it
  // calls this.
  bool closedByPeer() {
    pollfd entry{fd(), POLLIN, 0};
    if (::poll(&entry, 1, 2000) <= 0) return false;
    char byte;
    return ::recv(fd(), &byte, 1, 0) == 0;
  }
  int fd() const { return socket_.get(); }

 private:
  // Appends exactly the wanted number of bytes, looping because a stream socket may hand out a
  // message in pieces.
  void readInto(Bytes& out, std::size_t count) {
    const std::size_t start = out.size();
    out.resize(start + count);
    std::size_t done = 0;
    while (done < count) {
      const ssize_t got = ::recv(fd(), out.data() + start + done, count - done, 0);
      if (got <= 0) throw std::runtime_error("short message");
      done += static_cast<std::size_t>(got);
    }
  }
  tessaray::UniqueFd socket_;
};

// The top byte is widened before its shift: as an int, a value of 128 or more shifted by 24 would
// not fit.
std::uint32_t frameSeq(const Bytes& frame) { return frame[1] | (frame[2] << 8) | (frame[3] << 16) | (std::uint32_t{frame[4]} << 24); }
int frameSlot(const Bytes& frame) { return frame[5] | (frame[6] << 8); }

// Runs a real publisher on its own event loop thread while the test's thread plays the decoder and
// the client. Log lines and rest words arrive through callbacks that may run on other threads, so
// both lists share logLock. Waiting is done by polling these lists or the credits against a
// deadline, since the publisher handles client messages at its own pace.
class Publisher : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_log::setSink([this](LogLevel, std::string_view line) {
      std::lock_guard guard(logLock);
      lines.emplace_back(line);
    });
  }
  void TearDown() override {
    // The publisher is stopped on its loop before the sink is removed and the fixture's members
    // go, because its callbacks use the lock and lists declared after it. A test that already
    // stopped it resets the pointer, which skips this.
    if (publisher) io.await<void>([this]() { return publisher->stop(); });
    engine_log::setSink({});
  }
  // Without an explicit number, the ring gets one slot more than there are credits, so a free slot
  // remains even when the frames in flight use up the credits: two credits give three slots.
  void make(int credits, int slots = 0, milliseconds helloTimeout = milliseconds(5000)) {
    VideoPublisherConfig config{folder.file("video.sock"), folder.file("video.shm"), credits,
                                slots > 0 ? slots : credits + 1, helloTimeout};
    config.onResting = [this](bool resting) {
      std::lock_guard guard(logLock);
      restings.push_back(resting);
    };
    publisher = std::make_unique<VideoSocketPublisher>(io.executor(), std::move(config));
    io.call([this] { publisher->start(); });
  }
  std::size_t countLines(std::string_view text) {
    std::lock_guard guard(logLock);
    std::size_t count = 0;
    for (const std::string& line : lines) count += line.find(text) != std::string::npos;
    return count;
  }
  // A timeout fails the test but returns from this function alone, so the caller goes on to its
  // next line.
  void waitForLines(std::string_view text, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (countLines(text) < count) {
      if (std::chrono::steady_clock::now() > deadline) FAIL() << "no line " << text;
      std::this_thread::sleep_for(milliseconds(2));
    }
  }
  RakoClient attach() {
    RakoClient client(folder.file("video.sock"));
    // The count is taken before the greeting. Taken after it, the publisher might already have
    // logged this client, and the wait for one more line would run into the deadline.
    const std::size_t before = countLines("client attached");
    client.hello();
    waitForLines("client attached", before + 1);
    return client;
  }
  // Plays the decoder thread: one frame of a colour, answers whether it was published.
  bool publish(int width, int height, std::uint8_t colour = 0x40) {
    // begin_frame takes the credit that commit_frame then uses, so commit_frame must not be called
    // after a refusal. The rows are handed over without padding, at four bytes a pixel.
    if (!publisher->begin_frame()) return false;
    const Bytes pixels(static_cast<std::size_t>(width) * 4 * height, colour);
    return publisher->commit_frame(pixels.data(), width, height, static_cast<std::size_t>(width) * 4);
  }
  // Credits in hand now (taken and given back).
  int creditsInHand() {
    int count = 0;
    while (publisher->begin_frame()) ++count;
    for (int i = 0; i < count; ++i) publisher->abort_frame();
    return count;
  }
  // Returns the last count even when the wanted one never came, so that the caller's comparison
  // shows the real number.
  int waitForCredits(int wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int now = creditsInHand();
    while (now != wanted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(2));
      now = creditsInHand();
    }
    return now;
  }

  IoThread io;
  tessaray::testing::TempDir folder;
  std::unique_ptr<VideoSocketPublisher> publisher;
  std::mutex logLock;
  std::vector<std::string> lines;
  std::vector<bool> restings;  // what onResting was told, in order
};

TEST_F(Publisher, FreshMetricsAndNoClient) {
  make(2);
  EXPECT_EQ(jsonText(publisher->metrics()),
            "{\"codec\": \"rako3\", \"transport\": \"unix+shm\", \"geometry\": \"-\", \"slots\": 3, \"credits\": 2, "
            "\"ring_mb\": 0.0, \"sent\": 0, \"skipped_nocredit\": 0, \"row_by_row_copies\": 0, "
            "\"copy\": {\"p50_ms\": 0.0, \"p95_ms\": 0.0, \"samples\": 0.0}, "
            "\"display\": {\"p50_ms\": 0.0, \"p95_ms\": 0.0, \"samples\": 0.0}}");
  // With nobody attached there is no credit to take, so both frames count as skipped and none as
  // sent.
  EXPECT_FALSE(publish(16, 16));
  EXPECT_FALSE(publish(16, 16));
  EXPECT_EQ(publisher->metrics()["skipped_nocredit"], 2);
  EXPECT_EQ(publisher->metrics()["sent"], 0);
  struct stat info {};
  ASSERT_EQ(::stat(folder.file("video.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Publisher, BindComesWithTheRingDescriptorBeforeTheFirstFrame) {
  make(2);
  RakoClient client = attach();
  ASSERT_TRUE(publish(100, 100, 0x5A));
  std::optional<RakoClient::Message> bind = client.next();
  ASSERT_TRUE(bind);
  ASSERT_EQ(bind->bytes[0], 17);
  ASSERT_TRUE(bind->descriptor.valid());
  std::optional<RakoClient::Message> frame = client.next();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->bytes.size(), 15u);
  EXPECT_EQ(frameSeq(frame->bytes), 1u);
  EXPECT_EQ(frameSlot(frame->bytes), 0);
  // Two credits make three slots, and each slot of a 100x100 picture takes 53248 bytes after the
  // 4096 of header.
  void* mapped = ::mmap(nullptr, 4096 + 3 * 53248, PROT_READ, MAP_SHARED, bind->descriptor.get(), 0);
  ASSERT_NE(mapped, MAP_FAILED);
  // The last byte of the picture: row 99 starts at 512 * 99 within slot 0, and the 100 pixels of a
  // row end at byte 399. The padding up to 512 is not part of the picture.
  EXPECT_EQ(static_cast<const std::uint8_t*>(mapped)[4096 + 512 * 99 + 399], 0x5A) << "the slot holds the frame";
  ::munmap(mapped, 4096 + 3 * 53248);
  EXPECT_EQ(publisher->metrics()["geometry"], "100x100");
  // The ring is 4096 + 3 * 53248 = 163840 bytes, which rounds to 0.2.
  EXPECT_EQ(publisher->metrics()["ring_mb"], 0.2);
  EXPECT_EQ(publisher->metrics()["sent"], 1);
}

TEST_F(Publisher, AcknowledgementsAreCumulativeAndReturnCreditsUpToTheLimit) {
  make(3);
  RakoClient client = attach();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(publish(16, 16));
  EXPECT_FALSE(publish(16, 16)) << "no credit left";
  EXPECT_EQ(publisher->metrics()["skipped_nocredit"], 1);
  client.ack(2);  // frees 1 and 2
  EXPECT_EQ(waitForCredits(2), 2);
  client.ack(3);
  EXPECT_EQ(waitForCredits(3), 3);
  client.ack(3);  // no longer in flight: one credit, but never more than the limit
  // The count is already at its limit, so there is no change to wait for; the pause gives a wrong
  // fourth credit time to appear.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(creditsInHand(), 3);

  // Slots held by frames in flight are never written: frames 4..6 take the free slots 0, 1, 2
  // in turn, and slot 0 comes back only after its frame is acknowledged.
  Bytes slots;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(publish(16, 16));
  client.ack(4);
  ASSERT_EQ(waitForCredits(1), 1);
  ASSERT_TRUE(publish(16, 16));
  std::vector<int> seen;
  while (std::optional<RakoClient::Message> message = client.next(milliseconds(200))) {
    if (message->bytes[0] == 32) seen.push_back(frameSlot(message->bytes));
  }
  // Frames 1 to 3 and then 4 to 6 use slots 0, 1 and 2. The ring has a slot 3 as well, but the
  // lowest free one is taken, so frame 7 gets slot 0 again once the acknowledgement of frame 4
  // frees it.
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 0, 1, 2, 0}));
}

TEST_F(Publisher, ASecondHelloTakesOverAndClosesTheConnectionItReplaces) {
  make(2);
  RakoClient first = attach();
  ASSERT_TRUE(publish(16, 16));
  ASSERT_TRUE(first.next());  // BIND
  ASSERT_TRUE(first.next());  // FRAME 1

  // Each new client is bound and given the newest picture at once (seq counts across clients),
  // then gets the frames that follow.
  const auto takesOver = [&](RakoClient& previous, std::uint32_t newestSeq) {
    // No client here acknowledges anything. The second one uses both credits on frames 2 and 3,
    // yet the third still gets frames 4 and 5, so a takeover must begin with a full set of
    // credits. The checks are EXPECTs because a fatal assertion cannot return from a function that
    // gives back a value.
    RakoClient client = attach();
    EXPECT_TRUE(previous.closedByPeer()) << "the replaced reader must see its end to reconnect";
    std::optional<RakoClient::Message> bind = client.next();
    EXPECT_TRUE(bind && bind->bytes[0] == 17) << "the new client is bound before its first frame";
    std::optional<RakoClient::Message> frame = client.next();
    EXPECT_TRUE(frame && frame->bytes[0] == 32 && frameSeq(frame->bytes) == newestSeq) << "the newest picture";
    EXPECT_TRUE(publish(16, 16));
    frame = client.next();
    EXPECT_TRUE(frame && frame->bytes[0] == 32 && frameSeq(frame->bytes) == newestSeq + 1);
    return client;
  };
  RakoClient second = takesOver(first, 2);
  // The first reader comes back and takes the ring over in its turn.
  takesOver(second, 4);
}

TEST_F(Publisher, ARefusedHelloClosesOnlyThatConnection) {
  make(2);
  RakoClient client = attach();
  RakoClient stranger(folder.file("video.sock"));
  // The refused greeting differs from a good one in its version alone. The log shows the magic as
  // it was received.
  stranger.hello(2);
  EXPECT_TRUE(stranger.closedByPeer());
  EXPECT_EQ(countLines("RAKO/3 reject: magic=b'RAK3' version=2"), 1u);
  ASSERT_TRUE(publish(16, 16));
  ASSERT_TRUE(client.next());
  EXPECT_TRUE(client.next()) << "the attached client still gets its frames";
}

TEST_F(Publisher, AResizeMakesANewRingAndBindsItBeforeTheNextFrame) {
  make(2);
  RakoClient client = attach();
  ASSERT_TRUE(publish(100, 100));
  client.ack(1);
  ASSERT_EQ(waitForCredits(2), 2);
  ASSERT_TRUE(publish(120, 80));
  std::vector<std::uint8_t> kinds;
  Bytes lastBind;
  while (std::optional<RakoClient::Message> message = client.next(milliseconds(300))) {
    kinds.push_back(message->bytes[0]);
    if (message->bytes[0] == 17) lastBind = message->bytes;
    // The kinds alternate between BIND and FRAME, so half their number is the frame's sequence
    // number: 1 at the second message, 2 at the fourth. The numbering goes on across the new ring
    // instead of starting again.
    if (message->bytes[0] == 32) EXPECT_EQ(frameSeq(message->bytes), kinds.size() / 2);
  }
  EXPECT_EQ(kinds, (std::vector<std::uint8_t>{17, 32, 17, 32}));
  ASSERT_GE(lastBind.size(), 21u);
  EXPECT_EQ(lastBind[17] | (lastBind[18] << 8), 120);
  EXPECT_EQ(lastBind[19] | (lastBind[20] << 8), 80);
  EXPECT_EQ(publisher->metrics()["geometry"], "120x80");
}

TEST_F(Publisher, ARowPitchOtherThanTheStrideCopiesRowByRow) {
  make(1);
  RakoClient client = attach();
  ASSERT_TRUE(publisher->begin_frame());
  const int width = 1216, height = 4;
  // Eight bytes more than the stride. Copied as one block, row 1 would begin eight bytes late and
  // slot[4864] would still hold row 0's 0x10; the first and last byte of each row catch that.
  const std::size_t pitch = 4872;  // the ring's stride is 4864
  Bytes pixels(pitch * height);
  for (int y = 0; y < height; ++y) std::memset(pixels.data() + pitch * y, 0x10 + y, pitch);
  ASSERT_TRUE(publisher->commit_frame(pixels.data(), width, height, pitch));
  std::optional<RakoClient::Message> bind = client.next();
  ASSERT_TRUE(bind && bind->descriptor.valid());
  const std::size_t slotBytes = rakoSlotBytes(4864, height);
  void* mapped = ::mmap(nullptr, 4096 + 2 * slotBytes, PROT_READ, MAP_SHARED, bind->descriptor.get(), 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const auto* slot = static_cast<const std::uint8_t*>(mapped) + 4096;
  for (int y = 0; y < height; ++y) {
    EXPECT_EQ(slot[4864 * y], 0x10 + y);
    EXPECT_EQ(slot[4864 * y + 4863], 0x10 + y);
  }
  ::munmap(mapped, 4096 + 2 * slotBytes);
  EXPECT_EQ(publisher->metrics()["row_by_row_copies"], 1);
}

TEST_F(Publisher, AClientThatStopsReadingKeepsItsPlaceAndGetsFramesAgain) {
  make(2);
  RakoClient client = attach();
  // The client acknowledges every frame but reads nothing, until its socket is full.
  std::uint32_t committed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The number sent keeps up with the frames committed for as long as the socket has room. The
  // first frame that finds none is committed but not counted as sent, and that ends the loop.
  while (publisher->metrics()["sent"].get<std::uint32_t>() == committed) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the socket never filled";
    // The last acknowledgement may not have been handled yet, so a refused credit means trying
    // again, not a failure.
    if (!publisher->begin_frame()) continue;
    const Bytes pixels(16 * 16 * 4, 1);
    ASSERT_TRUE(publisher->commit_frame(pixels.data(), 16, 16, 64));
    client.ack(++committed);
  }
  // The frame that found no room gave its credit back and was forgotten; the client stays.
  EXPECT_EQ(waitForCredits(2), 2);
  std::uint32_t lastSeen = 0;
  while (std::optional<RakoClient::Message> message = client.next(milliseconds(200))) {
    if (message->bytes[0] == 32) lastSeen = frameSeq(message->bytes);
  }
  // The dropped frame was the last one committed, so reading the backlog ends one before it. Its
  // number is not used again: the next frame is committed + 1, and the client sees a gap.
  EXPECT_EQ(lastSeen, committed - 1);
  ASSERT_TRUE(publish(16, 16));
  std::optional<RakoClient::Message> frame = client.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frameSeq(frame->bytes), committed + 1);
  EXPECT_EQ(countLines("RAKO/3 client detached"), 0u);
}

TEST_F(Publisher, ADetachedClientTakesItsCreditsAlong) {
  make(2);
  {
    RakoClient client = attach();
  }
  // The end of the client's scope closes its socket, but the publisher notices on its own thread,
  // so the credits are checked after it has logged the departure.
  waitForLines("RAKO/3 client detached", 1);
  EXPECT_EQ(creditsInHand(), 0);
  EXPECT_FALSE(publish(16, 16));
}

TEST_F(Publisher, PausedPublishesNothingAndKeepsTheClient) {
  make(2);
  RakoClient client = attach();
  publisher->set_paused(true);
  EXPECT_FALSE(publish(16, 16));
  EXPECT_EQ(publisher->metrics()["skipped_nocredit"], 0) << "a paused frame is not a skipped one";
  publisher->set_paused(false);
  EXPECT_TRUE(publish(16, 16));
}

// Without a client the decoder's pictures are kept; the client that attaches is given the newest
// at once, unless it may have gone stale since (the video was paused or rested).
TEST_F(Publisher, AClientThatAttachesGetsTheNewestPictureUnlessItMayBeStale) {
  const auto keep = [this](std::uint8_t colour) {
    ASSERT_TRUE(publisher->keeps_frames());
    const Bytes pixels(16 * 4 * 16, colour);
    publisher->keep_frame(pixels.data(), 16, 16, 16 * 4);
  };
  struct Case {
    const char* name;
    std::function<void()> before;
    bool given;
  };
  const Case cases[] = {
      {"kept without a client", [&] {
         // Two pictures are kept in turn so that the colour check below also proves the second
         // replaced the first.
         keep(0x11);
         keep(0x5A);
       }, true},
      {"a client that left", [&] {
         RakoClient client = attach();
         ASSERT_TRUE(publish(16, 16, 0x5A));
       }, true},
      {"paused since", [&] {
         keep(0x5A);
         publisher->set_paused(true);
         EXPECT_FALSE(publisher->keeps_frames());
         publisher->set_paused(false);
       }, false},
      {"rested since", [&] {
         keep(0x5A);
         RakoClient client = attach();
         client.ack(1, 0, rakoRestKind);
         const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         for (bool rested = false; !rested && std::chrono::steady_clock::now() < deadline;) {
           std::this_thread::sleep_for(milliseconds(2));
           std::lock_guard guard(logLock);
           // The list is not cleared between cases, so this works because no earlier case rests
           // the video; one placed before it would end the wait at once.
           rested = !restings.empty();
         }
       }, false},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    // The cases share one socket path and one ring path, so the previous publisher must be stopped
    // before the next one is made.
    if (publisher) io.await<void>([this]() { return publisher->stop(); });
    make(2);
    entry.before();
    // Both counts run over all cases so far. Once they are equal, the publisher has seen the
    // earlier client leave, and the next one attaches to a publisher without a client.
    if (entry.given) waitForLines("client detached", countLines("client attached"));
    RakoClient client = attach();
    std::optional<RakoClient::Message> bind = client.next(milliseconds(entry.given ? 2000 : 200));
    if (!entry.given) {
      EXPECT_FALSE(bind) << "nothing before the phone's next picture";
      continue;
    }
    ASSERT_TRUE(bind && bind->bytes[0] == 17 && bind->descriptor.valid());
    std::optional<RakoClient::Message> frame = client.next();
    ASSERT_TRUE(frame && frame->bytes[0] == 32);
    const std::size_t length = 4096 + 3 * 4096;  // the header and three slots of 16 rows of 256 bytes
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, bind->descriptor.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    // The slot is taken from the frame message rather than assumed, since the picture may be in
    // another slot than the first.
    const auto* slot = static_cast<const std::uint8_t*>(mapped) + 4096 + 4096 * static_cast<std::size_t>(frameSlot(frame->bytes));
    EXPECT_EQ(slot[0], 0x5A) << "the newest picture";
    ::munmap(mapped, length);
  }
}

// The client's word on the video: 1 rests it, 0 wakes it; a client that rested and leaves, or is
// replaced, wants it again. Any other word is a broken client.
TEST_F(Publisher, TheCurrentClientRestsTheVideoUntilItWakesItLeavesOrIsReplaced) {
  make(2);
  const auto saidSoFar = [this] {
    std::lock_guard guard(logLock);
    return restings;
  };
  const auto waitForWords = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (saidSoFar().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(2));
    return saidSoFar();
  };
  {
    RakoClient client = attach();
    client.ack(1, 0, rakoRestKind);
    client.ack(1, 0, rakoRestKind);  // said again: nothing changes
    EXPECT_EQ(waitForWords(1), (std::vector<bool>{true}));
    client.ack(0, 0, rakoRestKind);
    // This also checks the repeated word above: had it been passed on, the second entry would be
    // true instead of false.
    EXPECT_EQ(waitForWords(2), (std::vector<bool>{true, false}));
    client.ack(1, 0, rakoRestKind);
    EXPECT_EQ(waitForWords(3), (std::vector<bool>{true, false, true}));
  }
  EXPECT_EQ(waitForWords(4), (std::vector<bool>{true, false, true, false})) << "a client that left wakes it";

  RakoClient first = attach();
  first.ack(1, 0, rakoRestKind);
  ASSERT_EQ(waitForWords(5).size(), 5u);
  RakoClient second = attach();
  EXPECT_EQ(waitForWords(6).back(), false) << "the new client has not asked for a rest";
  EXPECT_TRUE(first.closedByPeer());

  second.ack(2, 0, rakoRestKind);
  EXPECT_TRUE(second.closedByPeer()) << "a word other than 0 and 1 ends the connection";
  // The second client never rested the video, so its end has nothing to undo and no seventh word
  // follows.
  EXPECT_EQ(saidSoFar().size(), 6u);
}

TEST_F(Publisher, AConnectionThatSendsNoHelloIsClosed) {
  make(2, 0, milliseconds(200));
  struct Case {
    const char* name;
    std::string_view bytes;
  };
  // Four of the nine bytes of a greeting arrive in the second case, which shows that a partial
  // greeting does not hold off the time limit.
  const Case cases[] = {{"nothing", ""}, {"half a HELLO", std::string_view("\x01RAK", 4)}};
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    RakoClient idle(folder.file("video.sock"));
    if (!entry.bytes.empty()) idle.send(entry.bytes);
    EXPECT_TRUE(idle.closedByPeer());
  }
  RakoClient client = attach();
  // Twice the time limit passes after the greeting, so a timer left running would have closed this
  // client by now.
  std::this_thread::sleep_for(milliseconds(400));
  ASSERT_TRUE(publish(16, 16));
  EXPECT_TRUE(client.next()) << "a client that greeted is not timed out";
}

// Clients that greet and leave at once, while the decoder thread publishes: a send that fails
// before the event loop noticed the end drops that client, and the next HELLO is served.
TEST_F(Publisher, ClientsLeavingWhileFramesGoOutDoNotStopThePublisher) {
  make(2);
  std::atomic<bool> running{true};
  std::thread decoder([&] {
    const Bytes pixels(16 * 16 * 4, 7);
    while (running.load()) {
      // The result of commit_frame is ignored because the client may vanish between the two calls,
      // which is the situation under test.
      if (publisher->begin_frame()) publisher->commit_frame(pixels.data(), 16, 16, 64);
    }
  });
  constexpr int leaving = 200;
  for (int i = 0; i < leaving; ++i) {
    RakoClient client(folder.file("video.sock"));
    client.hello();
    // Odd clients leave at once and even ones after 0 to 1200 microseconds, so the departures fall
    // at different points of the greeting, the BIND and the frames.
    if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 7)));
  }
  waitForLines("RAKO/3 client detached", leaving);
  RakoClient last = attach();
  std::optional<RakoClient::Message> bind = last.next();
  // The thread is joined before the fatal assertion, which returns from the test: destroying a
  // thread that can still be joined ends the whole program. It also has to be finished before
  // TearDown stops the publisher it uses.
  running.store(false);
  decoder.join();
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->bytes[0], 17);
}

TEST_F(Publisher, StopRemovesTheSocketAndTheRing) {
  make(2);
  RakoClient client = attach();
  ASSERT_TRUE(publish(16, 16));
  io.await<void>([this]() { return publisher->stop(); });
  // With the pointer empty, TearDown does not stop the publisher a second time.
  publisher.reset();
  struct stat info {};
  EXPECT_NE(::stat(folder.file("video.sock").c_str(), &info), 0);
  EXPECT_NE(::stat(folder.file("video.shm").c_str(), &info), 0);
}

}  // namespace video_socket_publisher_tests
}  // namespace
}  // namespace tessaray_engine
