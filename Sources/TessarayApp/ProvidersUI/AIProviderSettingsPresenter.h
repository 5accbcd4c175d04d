#pragma once

#include "Platform/Desktop/Alerts.h"
#include "TessarayApp/Providers/AIProviderProfile.h"
#include "TessarayApp/Providers/AIProviderStore.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaray {

// What the provider editor's controls hold. Values are the items' raw values; none: no item
// with a value is selected.
struct AIProviderForm {
    std::optional<std::string> preset;
    std::string name;
    std::string baseURL;
    std::string model;
    std::optional<std::string> reasoningEffort;
    std::string token;
    bool allowsScreenshots = false;
};

// A line for the editor's status label.
struct AIProviderStatus {
    enum class Tone { secondary, failure, success };
    std::string text;
    Tone tone = Tone::secondary;
    bool operator==(const AIProviderStatus&) const = default;
};

// The rules of the provider editor, without its widgets: which token a test sends and a save keeps,
// when saving asks for consent, what a preset change resets, and the texts that follow from them.
// A saved token belongs to the origin (scheme, host, port) it was saved with: pointed elsewhere
// without a typed token, the profile tests without it and the save removes it. Main thread.
class AIProviderSettingsPresenter {
public:
    // Edits `profile`, else the store's selected profile, else a new default one.
    AIProviderSettingsPresenter(std::shared_ptr<AIProviderStore> store, std::optional<AIProviderProfile> profile);

    // The profile as opened, or as the latest save stored it.
    const AIProviderProfile& profile() const { return profile_; }
    AIProviderPreset lastPreset() const { return lastPreset_; }
    bool tokenWasEdited() const { return tokenWasEdited_; }
    bool hasStoredToken() const { return hasStoredToken_; }

    // The fields showing the profile.
    AIProviderForm initialForm() const;
    // Reads whether a token is saved; the failure to show when it cannot be read.
    std::optional<AIProviderStatus> loadCredentialState();

    std::string tokenPlaceholder(const AIProviderForm& form) const;
    // The help under the reasoning pop-up for the form's effort and preset.
    static std::string reasoningHelp(const AIProviderForm& form);

    // The edited profile, sanitised and validated (the model may be empty). Throws
    // AIProviderProfileError.
    AIProviderProfile draftProfile(const AIProviderForm& form) const;
    // The token a connection test of `draft` sends. Throws AIProviderCredentialError.
    std::optional<std::string> tokenForConnectionTest(const AIProviderProfile& draft, const AIProviderForm& form) const;

    // The preset pop-up changed: fields still at the old preset's defaults take the new one's, the
    // model and the screenshots switch are cleared. None when nothing changed; else the status.
    std::optional<AIProviderStatus> presetChanged(AIProviderForm& form);
    // The user typed in the token field (also when it ends empty).
    void tokenEdited();
    // The user typed in the base-URL field; the status to show, none to leave it.
    std::optional<AIProviderStatus> baseURLEdited(const AIProviderForm& form) const;
    // Remove was pressed: the saved token goes at the next save.
    AIProviderStatus removeToken();

    struct SaveOutcome {
        // None: the status stays as it is.
        std::optional<AIProviderStatus> status;
        // The store took the profile: the token field empties.
        bool stored = false;
        // What the editor's owner is told of; none when the save failed or ended badly.
        std::optional<AIProviderProfile> saved;
    };
    // Validates, asks `consent` when screenshots would go to a host that is not plainly loopback
    // for the first time, then stores the profile and selects it.
    SaveOutcome save(const AIProviderForm& form, const std::function<bool(const Alert&)>& consent);
    // What `save` would do with the token.
    AIProviderTokenUpdate tokenUpdate(const AIProviderProfile& draft, const AIProviderForm& form) const;
    bool needsConsent(const AIProviderProfile& draft) const;
    static Alert consentAlert(const AIProviderProfile& draft);

    // "scheme://host:port", lower-cased, with the scheme's default port when none is given; none
    // for a text without a scheme or a host.
    static std::optional<std::string> origin(std::string_view url);
    // The host is exactly localhost, 127.0.0.1 or ::1.
    static bool isLoopbackURL(std::string_view url);

    static constexpr const char* noModelMessage = "Choose a chat/tool-capable model before saving.";

private:
    bool sameOriginAsSaved(std::string_view url) const;

    std::shared_ptr<AIProviderStore> store_;
    AIProviderProfile profile_;
    AIProviderPreset lastPreset_;
    bool tokenWasEdited_ = false;
    bool hasStoredToken_ = false;
};

}  // namespace tessaray
