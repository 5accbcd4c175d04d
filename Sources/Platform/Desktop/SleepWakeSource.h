#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace tessaray {

// Tells observers that the machine is about to sleep or has woken up. Main thread only: observers
// are added, removed and called there.
class SleepWakeSource {
public:
    enum class Transition { willSleep, didWake };
    using Observer = std::function<void(Transition)>;
    using ObserverId = std::uint64_t;

    virtual ~SleepWakeSource() = default;
    ObserverId addObserver(Observer observer);
    // Removing an observer that is gone already does nothing.
    void removeObserver(ObserverId id);

protected:
    // Calls every observer; one may add or remove observers as it runs.
    void notify(Transition transition);

private:
    std::map<ObserverId, Observer> observers_;
    ObserverId nextObserver_ = 1;
};

}  // namespace tessaray
