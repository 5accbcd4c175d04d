// The simulator's display stream per frame: drawing the phone's screen, and encoding it as HEVC,
// at the default screen size and at 1170x2532, against a copy of the frame's bytes measured in
// the same run. "still" frames differ only in the clock and the corner block, as an idle phone's
// do; "changing" frames alternate between two apps, so that every picture is new.
#include <QGuiApplication>
#include <QImage>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchMachine.h"
#include "BenchSupport.h"
#include "FrameStampCodec.h"
#include "HevcEncoder.h"
#include "PhoneGeometry.h"
#include "PhoneRenderer.h"
#include "ScreenFrame.h"

using namespace tessaray::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int framesPerRun = 120;

std::uint64_t elapsedNs(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

phonesim::PhoneState stateOf(int frame, bool changing) {
  phonesim::PhoneState state;
  state.frontBundleIdentifier = changing && frame % 2 ? "com.apple.Preferences" : "com.apple.springboard";
  return state;
}

std::string milliseconds(const std::vector<std::uint64_t>& samples) {
  return "p50 " + number(percentileUs(samples, 0.5) / 1000.0) + " ms, p95 " +
         number(percentileUs(samples, 0.95) / 1000.0) + " ms";
}

// Draws each frame and encodes it, as the feed and the stream do, timing each step. Two images
// take turns, as the feed's spare images do, so that no step pays for fresh pages.
void measure(int width, int height, bool changing) {
  const phonesim::PhoneGeometry geometry(width, height);
  phonesim::ScreenFrame frames[2];
  for (auto& frame : frames) frame.image = QImage(width, height, phonesim::ScreenFrame::format);
  std::vector<std::uint64_t> draw, copy, encodeKey, encodeOther;
  std::vector<std::uint8_t> copyTarget(static_cast<std::size_t>(width) * height * 4);
  phonesim::HevcEncoder encoder(width, height, 30);
  for (int i = 0; i < framesPerRun; ++i) {
    auto& frame = frames[i % 2];
    frame.stamp = {static_cast<std::uint64_t>(i + 1), static_cast<std::uint64_t>(i) * 33'333'333};
    auto start = Clock::now();
    phonesim::PhoneRenderer::draw(frame.image, stateOf(i, changing), geometry);
    phonesim::FrameStampCodec::draw(frame.image, frame.stamp);
    draw.push_back(elapsedNs(start));
    start = Clock::now();
    std::memcpy(copyTarget.data(), frame.bgra(), copyTarget.size());
    copy.push_back(elapsedNs(start));
    start = Clock::now();
    // A key picture every two seconds, as a receiver that loses pictures asks for them.
    const auto picture = encoder.encode(frame, i * 3000, i % 60 == 0);
    (picture.key ? encodeKey : encodeOther).push_back(elapsedNs(start));
  }
  const std::string name = std::to_string(width) + "x" + std::to_string(height) + (changing ? " changing" : " still");
  say(name + ": draw " + milliseconds(draw) + " (" + number(percentileUs(draw, 0.5) / percentileUs(copy, 0.5)) +
      "x a frame memcpy of " + number(percentileUs(copy, 0.5)) + " us)");
  say(name + ": encode " + milliseconds(encodeOther) + " per picture, key pictures " + milliseconds(encodeKey) +
      " (" + std::to_string(encodeKey.size()) + " of " + std::to_string(framesPerRun) + ")");
  const double perFrame = (percentileUs(draw, 0.5) + percentileUs(encodeOther, 0.5)) / 1000.0;
  say(name + ": draw + encode " + number(perFrame) + " ms of the 33.3 ms a frame has at 30 fps");
}

}  // namespace

int main(int argc, char** argv) {
  tessaray::bench::sayMachine();
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication application(argc, argv);
  for (bool changing : {false, true}) {
    measure(390, 844, changing);
    measure(1170, 2532, changing);
  }
  return 0;
}
