/*
 * Draws the simulated phone into QImages and judges the pixels. The fixture drives the phone by
 * touches, keys and buttons, frame() renders its state at the current time, and counts inside
 * rectangles tell what changed. Those rectangles keep clear of the stamp at the bottom, whose
 * blocks follow the frame's number and time. One test calls PhoneRenderer directly on saved states
 * and holds repeated drawing to the result of a full repaint. The FrameStamps tests make phones of
 * their own and read the stamp back from the pixels after noise, damage or bad arguments.
 */
#include <cstdlib>
#include <random>

#include <QFontDatabase>
#include <QImage>
#include <QPainter>

#include "FrameStampCodec.h"
#include "PhoneFixture.h"
#include "PhoneGeometry.h"
#include "PhoneRenderer.h"

namespace phonesim::testing {
namespace {

// Pixels inside rect that differ between two frames of the same size.
int differingPixels(const QImage& a, const QImage& b, QRect rect) {
  // QRect's bottom() and right() are the last row and column inside it, hence <= in both loops;
  // with < an edge would go uncounted. The rectangle has to lie inside both images, because
  // pixel() has no valid answer outside.
  int count = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    for (int x = rect.left(); x <= rect.right(); ++x) count += a.pixel(x, y) != b.pixel(x, y);
  }
  return count;
}

int darkPixels(const QImage& image, QRect rect) {
  // qGray weighs the channels into one brightness from 0 to 255, so a limit of 80 takes in black
  // glyphs and their darker edges and leaves out a light background.
  int count = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    for (int x = rect.left(); x <= rect.right(); ++x) count += qGray(image.pixel(x, y)) < 80;
  }
  return count;
}

class Rendering : public PhoneFixture {
 protected:
  // Starts from a null image each time, so a frame returned earlier keeps its own pixels and the
  // two can be compared. The number stays 1, but the stamp's time follows now.
  QImage frame() {
    QImage image;
    phone.render(image, 1, now);
    return image;
  }
  PhoneGeometry geometry{phone.config().width, phone.config().height};
};

TEST_F(Rendering, FramesAreConfigSizedArgb32AndCounted) {
  ASSERT_FALSE(QFontDatabase::families().isEmpty()) << "no fonts: install fonts-dejavu-core";
  // Wrong in both size and format, so the first render has to replace it; the second then finds an
  // image that fits.
  QImage image(10, 10, QImage::Format_RGB888);
  phone.render(image, 7, 9);
  EXPECT_EQ(image.size(), QSize(390, 844));
  EXPECT_EQ(image.format(), QImage::Format_ARGB32);
  // constBits does not detach, so an equal address after the second render means the same buffer
  // was drawn into.
  const uchar* before = image.constBits();
  phone.render(image, 8, 9);
  EXPECT_EQ(image.constBits(), before);  // a fitting image is drawn in place
  EXPECT_EQ(phone.state().counters.framesRendered, 2u);
}

TEST_F(Rendering, TypedTextAppearsInTheField) {
  open(std::string(PhoneModel::textAppBundleIdentifier));
  // Taken with the app already open, so that the typed text is what sets the two frames apart.
  const QImage empty = frame();
  type({{11}, {8}, {15}, {15}, {18}});
  const QImage typed = frame();
  const QRect field = geometry.textField().toAlignedRect();
  // The glyphs of "hello" are dark pixels in the field that were not there before.
  EXPECT_GT(darkPixels(typed, field), darkPixels(empty, field) + 100);
  EXPECT_EQ(differingPixels(empty, typed, geometry.titleRect().toAlignedRect()), 0);
  // The title is text too.
  EXPECT_GT(darkPixels(typed, geometry.titleRect().toAlignedRect()), 100);
}

TEST_F(Rendering, EachScreenLooksDifferent) {
  std::vector<std::pair<const char*, QImage>> screens;
  screens.emplace_back("home", frame());
  open("com.apple.mobilesafari");
  screens.emplace_back("safari", frame());
  open(std::string(PhoneModel::listAppBundleIdentifier));
  screens.emplace_back("settings", frame());
  path(controlCenterPath);
  screens.emplace_back("control center", frame());
  pressButton(64);
  path(appSwitcherPath);
  screens.emplace_back("switcher", frame());
  const QRect whole(0, 0, 390, 700);  // above the frame stamp
  // Five screens make ten pairs, and each must differ in more than 5000 of the 273000 pixels
  // compared, a little under 2 percent.
  for (std::size_t i = 0; i < screens.size(); ++i) {
    for (std::size_t j = i + 1; j < screens.size(); ++j) {
      EXPECT_GT(differingPixels(screens[i].second, screens[j].second, whole), 5000)
          << screens[i].first << " vs " << screens[j].first;
    }
  }
}

