#include "ScreenFeed.h"

#include <algorithm>
#include <stdexcept>

#include "FrameStampCodec.h"
#include "PhoneGeometry.h"
#include "PhoneModel.h"
#include "PhoneRenderer.h"

namespace phonesim {

struct ScreenFeed::Subscriber {
  std::mutex mutex;  // held while the listener runs, so that reset() waits for it
  Listener listener;
  bool active = true;
};

struct ScreenFeed::Shared {
  mutable std::mutex mutex;
  std::condition_variable wake;   // the feed thread: a subscriber, a request or the stop
  std::condition_variable drawn;  // freshFrame's callers
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  PhoneState state;
  int width = 0;
  int height = 0;
  FramePtr latest;
  // freshFrame calls so far, and how many of them the latest frame answers.
  std::uint64_t requests = 0;
  std::uint64_t served = 0;
  std::uint64_t framesDrawn = 0;
  // What the latest frame was drawn from, to tell a tick that would draw the same picture.
  PhoneState drawnState;
  int drawnWidth = 0;
  int drawnHeight = 0;
  QString drawnClock;
  bool running = false;
  bool stopping = false;
};

ScreenFeed::Subscription& ScreenFeed::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    shared_ = std::move(other.shared_);
    subscriber_ = std::move(other.subscriber_);
  }
  return *this;
}

void ScreenFeed::Subscription::reset() {
  if (!subscriber_) return;
  if (auto shared = shared_.lock()) {
    std::lock_guard lock(shared->mutex);
    auto& list = shared->subscribers;
    list.erase(std::remove(list.begin(), list.end(), subscriber_), list.end());
  }
  {
    std::lock_guard lock(subscriber_->mutex);
    subscriber_->active = false;
  }
  subscriber_.reset();
  shared_.reset();
}

ScreenFeed::ScreenFeed(int width, int height, int fps, std::function<std::uint64_t()> stampClock, bool drawStamp)
    : fps_(fps), stampClock_(std::move(stampClock)), drawStamp_(drawStamp), shared_(std::make_shared<Shared>()) {
  if (fps <= 0) throw std::invalid_argument("the frame rate must be at least 1");
  setSize(width, height);
}

ScreenFeed::~ScreenFeed() { stop(); }

void ScreenFeed::start() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->running || shared_->stopping) return;
  shared_->running = true;
  thread_ = std::thread([this] { run(); });
}

void ScreenFeed::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  shared_->drawn.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ScreenFeed::setState(PhoneState state) {
  std::lock_guard lock(shared_->mutex);
  shared_->state = std::move(state);
}

void ScreenFeed::setSize(int width, int height) {
  if (width < PhoneModel::minSide || width > PhoneModel::maxSide || height < PhoneModel::minSide ||
      height > PhoneModel::maxSide) {
    throw std::invalid_argument("a screen side is outside the sizes the phone takes");
  }
  std::lock_guard lock(shared_->mutex);
  shared_->width = width;
  shared_->height = height;
}

std::pair<int, int> ScreenFeed::size() const {
  std::lock_guard lock(shared_->mutex);
  return {shared_->width, shared_->height};
}

ScreenFeed::FramePtr ScreenFeed::latest() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->latest;
}

std::uint64_t ScreenFeed::framesDrawn() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->framesDrawn;
}

ScreenFeed::Subscription ScreenFeed::subscribe(Listener listener) {
  auto subscriber = std::make_shared<Subscriber>();
  subscriber->listener = std::move(listener);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->subscribers.push_back(subscriber);
  }
  shared_->wake.notify_all();
  return Subscription(shared_, std::move(subscriber));
}

ScreenFeed::FramePtr ScreenFeed::freshFrame(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->running || shared_->stopping) return nullptr;
  const std::uint64_t request = ++shared_->requests;
  shared_->wake.notify_all();
  const bool answered = shared_->drawn.wait_for(lock, timeout, [&] {
    return shared_->served >= request || shared_->stopping;
  });
  if (!answered || shared_->served < request) return nullptr;
  return shared_->latest;
}

