#include "Platform/Desktop/SleepWakeSource.h"

#include <vector>

namespace tessaray {

SleepWakeSource::ObserverId SleepWakeSource::addObserver(Observer observer) {
    const ObserverId id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void SleepWakeSource::removeObserver(ObserverId id) { observers_.erase(id); }

void SleepWakeSource::notify(Transition transition) {
    // A copy of the ids: an observer may remove itself or others while the list is walked, and one
    // removed before its turn is not called.
    std::vector<ObserverId> ids;
    ids.reserve(observers_.size());
    for (const auto& entry : observers_) ids.push_back(entry.first);
    for (const ObserverId id : ids) {
        const auto found = observers_.find(id);
        if (found == observers_.end()) continue;
        // Called on a copy: the observer may remove itself and free the stored function.
        const Observer observer = found->second;
        observer(transition);
    }
}

}  // namespace tessaray
