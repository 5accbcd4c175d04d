#pragma once

#include "AIProviderKeychain.h"
#include "AIProviderProfile.h"
#include "Platform/Defaults/UserDefaults.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessaray {

// What the runtime reads in one step: the selected profile as stored, its token and the revision
// they belong to.
struct AIProviderStoredSelection {
    AIProviderProfile profile;
    std::optional<std::string> token;
    std::uint64_t revision = 0;
    // A token is saved for the profile, but for another origin than its base URL's: none is
    // handed out.
    bool tokenForAnotherOrigin = false;
};

// What a save does with the profile's token.
struct AIProviderTokenUpdate {
    enum class Kind { keep, remove, replace };
    Kind kind = Kind::keep;
    std::string token;  // `replace` only; blank after trimming removes the token

    static AIProviderTokenUpdate keep() { return {Kind::keep, {}}; }
    static AIProviderTokenUpdate remove() { return {Kind::remove, {}}; }
    static AIProviderTokenUpdate replace(std::string token) { return {Kind::replace, std::move(token)}; }
};

// The list of provider profiles and the selection, kept as one JSON data value in the user
// defaults, with each profile's token in the credential store (never in the JSON). Safe to use
// from any thread; change observers run on the main thread.
class AIProviderStore : public std::enable_shared_from_this<AIProviderStore> {
public:
    static constexpr const char* standardStorageKey = "Tessaray.AIProviderProfiles.v1";
    // Under the storage key followed by this, a stored value that could not be read is kept;
    // later ones that differ go under the same key followed by ".2", ".3" and so on, up to
    // `unreadableCopies` of them. Once all are taken the first stays and the newest replaces the
    // oldest of the others.
    static constexpr const char* unreadableSuffix = ".unreadable";
    static constexpr int unreadableCopies = 5;
    // Under the storage key followed by this: by profile id, the origin its token was saved for.
    static constexpr const char* tokenOriginsSuffix = ".tokenOrigins";
    static constexpr const char* didChangeNotification = "Tessaray.AIProviderStoreDidChange";

    using ObserverId = std::uint64_t;
    using Observer = std::function<void(const AIProviderStore&)>;

    // The standard user defaults, the shared keychain and the standard key; made on first use.
    static std::shared_ptr<AIProviderStore> shared();
    // Loads the stored state, or seeds one default profile (and stores it).
    static std::shared_ptr<AIProviderStore> create(std::shared_ptr<UserDefaults> defaults,
                                                   std::shared_ptr<AIProviderCredentialStoring> credentials,
                                                   std::string storageKey = standardStorageKey);

    AIProviderStore(const AIProviderStore&) = delete;
    AIProviderStore& operator=(const AIProviderStore&) = delete;

    // The first profile with the selected id; none without a selection or such a profile.
    std::optional<AIProviderProfile> selectedProfile() const;
    std::vector<AIProviderProfile> profiles() const;
    std::uint64_t revision() const;
    // The selection with its token, consistent with a save made meanwhile; a profile that sends
    // no credential comes without one, and without asking the credential store. Throws
    // AIProviderCredentialError.
    std::optional<AIProviderStoredSelection> selectedRuntimeSelection();
    // The token saved for the profile's id, handed out only when it was saved for the origin of
    // the profile's base URL. Throws AIProviderCredentialError (also for a token of another
    // origin: the credential store is asked either way).
    std::optional<std::string> token(const AIProviderProfile& profile);
    // Sanitises and validates the profile, applies the token update, inserts or replaces it
    // (first profile with its id), selects it when asked or when nothing is selected, stores and
    // notifies. A token stored is bound to the saved profile's origin. A removal is applied
    // whatever the profile's authentication; a new token for a profile that sends no credential
    // is not stored. Throws AIProviderProfileError or AIProviderCredentialError, changing nothing.
    AIProviderProfile upsert(const AIProviderProfile& profile, const AIProviderTokenUpdate& tokenUpdate, bool select);

    std::shared_ptr<AIProviderCredentialStoring> credentials() const { return credentials_; }

    // The observer runs on the main thread after every successful save.
    ObserverId addObserver(Observer observer);
    void removeObserver(ObserverId id);

private:
    struct PersistedState {
        std::int64_t schemaVersion = 1;
        std::optional<UUID> selectedProfileID;
        std::vector<AIProviderProfile> profiles;
    };

    AIProviderStore(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<AIProviderCredentialStoring> credentials,
                    std::string storageKey);
    void load();
    // The key of the copy numbered `copy`, from 1.
    std::string unreadableKey(int copy) const;
    // Keeps an unreadable stored value aside (once); the key it is under.
    std::string keepUnreadable(const DefaultsData& value);
    void persist(const PersistedState& state);
    static PersistedState decodeState(const DefaultsData& stored);
    // None when it cannot be encoded (said on standard error).
    static std::optional<DefaultsData> encodeState(const PersistedState& state);
    static std::map<UUID, std::string> decodeOrigins(const DefaultsData& stored);
    static std::optional<DefaultsData> encodeOrigins(const std::map<UUID, std::string>& origins);
    std::string tokenOriginsKey() const;
    void loadTokenOrigins();
    // Under lock_: the state as stored now, or this store's when the stored one cannot be read.
    PersistedState storedStateLocked(const std::optional<DefaultsValue>& stored) const;
    // Under lock_: the origins as stored now (this store's when they cannot be read), with those
    // of the profiles of `state` that have none taken from their base URLs.
    std::map<UUID, std::string> storedOriginsLocked(const std::optional<DefaultsValue>& stored,
                                                    const PersistedState& state) const;
    // The token stored for `id` before a save changes it; none also for one the keyring holds but
    // cannot hand out as text. Throws AIProviderCredentialError otherwise.
    std::optional<std::string> previousToken(const UUID& id);
    // Puts the token of `id` back as it was before a refused save (none: removed). A failure is
    // said on standard error.
    void restoreToken(const UUID& id, const std::optional<std::string>& previous);
    void notifyChange();
    void callObservers();
    std::optional<AIProviderProfile> selectedLocked() const;
    // Under lock_: whether a token saved for `profile`'s id may go to its origin.
    bool tokenBelongsLocked(const AIProviderProfile& profile) const;
    // The token, when its origin is the profile's; reads the credential store, without lock_.
    // `forAnotherOrigin`, when given, tells whether a token was saved but withheld.
    std::optional<std::string> tokenFor(const AIProviderProfile& profile, bool belongs, bool* forAnotherOrigin = nullptr);

    const std::shared_ptr<UserDefaults> defaults_;
    const std::shared_ptr<AIProviderCredentialStoring> credentials_;
    const std::string storageKey_;
    // Guards the state, the revision and the save in progress. It is never held across a
    // credential call, which may take the keyring's whole time limit: a save and a runtime read
    // instead agree through `saving_` and `generation_`.
    mutable std::mutex lock_;
    std::condition_variable saveEnded_;
    PersistedState state_;
    // By profile id: the origin of the base URL its token was saved with. A profile read without
    // one (kept by a version that kept none) takes its base URL's origin as it was read.
    std::map<UUID, std::string> tokenOrigins_;
    std::uint64_t revision_ = 0;
    // One save at a time, from its credential call to its commit; runtime reads wait for it.
    bool saving_ = false;
    // Moves at the start and the end of every save: a runtime read that sees it move while it
    // reads the token reads again.
    std::uint64_t generation_ = 0;
    std::mutex observersLock_;
    std::map<ObserverId, Observer> observers_;
    ObserverId nextObserver_ = 1;
};

}  // namespace tessaray
