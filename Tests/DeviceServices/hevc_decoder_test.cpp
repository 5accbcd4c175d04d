// FFmpeg's HEVC decoder on its own thread, fed libx265 pictures of known grey levels.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hevc_decoder.h"
#include "hevc_nal.h"
#include "hevc_test_encoder.h"

namespace tessaray_engine::device_services {
namespace {

using tessaray_engine::testing::Bytes;
using tessaray_engine::testing::HevcTestEncoder;

struct Picture {
  int width = 0;
  int height = 0;
  std::uint8_t corner = 0;  // blue of the top-left pixel (inside the white square)
  std::uint8_t middle = 0;  // blue in the middle
};

struct Collected {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Picture> pictures;
  int errors = 0;
  std::thread::id thread;

  bool waitFor(std::size_t count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return pictures.size() >= count; });
  }
};

struct Stream {
  ParameterSets parameters;
  Bytes annexB;
  bool key = false;
};

Stream split(const std::vector<Bytes>& units) {
  Stream stream;
  for (const Bytes& unit : units) {
    const int type = hevc::nalType(unit);
    if (type == hevc::vpsType) stream.parameters.vps = unit;
    if (type == hevc::spsType) stream.parameters.sps = unit;
    if (type == hevc::ppsType) stream.parameters.pps = unit;
    if (hevc::isKeyPicture(type)) stream.key = true;
    stream.annexB.insert(stream.annexB.end(), {0, 0, 0, 1});
    stream.annexB.insert(stream.annexB.end(), unit.begin(), unit.end());
  }
  return stream;
}

TEST(HevcDecoder, DecodesToBgraOnItsOwnThread) {
  HevcTestEncoder encoder(176, 144);
  Collected collected;
  const Stream first = split(encoder.encode(60));
  ASSERT_TRUE(first.key);
  HevcDecoder decoder(
      first.parameters,
      [&](PixelBuffer& buffer) {
        ASSERT_EQ(buffer.lockBaseAddress(true), 0);
        Picture picture{buffer.width(), buffer.height(), buffer.baseAddress()[0],
                        buffer.baseAddress()[buffer.bytesPerRow() * 72 + 88 * 4]};
        EXPECT_GE(buffer.bytesPerRow(), static_cast<std::size_t>(buffer.width()) * 4);
        buffer.unlockBaseAddress();
        std::lock_guard guard(collected.lock);
        collected.thread = std::this_thread::get_id();
        collected.pictures.push_back(picture);
        collected.changed.notify_all();
      },
      [&] {
        std::lock_guard guard(collected.lock);
        ++collected.errors;
      });
  decoder.decode(first.annexB);
  ASSERT_TRUE(collected.waitFor(1));
  decoder.decode(split(encoder.encode(160)).annexB);
  ASSERT_TRUE(collected.waitFor(2));
  decoder.close();
  std::lock_guard guard(collected.lock);
  EXPECT_NE(collected.thread, std::this_thread::get_id());
  EXPECT_EQ(collected.errors, 0);
  for (const Picture& picture : collected.pictures) {
    EXPECT_EQ(picture.width, 176);
    EXPECT_EQ(picture.height, 144);
    EXPECT_GT(picture.corner, 220);
  }
  // Limited-range luma 60 and 160 with neutral chroma: about 51 and 168 in full range.
  EXPECT_NEAR(collected.pictures[0].middle, 51, 6);
  EXPECT_NEAR(collected.pictures[1].middle, 168, 6);
}

// A decoder that falls behind (here its hand-on stalls while the stream goes on) decodes every
// unit that waits, as the next ones refer to them, but hands on only some: every few decodes one,
// so that a stream that outruns the decoder is still shown, and the newest once the backlog ends.
TEST(HevcDecoder, BehindItHandsOnEveryFewPicturesAndTheNewest) {
  HevcTestEncoder encoder(176, 144);
  const Stream first = split(encoder.encode(60));
  Collected collected;
  std::mutex gate;
  std::unique_lock held(gate);
  HevcDecoder decoder(
      first.parameters,
      [&](PixelBuffer& buffer) {
        ASSERT_EQ(buffer.lockBaseAddress(true), 0);
        const std::uint8_t middle = buffer.baseAddress()[buffer.bytesPerRow() * 72 + 88 * 4];
        buffer.unlockBaseAddress();
        {
          std::lock_guard guard(collected.lock);
          collected.pictures.push_back(Picture{buffer.width(), buffer.height(), 0, middle});
          collected.changed.notify_all();
        }
        std::lock_guard wait(gate);  // the first hand-on waits for the test
      },
      [&] {
        std::lock_guard guard(collected.lock);
        ++collected.errors;
      });
  decoder.decode(first.annexB);
  ASSERT_TRUE(collected.waitFor(1));
  // Twenty grey levels between 60 and 160 while the first picture is being handed on: a backlog
  // that lasts as long as the stream.
  constexpr int pictures = 20;
  for (int i = 1; i <= pictures; ++i)
    decoder.decode(split(encoder.encode(static_cast<std::uint8_t>(60 + 10 * (i % 11)))).annexB);
  held.unlock();
  // Limited-range luma L is about (L - 16) × 255 / 219 in full range.
  const auto shade = [](int level) { return (level - 16) * 255 / 219; };
  const int lastLevel = 60 + 10 * (pictures % 11);
  {
    std::unique_lock guard(collected.lock);
    collected.changed.wait_for(guard, std::chrono::seconds(10), [&] {
      return collected.pictures.size() > 1 && std::abs(collected.pictures.back().middle - shade(lastLevel)) <= 6;
    });
  }
  decoder.close();
  std::lock_guard guard(collected.lock);
  EXPECT_EQ(collected.errors, 0);
  EXPECT_NEAR(collected.pictures.back().middle, shade(lastLevel), 6) << "the newest is shown when the backlog ends";
  const std::size_t atLeast = pictures / (HevcDecoder::maxPassedOver + 1);
  EXPECT_GT(collected.pictures.size(), atLeast) << "the backlog shows a picture every few decodes";
  EXPECT_LT(collected.pictures.size(), static_cast<std::size_t>(pictures)) << "a decoder behind catches up";
}

TEST(HevcDecoder, CloseStopsTheThreadWithUnitsStillQueued) {
  HevcTestEncoder encoder(176, 144, 1);
  const Stream first = split(encoder.encode(80));
  std::atomic<int> emitted{0};
  HevcDecoder decoder(first.parameters, [&](PixelBuffer&) { ++emitted; }, {});
  for (int i = 0; i < 8; ++i) decoder.decode(first.annexB);
  decoder.close();
  const int afterClose = emitted.load();
  decoder.decode(first.annexB);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(emitted.load(), afterClose) << "nothing is decoded after close";
}

}  // namespace
}  // namespace tessaray_engine::device_services
