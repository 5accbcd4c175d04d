/*
 * One mutex guards the status, the request count and the queue of completions that requestAccess()
 * fills and answer() empties.
 */
#include "Platform/Desktop/FakeCameraAuthorization.h"

namespace tessaray {

CameraAuthorizationStatus FakeCameraAuthorization::status() const {
    std::lock_guard lock(lock_);
    return status_;
}

void FakeCameraAuthorization::requestAccess(std::function<void(bool granted)> completion) {
    std::lock_guard lock(lock_);
    ++requests_;
    // A null completion is counted but not queued, since calling an empty std::function throws.
    if (completion) waiting_.push_back(std::move(completion));
}

void FakeCameraAuthorization::setStatus(CameraAuthorizationStatus status) {
    std::lock_guard lock(lock_);
    status_ = status;
}

void FakeCameraAuthorization::answer(bool granted) {
    std::vector<std::function<void(bool)>> completions;
    {
        std::lock_guard lock(lock_);
        status_ = granted ? CameraAuthorizationStatus::authorized : CameraAuthorizationStatus::denied;
        // The swap empties the queue, so a completion that requests access again waits for the
        // next answer().
        std::swap(completions, waiting_);
    }
    // Called outside the lock: a completion may ask for the status again.
    for (auto& completion : completions) completion(granted);
}

int FakeCameraAuthorization::requestCount() const {
    std::lock_guard lock(lock_);
    return requests_;
}

}  // namespace tessaray
