/*
 * Turns the values of the provider editor's controls into a checked profile, decides what happens
 * to the token, and stores both. Each call takes the current form, while the presenter keeps the
 * baseline profile, the last preset and two token flags, and the answers about placeholders, tests
 * and saving follow from comparing the two. loadCredentialState has to run before those answers
 * can reflect a saved token, because hasStoredToken_ starts false. A save builds a draft, asks for
 * consent if needed, works out the token update against the old baseline, and then makes the
 * stored profile the new baseline.
 */
#include "TessarayApp/ProvidersUI/AIProviderSettingsPresenter.h"

#include "TessarayApp/Providers/AIProviderKeychain.h"
#include "TessarayApp/Providers/AIProviderOrigin.h"
#include "TessarayApp/Providers/ProviderText.h"


namespace tessaray {

namespace {

using Tone = AIProviderStatus::Tone;

constexpr const char* plainPlaceholder = "Optional API token";
constexpr const char* savedPlaceholder = "Saved in the desktop keyring — type to replace";
constexpr const char* blockedPlaceholder = "Saved token blocked for new host — enter its token";
constexpr const char* blockedAfterPresetChange = "The saved token is blocked for this new host. Enter its token if required.";
constexpr const char* notSentToNewHost = "The saved token will not be sent to this new host. Enter its token if required.";

std::string reasoningHelpText(AIReasoningEffort effort) {
    switch (effort) {
    case AIReasoningEffort::providerDefault: return "Let the provider choose; Tessaray omits reasoning_effort.";
    case AIReasoningEffort::none:
        return "Disable reasoning when supported. Fastest for phone control; unsupported servers may reject explicit values.";
    case AIReasoningEffort::low: return "Use a small reasoning budget. Unsupported servers may reject explicit values.";
    case AIReasoningEffort::medium: return "Use a moderate reasoning budget. Unsupported servers may reject explicit values.";
    case AIReasoningEffort::high:
        return "Use the largest reasoning budget and most latency. Unsupported servers may reject explicit values.";
    }
    // Reached only for a value outside the enumerators; without it such a value would run off the
    // end of a non-void function. The switch has no default, so a compiler can warn when a new
    // enumerator lacks a text.
    return {};
}

// None covers both a missing selection and a raw value that fromRaw does not recognise; callers
// choose their own fallback.
std::optional<AIReasoningEffort> effortOf(const AIProviderForm& form) {
    return form.reasoningEffort ? AIReasoningEffortValues::fromRaw(*form.reasoningEffort) : std::nullopt;
}

std::optional<AIProviderPreset> presetOf(const AIProviderForm& form) {
    return form.preset ? AIProviderPresetValues::fromRaw(*form.preset) : std::nullopt;
}

AIProviderStatus failure(std::string text) { return {std::move(text), Tone::failure}; }

}  // namespace

AIProviderSettingsPresenter::AIProviderSettingsPresenter(std::shared_ptr<AIProviderStore> store,
                                                         std::optional<AIProviderProfile> profile)
    : store_(std::move(store)) {
    if (!profile) profile = store_->selectedProfile();
    profile_ = profile ? *profile : AIProviderProfile::makeDefault();
    // The baseline for presetChanged: a change signal that reports the preset already shown is
    // then ignored and resets nothing.
    lastPreset_ = profile_.preset;
}

AIProviderForm AIProviderSettingsPresenter::initialForm() const {
    AIProviderForm form;
    form.preset = AIProviderPresetValues::rawValue(profile_.preset);
    form.name = profile_.name;
    form.baseURL = profile_.baseURL;
    form.model = profile_.model;
    form.reasoningEffort = AIReasoningEffortValues::rawValue(profile_.reasoningEffort);
    form.allowsScreenshots = profile_.allowsScreenshots;
    return form;
}

std::optional<AIProviderStatus> AIProviderSettingsPresenter::loadCredentialState() {
    // Cleared first, so both the early return and a failed read leave it false.
    hasStoredToken_ = false;
    if (!profile_.sendsCredential()) return std::nullopt;
    try {
        const auto token = store_->token(profile_);
        hasStoredToken_ = token && !token->empty();
        return std::nullopt;
    } catch (const AIProviderCredentialError& error) {
        return failure("Could not read the saved token: " + error.description());
    }
}

bool AIProviderSettingsPresenter::sameOriginAsSaved(std::string_view url) const {
    return origin(profile_.baseURL) == origin(url);
}

std::string AIProviderSettingsPresenter::tokenPlaceholder(const AIProviderForm& form) const {
    // Once the token field has been touched, the saved token no longer counts, so the plain text
    // is shown whatever the host.
    if (!hasStoredToken_ || tokenWasEdited_) return plainPlaceholder;
    return sameOriginAsSaved(form.baseURL) ? savedPlaceholder : blockedPlaceholder;
}

std::string AIProviderSettingsPresenter::reasoningHelp(const AIProviderForm& form) {
    std::string help = reasoningHelpText(effortOf(form).value_or(AIReasoningEffort::providerDefault));
    // An unselected or unknown preset is an empty optional, which compares unequal here and adds
    // nothing.
    if (presetOf(form) == AIProviderPreset::lmStudio) help += " Phone Agent always uses None for reliable, low-latency tool calls.";
    return help;
}

AIProviderProfile AIProviderSettingsPresenter::draftProfile(const AIProviderForm& form) const {
    const auto preset = presetOf(form);
    if (!preset) throw AIProviderProfileError(AIProviderProfileError::Kind::missingAdapter);
    // A copy keeps what the form has no control for: the id, the authentication, the time-out.
    AIProviderProfile draft = profile_;
    draft.name = form.name;
    draft.baseURL = form.baseURL;
    draft.model = form.model;
    draft.preset = *preset;
    draft.adapterIdentifier = "openai.chat-completions";
    // An effort that is missing or unknown becomes the default of the chosen preset, not the
    // effort the profile had before.
    draft.reasoningEffort = effortOf(form).value_or(AIProviderPresetValues::defaultReasoningEffort(*preset));
    draft.allowsScreenshots = form.allowsScreenshots;
    // Sanitising comes before validating, so the checks judge the same values that are returned
    // and later stored.
    draft = draft.sanitized();
    draft.validate();
    return draft;
}

std::optional<std::string> AIProviderSettingsPresenter::tokenForConnectionTest(const AIProviderProfile& draft,
                                                                               const AIProviderForm& form) const {
    if (!draft.sendsCredential()) return std::nullopt;
    if (tokenWasEdited_) {
        std::string typed = ProviderText::trimmed(form.token);
        // A field that was edited and left blank means no token; it does not fall back to the
        // saved one.
        if (typed.empty()) return std::nullopt;
        return typed;
    }
    // A saved token never goes to an origin it was not saved for; the store holds to that too.
    if (!sameOriginAsSaved(draft.baseURL)) return std::nullopt;
    return store_->token(draft);
}

std::optional<AIProviderStatus> AIProviderSettingsPresenter::presetChanged(AIProviderForm& form) {
    const auto preset = presetOf(form);
    if (!preset || *preset == lastPreset_) return std::nullopt;
    const AIProviderPreset old = lastPreset_;
    const std::string url = ProviderText::trimmed(form.baseURL);
    // Compared with the old preset's default, so a URL the user typed survives the switch while an
    // untouched default follows the new preset. The name and the effort below work the same way.
    if (url.empty() || url == AIProviderPresetValues::defaultBaseURL(old)) form.baseURL = AIProviderPresetValues::defaultBaseURL(*preset);
    const std::string name = ProviderText::trimmed(form.name);
    if (name.empty() || name == AIProviderPresetValues::defaultName(old)) form.name = AIProviderPresetValues::defaultName(*preset);
    if (const auto effort = effortOf(form); effort && *effort == AIProviderPresetValues::defaultReasoningEffort(old))
        form.reasoningEffort = AIReasoningEffortValues::rawValue(AIProviderPresetValues::defaultReasoningEffort(*preset));
    form.model.clear();
    form.allowsScreenshots = false;
    lastPreset_ = *preset;
    // Has to come after the URL was replaced above, since the origin that matters is the new one.
    // The empty status returned otherwise is still a status and replaces the earlier text, unlike
    // none.
    if (hasStoredToken_ && !tokenWasEdited_ && !sameOriginAsSaved(form.baseURL)) return AIProviderStatus{blockedAfterPresetChange};
    return AIProviderStatus{};
}

void AIProviderSettingsPresenter::tokenEdited() { tokenWasEdited_ = true; }

std::optional<AIProviderStatus> AIProviderSettingsPresenter::baseURLEdited(const AIProviderForm& form) const {
    if (hasStoredToken_ && !tokenWasEdited_ && !sameOriginAsSaved(form.baseURL)) return AIProviderStatus{notSentToNewHost};
    return std::nullopt;
}

AIProviderStatus AIProviderSettingsPresenter::removeToken() {
    // Marking the token as edited is what makes the removal happen: with an empty field,
    // tokenUpdate then answers remove. A token typed afterwards turns the same state into replace.
    tokenWasEdited_ = true;
    hasStoredToken_ = false;
    return AIProviderStatus{"The saved token will be removed when you save."};
}

AIProviderTokenUpdate AIProviderSettingsPresenter::tokenUpdate(const AIProviderProfile& draft, const AIProviderForm& form) const {
    if (tokenWasEdited_) {
        std::string typed = ProviderText::trimmed(form.token);
        return typed.empty() ? AIProviderTokenUpdate::remove() : AIProviderTokenUpdate::replace(std::move(typed));
    }
    if (hasStoredToken_ && !sameOriginAsSaved(draft.baseURL)) return AIProviderTokenUpdate::remove();
    return AIProviderTokenUpdate::keep();
}

bool AIProviderSettingsPresenter::needsConsent(const AIProviderProfile& draft) const {
    if (!draft.allowsScreenshots || isLoopbackURL(draft.baseURL)) return false;
    // Earlier consent counts only for the identical base URL with screenshots already on in the
    // baseline. This is stricter than the origin test used for tokens: changing just the path from
    // /v1 to /v2 asks again.
    return !(profile_.allowsScreenshots && profile_.baseURL == draft.baseURL);
}

Alert AIProviderSettingsPresenter::consentAlert(const AIProviderProfile& draft) {
    Alert alert;
    alert.title = "Send iPhone screenshots to a remote provider?";
    // The recognised text goes with every step whatever the screenshot switch says.
    alert.text = "Screen contents may include private notifications, messages, or account information. Every step also "
                 "sends up to 48 rows of text recognised on the screen, which can hold messages and one-time codes. "
                 "Only continue if you trust " +
                 draft.name + ".";
    alert.buttons = {"Allow & Save", "Cancel"};
    // Both numbers are positions in the buttons list above and must change with its order.
    alert.defaultButton = 0;
    alert.cancelButton = 1;
    return alert;
}

AIProviderSettingsPresenter::SaveOutcome AIProviderSettingsPresenter::save(const AIProviderForm& form,
                                                                           const std::function<bool(const Alert&)>& consent) {
    AIProviderProfile draft;
    try {
        draft = draftProfile(form);
    } catch (const AIProviderProfileError& error) {
        return {failure(error.description()), false, std::nullopt};
    }
    if (draft.model.empty()) return {failure(noModelMessage), false, std::nullopt};
    // A missing callback counts as a refusal. The empty outcome leaves the status alone, and
    // nothing has been written yet.
    if (needsConsent(draft) && !(consent && consent(consentAlert(draft)))) return {};
    AIProviderProfile stored;
    try {
        // tokenUpdate compares the draft with profile_ and reads both token flags, so it must be
        // evaluated before they are overwritten below.
        stored = store_->upsert(draft, tokenUpdate(draft, form), true);
    } catch (const AIProviderProfileError& error) {
        return {failure(error.description()), false, std::nullopt};
    } catch (const AIProviderCredentialError& error) {
        return {failure(error.description()), false, std::nullopt};
    } catch (const UserDefaultsError& error) {
        return {failure(error.description()), false, std::nullopt};
    }
    // From here on, origin and consent comparisons run against what was just stored, so a second
    // save with the same URL and screenshots still on does not ask again.
    profile_ = stored;
    tokenWasEdited_ = false;
    hasStoredToken_ = false;
    if (!profile_.sendsCredential()) return {AIProviderStatus{"Provider saved.", Tone::success}, true, profile_};
    try {
        // Read back from the store instead of inferred from the update, so the flag shows what can
        // actually be read now.
        const auto token = store_->token(profile_);
        hasStoredToken_ = token && !token->empty();
    } catch (const AIProviderCredentialError& error) {
        hasStoredToken_ = false;
        // The profile is already stored, so stored is true and the token field empties, but saved
        // stays none and the owner is not told of a success.
        return {failure(error.description()), true, std::nullopt};
    }
    return {AIProviderStatus{"Provider saved.", Tone::success}, true, profile_};
}

std::optional<std::string> AIProviderSettingsPresenter::origin(std::string_view url) { return AIProviderOrigin::of(url); }

bool AIProviderSettingsPresenter::isLoopbackURL(std::string_view url) {
    const auto parts = AIProviderOrigin::parse(url);
    if (!parts) return false;
    std::string_view host = parts->host;
    // An IPv6 host may arrive in brackets: "[::1]" has 5 characters, so substr(1, 3) yields "::1".
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace tessaray
