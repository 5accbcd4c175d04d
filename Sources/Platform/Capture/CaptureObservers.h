#pragma once

#include "Platform/Capture/CaptureSystem.h"

#include <map>
#include <mutex>

namespace tessaray {

// The observer list of a capture backend. Notifications go to copies of the observers taken
// under the lock and run outside it, so an observer may add or remove observers.
class CaptureObservers {
public:
    CaptureSystem::ObserverToken add(CaptureNotifications notifications);
    void remove(CaptureSystem::ObserverToken token);
    void deviceConnected(const CaptureDevice& device) const;
    void deviceDisconnected(const CaptureDevice& device) const;
    void sessionRuntimeError(const std::string& message) const;

private:
    std::vector<CaptureNotifications> copies() const;

    mutable std::mutex lock_;
    std::map<CaptureSystem::ObserverToken, CaptureNotifications> observers_;
    CaptureSystem::ObserverToken next_ = 1;
};

}  // namespace tessaray
