/*
 * Keeps sets of callbacks under tokens and passes each notification on to them. The posting
 * methods all go through copies(), so the lock is held only while the list is copied, and the
 * callbacks run on the posting thread in ascending token order. An observer removed while a
 * notification is under way can still be called from the copy already taken.
 */
#include "Platform/Capture/CaptureObservers.h"

namespace tessaray {

CaptureSystem::ObserverToken CaptureObservers::add(CaptureNotifications notifications) {
    std::lock_guard guard(lock_);
    // Tokens count up from 1 and are not handed out again, so a late remove() cannot hit a newer
    // observer.
    const auto token = next_++;
    observers_.emplace(token, std::move(notifications));
    return token;
}

void CaptureObservers::remove(CaptureSystem::ObserverToken token) {
    CaptureNotifications removed;
    {
        std::lock_guard guard(lock_);
        const auto found = observers_.find(token);
        if (found == observers_.end()) return;
        removed = std::move(found->second);
        observers_.erase(found);
    }
    // `removed` goes here, outside the lock: what it captured may remove observers too.
}

std::vector<CaptureNotifications> CaptureObservers::copies() const {
    std::lock_guard guard(lock_);
    std::vector<CaptureNotifications> result;
    result.reserve(observers_.size());
    for (const auto& [token, notifications] : observers_) result.push_back(notifications);
    return result;
}

void CaptureObservers::deviceConnected(const CaptureDevice& device) const {
    for (const auto& observer : copies())
        if (observer.deviceConnected) observer.deviceConnected(device);
}

void CaptureObservers::deviceDisconnected(const CaptureDevice& device) const {
    for (const auto& observer : copies())
        if (observer.deviceDisconnected) observer.deviceDisconnected(device);
}

void CaptureObservers::sessionRuntimeError(const std::string& message) const {
    for (const auto& observer : copies())
        if (observer.sessionRuntimeError) observer.sessionRuntimeError(message);
}

}  // namespace tessaray
