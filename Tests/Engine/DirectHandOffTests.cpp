// The decoder's pictures into the publisher: the direct road (one copy from the locked buffer,
// none without a credit) and the fallback road through the frame broadcast.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <chrono>
#include <thread>

#include "EngineTestSupport.h"
#include "Support/SocketWrite.h"
#include "Support/UnixSocket.h"
#include "TestSupport/TempDir.h"
#include "VideoTestSupport.h"
#include "engine_log.h"
#include "stream_server.h"
#include "vt_direct.h"

namespace tessaray_engine {
namespace {
namespace direct_hand_off_tests {

using namespace testing;
using std::chrono::milliseconds;

// A picture whose bytes can be reached only while it is locked, as with a real pixel buffer. The
// counters show whether the code under test locked it at all and paired each lock with an unlock.
class FakePixelBuffer final : public device_services::PixelBuffer {
 public:
  // Four bytes per pixel without row padding, so 64x32 takes 8192 bytes. A lockResult other than 0
  // makes every lock fail.
  FakePixelBuffer(int width, int height, int lockResult = 0)
      : width_(width), height_(height), lockResult_(lockResult), pixels_(static_cast<std::size_t>(width) * 4 * height, 0x33) {}
  int lockBaseAddress(bool) override {
    ++locks;
    locked_ = lockResult_ == 0;
    return lockResult_;
  }
  void unlockBaseAddress() override {
    ++unlocks;
    locked_ = false;
  }
  int width() const override { return width_; }
  int height() const override { return height_; }
  std::size_t bytesPerRow() const override { return static_cast<std::size_t>(width_) * 4; }
  // Null unless a lock succeeded, so code that skips the lock or ignores its result has no pixels
  // to copy.
  const std::uint8_t* baseAddress() const override { return locked_ ? pixels_.data() : nullptr; }

  int locks = 0;
  int unlocks = 0;

 private:
  int width_, height_, lockResult_;
  bool locked_ = false;
  Bytes pixels_;
};

// Joins a real stream server to a real publisher and puts the test in the decoder's place: the
// decoder factory keeps the emitter it is given, and tests call it with fake pictures from their
// own thread.
class HandOff : public ::testing::Test {
 protected:
  HandOff()
      : stream(io.executor(), [this](const device_services::ParameterSets&, device_services::PixelBufferEmitter emit,
                                     device_services::DecodeErrorHandler) {
          emitter = std::move(emit);
          return std::unique_ptr<device_services::VideoDecoder>(std::make_unique<RecordingDecoder>(decoders));
        }),
        publisher(io.executor(), VideoPublisherConfig{folder.file("v.sock"), folder.file("v.shm"), 2, 3}) {
    engine_log::setSink([this](LogLevel, std::string_view line) {
      // Lines may be logged from the io thread while the test thread counts them, hence the lock.
      std::lock_guard guard(logLock);
      lines.emplace_back(line);
    });
    io.call([this] { publisher.start(); });
  }
  ~HandOff() override {
    // The publisher is stopped first, on the io thread. The sink is cleared after that because it
    // writes into members of this object, which are about to go.
    io.await<void>([this]() { return publisher.stop(); });
    engine_log::setSink({});
  }

  // Attaches a client that never acknowledges; answers once its credits are in.
  void attach() {
    client = tessaray::connectUnixSocket(folder.file("v.sock"));
    const std::uint8_t hello[] = {1, 'R', 'A', 'K', '3', 3, 0, 0, 0};
    ASSERT_TRUE(tessaray::writeAll(client.get(), hello, sizeof hello));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The hello is handled on the io thread at some later moment, so begin_frame serves as a
    // probe: it succeeds once the client's credits have arrived.
    while (!publisher.begin_frame()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(milliseconds(2));
    }
    // The probe opened a frame; aborting it leaves the publisher as the test expects to find it.
    publisher.abort_frame();
  }
  // Builds a decoder through a key unit, so that the emit step in force reaches the test.
  void buildDecoder() {
    // Install the hand-off under test before this call, since the decoder receives its emit step
    // when it is built. The four packets share one timestamp, and only the last carries the mark
    // that ends the unit.
    stream.handleDatagram(rtp(1, 0, false, nal(32)));
    stream.handleDatagram(rtp(2, 0, false, nal(33)));
    stream.handleDatagram(rtp(3, 0, false, nal(34)));
    stream.handleDatagram(rtp(4, 0, true, nal(19)));
    ASSERT_TRUE(emitter);
  }
  std::size_t countLines(std::string_view text) {
    std::lock_guard guard(logLock);
    std::size_t count = 0;
    // Counts the lines that contain the text, not how often it occurs within one line.
    for (const std::string& line : lines) count += line.find(text) != std::string::npos;
    return count;
  }

