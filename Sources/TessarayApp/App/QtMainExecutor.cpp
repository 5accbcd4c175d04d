#include "TessarayApp/App/QtMainExecutor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <QTimerEvent>

#include <algorithm>
#include <mutex>

namespace tessaray {

namespace {

// Posted to the pump when work arrives that it does not know of yet.
const QEvent::Type wakeEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

struct QtMainExecutor::State : SharedWorkList {
    bool stopped = false;
    // A wake event is on its way to the pump.
    bool wakePosted = false;
    QObject* pump = nullptr;
    QThread* guiThread = nullptr;

    // Under `mutex`: has the pump look at the list again soon, on the GUI thread.
    void wakePump() {
        if (wakePosted || stopped || !pump) return;
        wakePosted = true;
        QCoreApplication::postEvent(pump, new QEvent(wakeEventType));
    }
};

// Runs due work on the GUI thread and keeps one precise timer set for the next deadline.
class QtMainExecutor::Pump final : public QObject {
public:
    explicit Pump(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool event(QEvent* event) override {
        // The wake event is made under the state's lock on the posting thread; taking that lock
        // before reading it orders the read after the making where ThreadSanitizer can see it
        // (Qt's own queue lock, which also orders them, is invisible to it).
        std::unique_lock lock(state_->mutex);
        if (event->type() != wakeEventType) {
            lock.unlock();
            return QObject::event(event);
        }
        state_->wakePosted = false;
        lock.unlock();
        runDueWork();
        return true;
    }

protected:
    void timerEvent(QTimerEvent* event) override {
        if (event->timerId() != timerId_) return QObject::timerEvent(event);
        killTimer(timerId_);
        timerId_ = 0;
        runDueWork();
    }

private:
    // Runs what is due now, but no more than was due when it started: work that keeps posting work
    // must leave the loop room for its other events, so the rest goes behind them.
    void runDueWork() {
        std::size_t budget;
        {
            std::lock_guard lock(state_->mutex);
            budget = state_->work.size();
        }
        for (; budget > 0; --budget) {
            std::function<void()> work;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->work.empty() || state_->work.nextDeadline() > monotonicNow()) break;
                work = state_->work.popFirst();
            }
            work();
            // What the work captured goes here, outside the lock: it may post again.
            work = nullptr;
        }
        schedule();
    }

    // Wakes again at once for work still due, else sets the timer for the next deadline.
    void schedule() {
        std::uint64_t deadline;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->work.empty() || state_->stopped) return stopTimer();
            deadline = state_->work.nextDeadline();
            const auto now = monotonicNow();
            if (deadline <= now) {
                state_->wakePump();
                return;
            }
            deadline -= now;
        }
        // Whole milliseconds, rounded up: the timer must not fire before the work is due.
        const auto milliseconds = static_cast<int>(std::min<std::uint64_t>((deadline + 999'999) / 1'000'000, 1u << 30));
        stopTimer();
        timerId_ = startTimer(milliseconds, Qt::PreciseTimer);
    }

    void stopTimer() {
        if (timerId_ != 0) killTimer(timerId_);
        timerId_ = 0;
    }

    std::shared_ptr<State> state_;
    int timerId_ = 0;
};

QtMainExecutor::QtMainExecutor() : state_(std::make_shared<State>()), pump_(std::make_unique<Pump>(state_)) {
    state_->pump = pump_.get();
    state_->guiThread = QThread::currentThread();
}

QtMainExecutor::~QtMainExecutor() {
    shutdown();
    {
        std::lock_guard lock(state_->mutex);
        state_->pump = nullptr;
    }
    // Destroying the pump also takes its wake events out of Qt's queue.
    pump_.reset();
}

void QtMainExecutor::shutdown() {
    TimedWorkList::Items dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        dropped = state_->work.takeAll();
    }
    // Destroyed outside the lock: what the work captured may post here again, which is dropped.
}

void QtMainExecutor::post(std::function<void()> work) {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    // The clock is read under the lock, so that work posted later never sorts before earlier work.
    state_->work.add(monotonicNow(), std::move(work));
    state_->wakePump();
}

Cancellable QtMainExecutor::postAfter(Nanoseconds delay, std::function<void()> work) {
    const auto deadline = monotonicNow() + static_cast<std::uint64_t>(std::max<std::int64_t>(0, delay.count()));
    TimedWorkList::Key key;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return Cancellable::cancelled();
        key = state_->work.add(deadline, std::move(work));
        // The pump's timer is set for later work, or for none.
        if (state_->work.nextDeadline() == deadline) state_->wakePump();
    }
    return SharedWorkList::handleFor(state_, key);
}

bool QtMainExecutor::isCurrent() const { return QThread::currentThread() == state_->guiThread; }

std::size_t QtMainExecutor::pendingCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->work.size();
}

}  // namespace tessaray
