#pragma once

#include <functional>
#include <string>

class QWidget;

namespace tessaray {

// The AI provider settings panel, shown over the window's content. Main thread only.
class ProviderSettingsService {
public:
    virtual ~ProviderSettingsService() = default;
    // Shows the panel for the selected profile over `content`. Saving removes the panel, makes the
    // provider runtime rebuild its client and calls `onSaved` with the profile's name.
    virtual void showSettings(QWidget* content, std::function<void(const std::string& profileName)> onSaved) = 0;
    virtual bool isShowingSettings() const = 0;
    // Removes the panel, unsaved; nothing when none is shown.
    virtual void closeSettings() = 0;
};

}  // namespace tessaray
