#pragma once

#include "Platform/Desktop/CameraAuthorization.h"

#include <mutex>
#include <vector>

namespace tessaray {

// For tests: starts not determined; a request waits until the test answers it, as the system's
// prompt does, and the answer arrives on the test's thread of choice.
class FakeCameraAuthorization final : public CameraAuthorization {
public:
    CameraAuthorizationStatus status() const override;
    void requestAccess(std::function<void(bool granted)> completion) override;
    void setStatus(CameraAuthorizationStatus status);
    // Sets the status to authorised or denied, then calls the waiting completions on this thread.
    void answer(bool granted);
    int requestCount() const;

private:
    mutable std::mutex lock_;
    CameraAuthorizationStatus status_ = CameraAuthorizationStatus::notDetermined;
    std::vector<std::function<void(bool)>> waiting_;
    int requests_ = 0;
};

}  // namespace tessaray
