/*
 * Turns a request for camera access into the step that fits the current status: the settings pane
 * after a refusal, the system's question when it has not been put yet, or just the completion. A
 * stored flag remembers that the question was put.
 */
#include "TessarayApp/Onboarding/TessarayPermissions.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Support/StderrLine.h"
#include "TessarayApp/Onboarding/OnboardingTexts.h"

#include <QUrl>

namespace tessaray {

std::string TessarayPermissions::privacySettingsURL(std::string_view section) {
    const std::string pane(OnboardingTexts::privacySettingsURL);
    std::string url = pane + "?" + std::string(section);
    // Strict parsing rejects a section with, say, a space in it; the caller then gets the pane
    // without a section.
    if (!QUrl(QString::fromStdString(url), QUrl::StrictMode).isValid()) return pane;
    return url;
}

void TessarayPermissions::openPrivacySettings(std::string_view section) const {
    if (workspace_) workspace_->openURL(privacySettingsURL(section));
}

void TessarayPermissions::requestCameraExplicitly(std::function<void()> completion) const {
    // Refers to completion itself, so it must not be called after the move into requestAccess()
    // below.
    const auto complete = [&completion] {
        if (completion) completion();
    };
    switch (camera_.status()) {
    case CameraAuthorizationStatus::restricted:
    case CameraAuthorizationStatus::denied:
        openPrivacySettings(OnboardingTexts::cameraSection);
        complete();
        return;
    case CameraAuthorizationStatus::notDetermined: {
        const auto defaults = UserDefaults::standard();
        const std::string key(didAskCameraKey);
        // Asked before and still undetermined: the break leads to complete() after the switch,
        // without a second question.
        if (defaults->boolean(key).value_or(false)) break;
        try {
            defaults->setBoolean(key, true);
        } catch (const UserDefaultsError& error) {
            // Asked anyway; the next start asks again.
            writeStderrLine("TessarayPermissions: " + error.description());
        }
        camera_.requestAccess([completion = std::move(completion)](bool) {
            if (completion) completion();
        });
        return;
    }
    case CameraAuthorizationStatus::authorized: break;
    }
    complete();
}

}  // namespace tessaray