// The search's keyboard is drawn where its keys answer: the open key under the point the
// application's script taps, in the accent colour while there is a hit, and gone with the keyboard.
TEST_F(Rendering, TheSearchDrawsItsOpenKeyWhereATapFindsIt) {
  // 0.78 of 390 is 304.2 and 0.9 of 844 is 759.6, cut to the pixel (304, 759).
  const QPoint point(static_cast<int>(0.78 * 390), static_cast<int>(0.9 * 844));
  ASSERT_TRUE(geometry.searchOpenKeyArea().contains(point));
  tap({32768, 53739});  // the search pill
  ASSERT_EQ(phone.state().overlay, Overlay::search);
  type({{17}, {18}, {23}, {8}});  // "note"
  const QColor key = frame().pixelColor(point);
  // The distances of the three channels from 0A84FF are added up: under 30 leaves room for slight
  // blending, while over 200, further down, is plainly another colour.
  EXPECT_LT(std::abs(key.red() - 0x0A) + std::abs(key.green() - 0x84) + std::abs(key.blue() - 0xFF), 30) << key.name().toStdString();
  // A tap in the middle puts the keyboard down and leaves the search open, so the same pixel then
  // shows what lies behind the key.
  tap({32768, 32768});
  ASSERT_FALSE(phone.state().searchKeyboard);
  const QColor bare = frame().pixelColor(point);
  EXPECT_GT(std::abs(bare.red() - 0x0A) + std::abs(bare.green() - 0x84) + std::abs(bare.blue() - 0xFF), 200) << bare.name().toStdString();
}

TEST_F(Rendering, TheVolumeIndicatorShowsUntilItFades) {
  open("com.apple.mobilesafari");
  const QImage before = frame();
  pressButton(233);
  const QImage shown = frame();
  wait(1600);
  const QImage faded = frame();
  // More than half of the bar must change while it shows, and no pixel may differ once it has
  // faded: the page beneath has to come back exactly.
  const QRect bar = geometry.volumeIndicator().toAlignedRect();
  EXPECT_GT(differingPixels(before, shown, bar), bar.width() * bar.height() / 2);
  EXPECT_EQ(differingPixels(before, faded, bar), 0);
}

TEST_F(Rendering, AScreenTurnedOffIsBlackApartFromTheStamp) {
  pressButton(48);
  QImage image;
  phone.render(image, 42, 4242);
  const int stampTop = image.height() - FrameStampCodec::rows * FrameStampCodec::blockSize(390, 844);
  for (int y = 0; y < stampTop; ++y) {
    // Setting the alpha bits leaves just the colours to compare. ASSERT ends the test at the first
    // wrong pixel instead of reporting each one.
    for (int x = 0; x < image.width(); ++x) ASSERT_EQ(qRgb(0, 0, 0), image.pixel(x, y) | 0xFF000000u) << x << "," << y;
  }
  const auto stamp = PhoneModel::readFrameStamp(image.constBits(), image.width(), image.height(),
                                                static_cast<int>(image.bytesPerLine()));
  EXPECT_EQ(stamp, (FrameStamp{42, 4242}));
}

// A screen drawn again, into an image that held it under another stamp, another screen, pixels
// someone else changed, or pixels a copy of the image shares, is the screen painted whole.
TEST_F(Rendering, AScreenDrawnAgainIsTheScreenPaintedWhole) {
  // Copies of the state, taken as the phone moves on, so the loop below can draw them in its own
  // order without driving the phone again.
  std::vector<std::pair<const char*, PhoneState>> screens;
  screens.emplace_back("home", phone.state());
  open(std::string(PhoneModel::textAppBundleIdentifier));
  type({{11}, {8}, {15}, {15}, {18}});
  screens.emplace_back("typed text", phone.state());
  open(std::string(PhoneModel::listAppBundleIdentifier));
  screens.emplace_back("list", phone.state());
  pressButton(233);
  screens.emplace_back("volume", phone.state());
  path(controlCenterPath);
  screens.emplace_back("control center", phone.state());
  pressButton(64);
  path(appSwitcherPath);
  screens.emplace_back("switcher", phone.state());
  pressButton(64);
  tap({32768, 53739});
  type({{17}, {18}});
  screens.emplace_back("search", phone.state());
  pressButton(48);
  screens.emplace_back("off", phone.state());

  const auto draw = [&](QImage& image, const PhoneState& state) { PhoneRenderer::draw(image, state, geometry); };
  const auto blank = [] { return QImage(390, 844, QImage::Format_RGB32); };
  // Takes the image by value: passing a named image leaves the caller's pixels unstamped, because
  // the write detaches the copy, while passing it with std::move stamps the very buffer that was
  // drawn.
  const auto stamped = [](QImage image, std::uint64_t number) {
    FrameStampCodec::draw(image, FrameStamp{number, number * 7});
    return image;
  };
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const auto& [name, state] = screens[i];
    // The last screen wraps round to the first, so "off" is paired with "home".
    const PhoneState& other = screens[(i + 1) % screens.size()].second;
    SCOPED_TRACE(name);
    // The clock is drawn: a minute that turns over meanwhile draws another picture.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Read before the drawing and compared after it. If the text changed, the pictures may show
      // different minutes, so they are dropped unjudged and drawn once more.
      const QString clock = PhoneRenderer::clockText(state);
      QImage whole = blank();
      // Drawing the other screen first keeps the next call from being a repeat, which makes whole
      // the reference for the rest.
      draw(whole, other);
      draw(whole, state);  // a screen not drawn just before is painted

      QImage again = stamped(whole.copy(), 1);
      draw(again, state);
      // A deep copy keeps this result while again goes on to be stamped and redrawn; plain
      // assignment would share the pixels and turn this into the shared case below.
      const QImage unstamped = again.copy();
      again = stamped(std::move(again), 2);
      draw(again, state);
      const QImage restamped = stamped(again, 3);

      QImage fromOther = blank();
      draw(fromOther, other);
      fromOther = stamped(std::move(fromOther), 4);
      draw(fromOther, state);

      QImage touched = blank();
      draw(touched, state);
      // Far above the stamp, so a redraw that restored just the stamp's area would leave this
      // pixel behind.
      touched.setPixel(200, 300, 0xFF123456u);
      draw(touched, state);

      QImage shared = blank();
      draw(shared, state);
      shared = stamped(std::move(shared), 5);
      // Both images now share one buffer. The redraw must give shared the clean screen and leave
      // stamp 5 in copy.
      const QImage copy = shared;
      draw(shared, state);

      if (clock != PhoneRenderer::clockText(state)) continue;
      EXPECT_EQ(unstamped, whole);
      EXPECT_EQ(restamped, stamped(whole, 3));
      EXPECT_EQ(again, whole);
      EXPECT_EQ(fromOther, whole);
      EXPECT_EQ(touched, whole);
      EXPECT_EQ(shared, whole);
      EXPECT_EQ(copy, stamped(whole, 5));
      break;
    }
  }
}