std::shared_ptr<ScreenFrame> ScreenFeed::draw(const PhoneState& state, int width, int height,
                                              std::uint64_t frameNumber) {
  QImage image;
  {
    std::lock_guard lock(spares_->mutex);
    auto& images = spares_->images;
    auto found = std::find_if(images.begin(), images.end(), [&](const QImage& spare) {
      return spare.width() == width && spare.height() == height;
    });
    if (found != images.end()) {
      image = std::move(*found);
      images.erase(found);
    }
  }
  if (image.isNull()) image = QImage(width, height, ScreenFrame::format);
  // The last holder of a frame gives its image back for a later frame to draw into. A consumer
  // that copied the QImage keeps its pixels: painting detaches a shared image.
  std::shared_ptr<ScreenFrame> frame(new ScreenFrame{FrameStamp{frameNumber, stampClock_()}, std::move(image)},
                                     [weak = std::weak_ptr<Spares>(spares_)](ScreenFrame* done) {
                                       if (auto spares = weak.lock()) {
                                         std::lock_guard lock(spares->mutex);
                                         if (spares->images.size() < maxSpares) {
                                           spares->images.push_back(std::move(done->image));
                                         }
                                       }
                                       delete done;
                                     });
  PhoneRenderer::draw(frame->image, state, PhoneGeometry(width, height));
  if (drawStamp_) FrameStampCodec::draw(frame->image, frame->stamp);
  return frame;
}

void ScreenFeed::run() {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / fps_);
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  auto next = Clock::now();
  while (!s.stopping) {
    const bool requested = s.requests > s.served;
    const bool subscribed = !s.subscribers.empty();
    if (!requested && !subscribed) {
      s.wake.wait(lock);
      next = Clock::now();
      continue;
    }
    const bool tick = subscribed && Clock::now() >= next;
    if (!requested && !tick) {
      s.wake.wait_until(lock, next);
      continue;
    }
    // A still screen is not drawn again: its consumers get its picture again under the same
    // number, stamped now, as a phone's display refreshes its last picture (the capture sends it
    // as a repeat; the display stream, which has sent that number, sends nothing). A frame asked
    // for is always drawn anew.
    const QString clock = drawStamp_ ? QString() : PhoneRenderer::clockText(s.state);
    const bool same = !requested && !drawStamp_ && s.latest && s.drawnState == s.state && s.drawnWidth == s.width &&
                      s.drawnHeight == s.height && s.drawnClock == clock;
    FramePtr frame;
    if (same) {
      // The image is shared, not copied; a later draw into a spare that shares it detaches.
      frame = std::make_shared<const ScreenFrame>(
          ScreenFrame{FrameStamp{s.latest->stamp.frameNumber, stampClock_()}, s.latest->image});
      s.latest = frame;
    } else {
      const PhoneState state = s.state;
      const int width = s.width;
      const int height = s.height;
      const std::uint64_t answers = s.requests;
      const std::uint64_t number = s.framesDrawn + 1;
      lock.unlock();

      frame = draw(state, width, height, number);

      lock.lock();
      s.latest = frame;
      s.served = answers;
      s.framesDrawn = number;
      s.drawnState = state;
      s.drawnWidth = width;
      s.drawnHeight = height;
      s.drawnClock = clock;
    }
    const auto subscribers = s.subscribers;
    lock.unlock();
    s.drawn.notify_all();
    for (const auto& subscriber : subscribers) {
      std::lock_guard hold(subscriber->mutex);
      if (subscriber->active) subscriber->listener(frame);
    }
    if (tick) {
      // A feed that falls behind draws the next frame at once rather than catching up.
      next += period;
      next = std::max(next, Clock::now());
    }
    lock.lock();
  }
}

}  // namespace phonesim
