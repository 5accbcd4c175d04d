// The live HEVC encoder: one picture out per frame in, IDR pictures with their parameter sets
// first and on request only; Annex B splitting.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "HevcEncoder.h"
#include "ScreenFrame.h"
#include "VideoTestSupport.h"

namespace simtest {
namespace {

using phonesim::HevcEncoder;

phonesim::ScreenFrame frameOf(int width, int height, int shade) {
  phonesim::ScreenFrame frame;
  frame.image = QImage(width, height, QImage::Format_ARGB32);
  frame.image.fill(QColor(shade, 255 - shade, 90));
  return frame;
}

std::vector<int> types(const phonesim::EncodedPicture& picture) {
  std::vector<int> out;
  for (const auto& unit : picture.nalUnits) out.push_back((unit[0] >> 1) & 0x3F);
  return out;
}

TEST(HevcEncoder, KeyFramesComeFirstAndOnRequestOnlyEachWithItsParameterSets) {
  HevcEncoder encoder(64, 48, 30);
  std::vector<bool> keys;
  // Past libavcodec's default interval of 12 and x265's of 250 after the last key frame: no key
  // frame comes on a timer.
  const int frames = 300;
  const std::set<int> forced = {6, 40};
  std::vector<bool> expected(frames, false);
  for (int i : {0, 6, 40}) expected[i] = true;
  for (int i = 0; i < frames; ++i) {
    const auto picture = encoder.encode(frameOf(64, 48, i * 20 % 256), i * 3000, forced.count(i) != 0);
    // Zero latency: each frame comes out as it goes in.
    ASSERT_FALSE(picture.nalUnits.empty()) << "frame " << i;
    keys.push_back(picture.key);
    const auto nalTypes = types(picture);
    const bool idr = std::count(nalTypes.begin(), nalTypes.end(), 19) + std::count(nalTypes.begin(), nalTypes.end(), 20) > 0;
    EXPECT_EQ(idr, picture.key) << "frame " << i;
    if (picture.key) {
      ASSERT_GE(nalTypes.size(), 4u);
      EXPECT_EQ(std::vector<int>(nalTypes.begin(), nalTypes.begin() + 3), (std::vector<int>{32, 33, 34}));
    } else {
      EXPECT_EQ(std::count_if(nalTypes.begin(), nalTypes.end(), [](int t) { return t >= 32 && t <= 34; }), 0);
    }
  }
  EXPECT_EQ(keys, expected);
}

TEST(HevcEncoder, OddSidesAreEncodedOnePixelShortAndDecode) {
  HevcEncoder encoder(65, 49, 30);
  EXPECT_EQ(encoder.width(), 64);
  EXPECT_EQ(encoder.height(), 48);
  const auto picture = encoder.encode(frameOf(65, 49, 200), 0, false);
  AccessUnit unit;
  unit.nalUnits = picture.nalUnits;
  HevcTestDecoder decoder;
  const auto pictures = decoder.decode(unit);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].width, 64);
  EXPECT_EQ(pictures[0].height, 48);
  EXPECT_THROW(encoder.encode(frameOf(62, 48, 0), 3000, false), std::runtime_error);
}

// libavcodec hands x265 its settings as key=value pairs and only warns about one it cannot read,
// so a malformed setting is silently not in force: every one must be taken.
std::mutex warningsMutex;
std::string warnings;

void keepWarnings(void*, int level, const char* format, va_list arguments) {
  if (level > AV_LOG_WARNING) return;
  char line[512];
  std::vsnprintf(line, sizeof line, format, arguments);
  std::lock_guard lock(warningsMutex);
  warnings += line;
}

TEST(HevcEncoder, EverySettingIsTaken) {
  av_log_set_callback(keepWarnings);
  {
    HevcEncoder encoder(64, 48, 30);
    encoder.encode(frameOf(64, 48, 10), 0, false);
  }
  av_log_set_callback(av_log_default_callback);
  std::lock_guard lock(warningsMutex);
  EXPECT_EQ(warnings, "");
}

TEST(AnnexB, SplitsAtThreeAndFourByteStartCodes) {
  const struct {
    const char* name;
    Bytes stream;
    std::vector<Bytes> units;
  } cases[] = {
      {"four-byte codes", {0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 7}, {{0x40, 1}, {0x42, 1, 7}}},
      {"three-byte codes", {0, 0, 1, 0x26, 1, 9, 0, 0, 1, 0x02, 1}, {{0x26, 1, 9}, {0x02, 1}}},
      {"zero bytes before a code", {0, 0, 1, 0x26, 1, 0, 0, 0, 0, 1, 0x02, 1, 0, 0}, {{0x26, 1}, {0x02, 1}}},
      {"bytes before the first code", {9, 9, 0, 0, 1, 0x26, 1}, {{0x26, 1}}},
      {"no code", {0x26, 1, 2, 3}, {}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(phonesim::splitAnnexB(c.stream.data(), c.stream.size()), c.units);
  }
}

}  // namespace
}  // namespace simtest
