#pragma once

#include <functional>

namespace tessaray {

enum class CameraAuthorizationStatus { notDetermined, restricted, denied, authorized };

// Whether the application may capture video, and the request that asks the user.
class CameraAuthorization {
public:
    virtual ~CameraAuthorization() = default;
    virtual CameraAuthorizationStatus status() const = 0;
    // Asks the user for access. `completion` is called once with the answer, on whichever thread
    // the answer arrives; its caller moves to the main thread before touching views.
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
};

}  // namespace tessaray
