#pragma once

#include "Support/Executor.h"

#include <memory>

class QObject;

namespace tessaray {

// The executor of the Qt event loop, installed as MainExecutor at launch. Work posted from any
// thread runs on the GUI thread in the order it was posted, between the loop's other events;
// delayed work waits on a precise timer, and cancelling it takes it out at once.
class QtMainExecutor final : public Executor {
public:
    // On the GUI thread, once the application object exists.
    QtMainExecutor();
    // On the GUI thread. Work still pending is destroyed unrun.
    ~QtMainExecutor() override;
    QtMainExecutor(const QtMainExecutor&) = delete;
    QtMainExecutor& operator=(const QtMainExecutor&) = delete;

    void post(std::function<void()> work) override;
    Cancellable postAfter(Nanoseconds delay, std::function<void()> work) override;
    // True on the GUI thread, inside this executor's work or not.
    bool isCurrent() const override;
    const Clock& clock() const override { return SystemClock::shared(); }

    // Work waiting to run, due or delayed. Cancelled work is not counted: it is gone.
    std::size_t pendingCount() const;
    // Drops pending work unrun; later posts are dropped as they come. Any thread.
    void shutdown();

private:
    struct State;
    class Pump;

    std::shared_ptr<State> state_;
    // Lives on the GUI thread; runs the work there.
    std::unique_ptr<Pump> pump_;
};

}  // namespace tessaray
