#pragma once

#include "Platform/Desktop/CameraAuthorization.h"

namespace tessaray {

// Linux asks no permission for video capture: the application is always authorised.
class LinuxCameraAuthorization final : public CameraAuthorization {
public:
    CameraAuthorizationStatus status() const override { return CameraAuthorizationStatus::authorized; }
    // Answers at once, on the calling thread.
    void requestAccess(std::function<void(bool granted)> completion) override {
        if (completion) completion(true);
    }
};

}  // namespace tessaray
