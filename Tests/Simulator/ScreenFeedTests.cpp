// The screen feed: frames drawn on its own thread, the newest kept, listeners told of each.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "PhoneModel.h"
#include "ScreenFeed.h"

namespace {

using namespace std::chrono_literals;
using phonesim::PhoneState;
using phonesim::ScreenFeed;

std::uint64_t stampOf(const phonesim::ScreenFrame& frame) {
  auto stamp = phonesim::PhoneModel::readFrameStamp(frame.bgra(), frame.width(), frame.height(),
                                                    frame.stride());
  return stamp ? stamp->frameNumber : 0;
}

// The colour of a pixel away from the corner block, as 0xAARRGGBB.
std::uint32_t middlePixel(const phonesim::ScreenFrame& frame) {
  return frame.image.pixel(frame.width() / 2, frame.height() / 2);
}

TEST(ScreenFeed, ListenersGetEachFrameStampedInOrderAndLatestIsTheNewest) {
  ScreenFeed feed(120, 260, 60);
  feed.start();
  std::mutex mutex;
  std::vector<ScreenFeed::FramePtr> seen;
  std::thread::id listenerThread;
  auto subscription = feed.subscribe([&](const ScreenFeed::FramePtr& frame) {
    std::lock_guard lock(mutex);
    listenerThread = std::this_thread::get_id();
    seen.push_back(frame);
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (seen.size() >= 6 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  subscription.reset();
  std::lock_guard lock(mutex);
  ASSERT_GE(seen.size(), 6u);
  EXPECT_NE(listenerThread, std::this_thread::get_id());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]->stamp.frameNumber, i + 1);
    EXPECT_EQ(stampOf(*seen[i]), i + 1);
    EXPECT_EQ(seen[i]->width(), 120);
    EXPECT_EQ(seen[i]->height(), 260);
    if (i > 0) {
      EXPECT_GT(seen[i]->stamp.stampNs, seen[i - 1]->stamp.stampNs);
    }
  }
  // Frames are kept apart: a later one never draws into an image a consumer still holds.
  EXPECT_EQ(stampOf(*seen.front()), 1u);
  EXPECT_EQ(feed.latest()->stamp.frameNumber, seen.back()->stamp.frameNumber);
}

// Without the stamp in the picture a phone that nothing changes draws the same bytes each frame,
// while the frames keep their numbers and times.
// Without the drawn stamp a still phone is drawn once: its listeners get that picture again under
// its number, each time stamped anew; a change of state draws a new picture with a new number.
TEST(ScreenFeed, WithoutTheDrawnStampAStillPhoneIsDrawnOnceAndSentAgainUnderItsNumber) {
  ScreenFeed feed(120, 260, 60, phonesim::monotonicNowNs, false);
  feed.start();
  std::mutex mutex;
  std::vector<ScreenFeed::FramePtr> seen;
  auto subscription = feed.subscribe([&](const ScreenFeed::FramePtr& frame) {
    std::lock_guard lock(mutex);
    seen.push_back(frame);
  });
  const auto waitFor = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (seen.size() >= count || std::chrono::steady_clock::now() > deadline) return;
      }
      std::this_thread::sleep_for(5ms);
    }
  };
  waitFor(10);
  {
    std::lock_guard lock(mutex);
    ASSERT_GE(seen.size(), 10u);
    // The status bar's clock may turn a minute meanwhile: that is one more picture at most.
    std::set<std::uint64_t> numbers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      numbers.insert(seen[i]->stamp.frameNumber);
      EXPECT_EQ(stampOf(*seen[i]), 0u);
      if (i > 0) EXPECT_GT(seen[i]->stamp.stampNs, seen[i - 1]->stamp.stampNs);
    }
    EXPECT_LE(numbers.size(), 2u);
    EXPECT_LE(feed.framesDrawn(), 2u);
    const ScreenFeed::FramePtr& first = seen[0];
    const ScreenFeed::FramePtr& second = seen[1];
    ASSERT_EQ(first->image.sizeInBytes(), second->image.sizeInBytes());
    EXPECT_EQ(std::memcmp(first->image.constBits(), second->image.constBits(),
                          static_cast<std::size_t>(first->image.sizeInBytes())),
              0);
  }
  PhoneState changed;
  changed.volume = 3;
  changed.volumeIndicatorVisible = true;
  const std::uint64_t drawnBefore = feed.framesDrawn();
  std::uint64_t numberBefore = 0;
  {
    std::lock_guard lock(mutex);
    numberBefore = seen.back()->stamp.frameNumber;
    seen.clear();
  }
  feed.setState(changed);
  waitFor(3);
  subscription.reset();
  std::lock_guard lock(mutex);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_GT(seen.back()->stamp.frameNumber, numberBefore);
  EXPECT_GT(feed.framesDrawn(), drawnBefore);
}

TEST(ScreenFeed, DrawsNothingWithoutListenersButAnswersFreshFrameRequests) {
  ScreenFeed feed(120, 260, 60);
  feed.start();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(feed.framesDrawn(), 0u);
  EXPECT_EQ(feed.latest(), nullptr);

  auto first = feed.freshFrame(5s);
  ASSERT_NE(first, nullptr);
  PhoneState off;
  off.screenOn = false;
  feed.setState(off);
  auto second = feed.freshFrame(5s);
  ASSERT_NE(second, nullptr);
  // Each request is a new frame, and it shows the state set before it.
  EXPECT_EQ(second->stamp.frameNumber, first->stamp.frameNumber + 1);
  EXPECT_NE(middlePixel(*first), 0xFF000000u);
  EXPECT_EQ(middlePixel(*second), 0xFF000000u);
  EXPECT_EQ(stampOf(*second), second->stamp.frameNumber);

  feed.stop();
  EXPECT_EQ(feed.freshFrame(1s), nullptr);
}

TEST(ScreenFeed, ASizeChangeTakesEffectAtTheNextFrame) {
  ScreenFeed feed(120, 260, 30);
  feed.start();
  feed.setSize(200, 100);
  auto frame = feed.freshFrame(5s);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width(), 200);
  EXPECT_EQ(frame->height(), 100);
  EXPECT_EQ(stampOf(*frame), frame->stamp.frameNumber);
  EXPECT_THROW(feed.setSize(8, 100), std::invalid_argument);
}

TEST(ScreenFeed, ResetWaitsForARunningListenerAndEndsItsCalls) {
  ScreenFeed feed(120, 260, 60);
  feed.start();
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<int> callsAfterReset{0};
  std::atomic<bool> resetDone{false};
  auto subscription = feed.subscribe([&](const ScreenFeed::FramePtr&) {
    if (resetDone) ++callsAfterReset;
    inside = true;
    while (!release) std::this_thread::sleep_for(1ms);  // a listener stalled mid-call
    inside = false;
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!inside && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(inside);

  std::thread resetter([&] {
    subscription.reset();
    resetDone = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(resetDone);  // still waiting for the listener
  release = true;
  resetter.join();
  EXPECT_FALSE(inside);
  const auto drawn = feed.framesDrawn();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(callsAfterReset, 0);
  // Nobody listens any more, so the feed stops drawing.
  EXPECT_LE(feed.framesDrawn(), drawn + 1);
}

}  // namespace