void addNoise(QImage& image, int amplitude, unsigned seed) {
  // A given seed repeats the same noise, so a failure can be reproduced. The image must have four
  // bytes per pixel; the fourth, alpha on little-endian machines, is left alone. Clamping stops
  // wrap-around: 250 + 40 becomes 255, not 34.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> noise(-amplitude, amplitude);
  for (int y = 0; y < image.height(); ++y) {
    uchar* line = image.scanLine(y);
    for (int x = 0; x < image.width() * 4; ++x) {
      if (x % 4 == 3) continue;
      line[x] = static_cast<uchar>(std::clamp(line[x] + noise(random), 0, 255));
    }
  }
}

std::optional<FrameStamp> read(const QImage& image) {
  return PhoneModel::readFrameStamp(image.constBits(), image.width(), image.height(),
                                    static_cast<int>(image.bytesPerLine()));
}

TEST(FrameStamps, SurviveNoiseAtEverySize) {
  struct Case {
    int width;
    int height;
    FrameStamp stamp;
  };
  // Numbers with all bits clear, all bits set, mixed bits and just the top bit set, on sizes from
  // 64 by 40 up, including an odd width and a landscape shape.
  const Case cases[] = {
      {390, 844, {1, 123'456'789'012}},
      {64, 40, {0, 0}},
      {160, 120, {~0ull, ~0ull}},
      {1170, 2532, {0x0123'4567'89AB'CDEFull, 0xFEDC'BA98'7654'3210ull}},
      {845, 391, {77, 1ull << 63}},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    PhoneModel phone(PhoneConfig{.width = c.width, .height = c.height});
    QImage image;
    phone.render(image, c.stamp.frameNumber, c.stamp.stampNs);
    EXPECT_EQ(read(image), c.stamp);
    addNoise(image, 40, seed++);
    EXPECT_EQ(read(image), c.stamp);
  }
}

TEST(FrameStamps, AFrameWithoutAValidStampReadsAsNothing) {
  PhoneModel phone(PhoneConfig{});
  QImage image;
  phone.render(image, 5, 6);
  const int block = FrameStampCodec::blockSize(image.width(), image.height());
  const int top = image.height() - FrameStampCodec::rows * block;

  // One flipped bit in the frame number fails the check.
  QImage damaged = image.copy();
  const QRect firstBit(0, top + block, block, block);
  // Painting the opposite of what is there makes sure the bit flips, whichever value it had. The
  // painter is a temporary, so it has finished with the image before the read.
  const bool white = qGray(image.pixel(firstBit.center())) > 128;
  QPainter(&damaged).fillRect(firstBit, white ? Qt::black : Qt::white);
  EXPECT_FALSE(read(damaged));

  // An even picture must not pass for a stamp: all black is not {0, 0}, which is a valid stamp in
  // the test above.
  QImage blank(390, 844, QImage::Format_ARGB32);
  blank.fill(Qt::white);
  EXPECT_FALSE(read(blank));
  blank.fill(Qt::black);
  EXPECT_FALSE(read(blank));

  // Too small to carry a stamp, and bad arguments.
  PhoneModel tiny(PhoneConfig{.width = 63, .height = 200});
  QImage small;
  tiny.render(small, 1, 2);
  EXPECT_FALSE(read(small));
  EXPECT_FALSE(PhoneModel::readFrameStamp(nullptr, 390, 844, 390 * 4));
  // 100 bytes cannot hold a line of 390 pixels, which takes 1560.
  EXPECT_FALSE(PhoneModel::readFrameStamp(image.constBits(), 390, 844, 100));
}

}  // namespace
}  // namespace phonesim::testing
