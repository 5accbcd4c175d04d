#pragma once

#include "Platform/Desktop/CameraAuthorization.h"
#include "Platform/Desktop/Workspace.h"

#include <functional>
#include <string>
#include <string_view>

namespace tessaray {

// The two system-permission operations of the onboarding: asking for camera access (once per
// user account) and opening System Settings at a privacy section. Main thread.
class TessarayPermissions {
public:
    // Set just before the application asks the system the first time; then it never asks again.
    static constexpr std::string_view didAskCameraKey = "tessaray.didAskCamera";

    // `workspace` may be null: the settings link then opens nothing.
    TessarayPermissions(CameraAuthorization& camera, Workspace* workspace) : camera_(camera), workspace_(workspace) {}

    CameraAuthorizationStatus cameraStatus() const { return camera_.status(); }
    // The Privacy & Security pane at `section`, or the pane alone when that makes no valid URL.
    void openPrivacySettings(std::string_view section) const;
    // Denied or restricted: opens the camera section, then completes at once. Not determined and
    // never asked: asks the system and completes when it answers, on the thread of the answer.
    // Otherwise completes at once. An empty completion is not called.
    void requestCameraExplicitly(std::function<void()> completion) const;

    // The settings URL for `section`.
    static std::string privacySettingsURL(std::string_view section);

private:
    CameraAuthorization& camera_;
    Workspace* workspace_;
};

}  // namespace tessaray
