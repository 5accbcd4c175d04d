#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PhoneModel.h"

namespace phonesim::testing {

struct TimedTouch {
  std::uint64_t atMs;
  bool contact;
  std::uint16_t x;
  std::uint16_t y;
};

// The two fixed paths the application sends, point by point 20 ms apart.
inline const std::vector<TimedTouch> appSwitcherPath{
    {0, true, 32768, 64000}, {20, true, 32768, 52000}, {40, true, 32768, 40000},
    {60, true, 32768, 28000}, {80, true, 32768, 16000}, {100, false, 32768, 8000}};
inline const std::vector<TimedTouch> controlCenterPath{
    {0, true, 50000, 1200}, {20, true, 50000, 8000}, {40, true, 50000, 18000},
    {60, true, 50000, 30000}, {80, true, 50000, 42000}, {100, false, 50000, 48000}};

// A phone on a hand-driven clock that records its app-state events.
class PhoneFixture : public ::testing::Test {
 protected:
  static constexpr std::uint64_t ms = 1'000'000;

  explicit PhoneFixture(PhoneConfig config = {}) : phone(config) {
    phone.setAppStateListener([this](const AppStateEvent& event) { events.push_back(event); });
  }

  void wait(std::uint64_t milliseconds) {
    now += milliseconds * ms;
    phone.advance(now);
  }

  void tap(TouchPoint point) {
    phone.touch(true, point.x, point.y, now);
    now += 100 * ms;
    phone.touch(false, point.x, point.y, now);
  }

  void path(const std::vector<TimedTouch>& points) {
    const std::uint64_t start = now;
    for (const TimedTouch& t : points) {
      now = start + t.atMs * ms;
      phone.touch(t.contact, t.x, t.y, now);
    }
  }

  // Brings an app to the front through the app service and the launch delay.
  void open(const std::string& bundle) {
    ASSERT_TRUE(phone.launch(bundle, now));
    wait(phone.config().launchDelayNs / ms);
    ASSERT_EQ(phone.frontBundleIdentifier(), bundle);
    events.clear();
  }

  // Presses each chord (a set of held usages) and releases everything after it.
  void type(const std::vector<std::vector<std::uint16_t>>& chords) {
    for (const auto& chord : chords) {
      now += 10 * ms;
      phone.keyboardReport(chord, now);
      now += 10 * ms;
      phone.keyboardReport({}, now);
    }
  }

  void pressButton(std::uint16_t usage) {
    phone.button(12, usage, true, now);
    now += 50 * ms;
    phone.button(12, usage, false, now);
  }

  std::uint64_t now = 1'000 * ms;
  PhoneModel phone;
  std::vector<AppStateEvent> events;
};

}  // namespace phonesim::testing