  IoThread io;
  tessaray::testing::TempDir folder;
  std::shared_ptr<DecoderLog> decoders = std::make_shared<DecoderLog>();
  device_services::PixelBufferEmitter emitter;
  StreamServer stream;
  VideoSocketPublisher publisher;
  // A member, so that the connection stays open after attach() returns and the client remains
  // attached for the rest of the test.
  tessaray::UniqueFd client;
  std::mutex logLock;
  std::vector<std::string> lines;
};

// With nobody attached, the picture is still locked and copied once, but it counts as skipped, not
// as sent or emitted.
TEST_F(HandOff, WithoutAClientThePictureIsKeptForTheClientThatComesAndNothingCounts) {
  ASSERT_TRUE(apply_direct_frames(stream, publisher));
  buildDecoder();
  FakePixelBuffer buffer(64, 32);
  emitter(buffer);
  EXPECT_EQ(buffer.locks, 1);
  EXPECT_EQ(buffer.unlocks, 1);
  EXPECT_EQ(stream.framesEmitted(), 0u);
  EXPECT_EQ(stream.frameWidth(), 0) << "the status keeps \"video\" false";
  EXPECT_EQ(publisher.metrics()["skipped_nocredit"], 1);
  EXPECT_EQ(publisher.metrics()["sent"], 0);

  attach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The loop gives up quietly at the deadline; the expectation after it is what fails the test.
  while (publisher.metrics()["sent"] != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(publisher.metrics()["sent"], 1) << "the kept picture goes to the client as it attaches";

  // While paused nothing is kept: a picture of that time would be stale for the next client.
  publisher.set_paused(true);
  FakePixelBuffer paused(64, 32);
  emitter(paused);
  EXPECT_EQ(paused.locks, 0);
}

// A change from 64x32 to 32x64 is followed by the publisher's geometry, while the stream goes on
// reporting 64x32.
TEST_F(HandOff, ADirectFrameIsCommittedAndNotedWithTheSizeOfTheFirst) {
  ASSERT_TRUE(apply_direct_frames(stream, publisher));
  buildDecoder();
  attach();
  FakePixelBuffer first(64, 32);
  emitter(first);
  EXPECT_EQ(first.locks, 1);
  EXPECT_EQ(first.unlocks, 1);
  EXPECT_EQ(stream.framesEmitted(), 1u);
  FakePixelBuffer rotated(32, 64);
  emitter(rotated);
  EXPECT_EQ(stream.framesEmitted(), 2u);
  EXPECT_EQ(stream.frameWidth(), 64) << "the size is the first frame's";
  EXPECT_EQ(stream.frameHeight(), 32);
  EXPECT_EQ(publisher.metrics()["geometry"], "32x64") << "the ring follows the picture";
  // Completes because a direct frame also marks the stream ready; otherwise await would throw
  // after its 20 s bound.
  io.await<void>([this]() { return stream.untilReady(); });
}

TEST_F(HandOff, APictureWhoseLockFailsGivesItsCreditBack) {
  ASSERT_TRUE(apply_direct_frames(stream, publisher));
  buildDecoder();
  attach();
  // Each round takes the failing path in full. A lock that failed must not be unlocked, and the
  // frame begun for it must be given up, or the good picture below would find no credit.
  for (int i = 0; i < 3; ++i) {
    FakePixelBuffer failing(64, 32, -1);
    emitter(failing);
    EXPECT_EQ(failing.unlocks, 0);
  }
  EXPECT_EQ(stream.framesEmitted(), 0u);
  FakePixelBuffer fine(64, 32);
  emitter(fine);
  EXPECT_EQ(stream.framesEmitted(), 1u) << "the credits came back";
}

// The second call also answers true but installs nothing, which shows in the log line appearing
// only once.
TEST_F(HandOff, InstallingTwiceLeavesOneReplacement) {
  EXPECT_TRUE(apply_direct_frames(stream, publisher));
  EXPECT_TRUE(apply_direct_frames(stream, publisher));
  EXPECT_EQ(countLines("RAKO/3 direct decode enabled (decoded frame → shared memory, single copy)"), 1u);
}

TEST_F(HandOff, TheFallbackPushesWhatTheBroadcastCarriesUnlessPaused) {
  int broadcasts = 0;
  // Set before the fallback is installed, because the fallback wraps the broadcast it finds in
  // place.
  stream.replaceFrameBroadcast([&](const Bytes&, int, int) { ++broadcasts; });
  install_frame_hook_fallback(stream, publisher);
  buildDecoder();
  attach();
  FakePixelBuffer buffer(64, 32);
  emitter(buffer);
  EXPECT_EQ(broadcasts, 1) << "the broadcast it replaced still runs";
  EXPECT_EQ(stream.framesEmitted(), 1u);
  EXPECT_EQ(stream.frameWidth(), 64);
  EXPECT_EQ(publisher.metrics()["sent"], 1);
  publisher.set_paused(true);
  emitter(buffer);
  // Pausing stops only the push to the publisher: the broadcast count goes up to 2 while sent
  // stays at 1.
  EXPECT_EQ(broadcasts, 2);
  EXPECT_EQ(publisher.metrics()["sent"], 1);
}

}  // namespace direct_hand_off_tests
}  // namespace
}  // namespace tessaray_engine
