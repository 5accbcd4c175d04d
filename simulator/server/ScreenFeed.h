#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "MonotonicClock.h"
#include "PhoneState.h"
#include "ScreenFrame.h"

namespace phonesim {

// The phone's screen, drawn on a thread of its own at the frame rate while anyone subscribes,
// from the newest state snapshot the simulator's I/O thread handed over. Keeps the newest
// frame; consumers take it (latest), are told of each new one (subscribe), or ask for one that
// shows the state set so far (freshFrame, as the control render does).
//
// Every member may be called from any thread. Listeners run on the feed's thread, one after
// another, and must only hand the frame on (a consumer that works on it does so on a thread of
// its own, keeping the newest frame rather than queueing them).
class ScreenFeed {
 public:
  using FramePtr = std::shared_ptr<const ScreenFrame>;
  using Listener = std::function<void(const FramePtr&)>;

 private:
  struct Shared;
  struct Subscriber;

 public:
  // Ends its listener's calls on destruction or reset(): once that returns the listener is not
  // running and is never called again. Never reset a subscription from inside its listener.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { reset(); }
    void reset();
    explicit operator bool() const { return subscriber_ != nullptr; }

   private:
    friend class ScreenFeed;
    Subscription(std::weak_ptr<Shared> shared, std::shared_ptr<Subscriber> subscriber)
        : shared_(std::move(shared)), subscriber_(std::move(subscriber)) {}
    std::weak_ptr<Shared> shared_;
    std::shared_ptr<Subscriber> subscriber_;
  };

  // stampClock stamps each frame; it is read on the feed's thread. drawStamp puts the stamp into
  // the picture too (every frame then differs from the one before).
  ScreenFeed(int width, int height, int fps,
             std::function<std::uint64_t()> stampClock = monotonicNowNs, bool drawStamp = true);
  ~ScreenFeed();
  ScreenFeed(const ScreenFeed&) = delete;
  ScreenFeed& operator=(const ScreenFeed&) = delete;

  void start();
  // Joins the thread; later frames are not drawn (freshFrame answers nullptr).
  void stop();

  // What the next frames show.
  void setState(PhoneState state);
  // The size of the next frames (a phone whose display mode changes); sides as PhoneModel takes.
  void setSize(int width, int height);

  // The size of the frames drawn from now on.
  std::pair<int, int> size() const;
  FramePtr latest() const;
  Subscription subscribe(Listener listener);
  // A frame drawn from the state set before this call, drawn at once when need be; nullptr
  // when none comes within the timeout or the feed is stopped.
  FramePtr freshFrame(std::chrono::milliseconds timeout);

  int fps() const { return fps_; }
  std::uint64_t framesDrawn() const;

 private:
  void run();
  std::shared_ptr<ScreenFrame> draw(const PhoneState& state, int width, int height,
                                    std::uint64_t frameNumber);

  static constexpr std::size_t maxSpares = 4;

  const int fps_;
  const std::function<std::uint64_t()> stampClock_;
  const bool drawStamp_;
  std::shared_ptr<Shared> shared_;
  // Images of frames that every consumer let go, to draw into again.
  struct Spares {
    std::mutex mutex;
    std::vector<QImage> images;
  };
  std::shared_ptr<Spares> spares_ = std::make_shared<Spares>();
  std::thread thread_;
};

}  // namespace phonesim
