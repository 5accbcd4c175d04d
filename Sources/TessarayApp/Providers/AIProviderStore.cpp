#include "AIProviderStore.h"

#include "AIProviderOrigin.h"
#include "ProviderText.h"
#include "Support/JSONText.h"
#include "Support/Executor.h"
#include "Support/StderrLine.h"

#include <algorithm>
#include <utility>

namespace tessaray {

using nlohmann::json;

namespace {

// The origin a token saved with this profile belongs to; empty for a base URL without one.
std::string originOf(const AIProviderProfile& profile) {
    return AIProviderOrigin::of(profile.sanitized().baseURL).value_or(std::string());
}

}  // namespace

std::shared_ptr<AIProviderStore> AIProviderStore::shared() {
    static const auto store = create(UserDefaults::standard(), AIProviderKeychain::shared());
    return store;
}

std::shared_ptr<AIProviderStore> AIProviderStore::create(std::shared_ptr<UserDefaults> defaults,
                                                         std::shared_ptr<AIProviderCredentialStoring> credentials,
                                                         std::string storageKey) {
    std::shared_ptr<AIProviderStore> store(
        new AIProviderStore(std::move(defaults), std::move(credentials), std::move(storageKey)));
    store->load();
    return store;
}

AIProviderStore::AIProviderStore(std::shared_ptr<UserDefaults> defaults,
                                 std::shared_ptr<AIProviderCredentialStoring> credentials, std::string storageKey)
    : defaults_(std::move(defaults)), credentials_(std::move(credentials)), storageKey_(std::move(storageKey)) {}

void AIProviderStore::load() {
    std::optional<PersistedState> loaded;
    bool unreadableStays = false;
    const auto stored = defaults_->data(storageKey_);
    if (stored) {
        try {
            loaded = decodeState(*stored);
        } catch (const std::exception& error) {
            // A value this version cannot read (one written by a newer version, say) is kept aside
            // instead of being lost, and with it the way back to the tokens it names.
            try {
                const std::string kept = keepUnreadable(*stored);
                writeStderrLine("AIProviderStore: stored provider profiles could not be read (" + std::string(error.what()) +
                                "); kept under " + kept + " and starting with the default profile");
            } catch (const UserDefaultsError& full) {
                // No room for a copy: the value stays where it is, and the default profile is
                // not written over it.
                unreadableStays = true;
                writeStderrLine("AIProviderStore: stored provider profiles could not be read (" + std::string(error.what()) +
                                "); left in place, as there is no room for a copy (" + full.description() +
                                "), and starting with the default profile");
            }
        }
    }
    std::lock_guard lock(lock_);
    if (loaded && !loaded->profiles.empty()) {
        state_ = std::move(*loaded);
    } else {
        PersistedState seeded;
        seeded.profiles.push_back(AIProviderProfile::makeDefault());
        seeded.selectedProfileID = seeded.profiles.front().id;
        state_ = seeded;
        try {
            if (!unreadableStays) persist(state_);
        } catch (const UserDefaultsError& error) {
            writeStderrLine("AIProviderStore: the default profile is not saved: " + error.description());
        }
    }
    loadTokenOrigins();
    for (const auto& profile : state_.profiles) tokenOrigins_.try_emplace(profile.id, originOf(profile));
}

void AIProviderStore::loadTokenOrigins() {
    const auto stored = defaults_->data(tokenOriginsKey());
    if (!stored) return;
    try {
        tokenOrigins_ = decodeOrigins(*stored);
    } catch (const std::exception& error) {
        tokenOrigins_.clear();
        writeStderrLine("AIProviderStore: the origins of the saved tokens could not be read (" + std::string(error.what()) +
                        "); each profile's token is taken to belong to its base URL's origin");
    }
}

std::string AIProviderStore::tokenOriginsKey() const { return storageKey_ + tokenOriginsSuffix; }

AIProviderStore::PersistedState AIProviderStore::decodeState(const DefaultsData& stored) {
    const json value = JSONText::read(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
    if (!value.is_object()) throw AIProviderProfileDecodeError("Expected an object.");
    PersistedState state;
    const json& version = value.at("schemaVersion");
    if (!version.is_number_integer()) throw AIProviderProfileDecodeError("Expected an integer for \"schemaVersion\".");
    state.schemaVersion = version.get<std::int64_t>();
    if (const auto found = value.find("selectedProfileID"); found != value.end() && !found->is_null()) {
        const auto id = found->is_string() ? UUID::parse(found->get<std::string>()) : std::nullopt;
        if (!id) throw AIProviderProfileDecodeError("Invalid \"selectedProfileID\".");
        state.selectedProfileID = id;
    }
    const json& profiles = value.at("profiles");
    if (!profiles.is_array()) throw AIProviderProfileDecodeError("Expected an array for \"profiles\".");
    for (const auto& profile : profiles) state.profiles.push_back(AIProviderProfile::fromJSON(profile));
    return state;
}

std::map<UUID, std::string> AIProviderStore::decodeOrigins(const DefaultsData& stored) {
    const json value = JSONText::read(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
    if (!value.is_object()) throw AIProviderProfileDecodeError("Expected an object.");
    std::map<UUID, std::string> origins;
    for (const auto& [key, origin] : value.items()) {
        const auto id = UUID::parse(key);
        if (!id || !origin.is_string()) throw AIProviderProfileDecodeError("Expected a profile id and an origin.");
        origins.insert_or_assign(*id, origin.get<std::string>());
    }
    return origins;
}

std::optional<DefaultsData> AIProviderStore::encodeOrigins(const std::map<UUID, std::string>& origins) {
    json value = json::object();
    for (const auto& [id, origin] : origins) value[id.uppercaseString()] = origin;
    try {
        const std::string bytes = JSONText::write(value);
        return DefaultsData(bytes.begin(), bytes.end());
    } catch (const std::exception& error) {
        writeStderrLine("AIProviderStore: token origins not saved: " + std::string(error.what()));
        return std::nullopt;
    }
}

std::string AIProviderStore::unreadableKey(int copy) const {
    std::string key = storageKey_ + unreadableSuffix;
    if (copy > 1) key += "." + std::to_string(copy);
    return key;
}

std::string AIProviderStore::keepUnreadable(const DefaultsData& value) {
    for (int copy = 1; copy <= unreadableCopies; ++copy)
        if (defaults_->data(unreadableKey(copy)) == value) return unreadableKey(copy);
    for (int copy = 1; copy <= unreadableCopies; ++copy) {
        if (!defaults_->data(unreadableKey(copy))) {
            defaults_->setData(unreadableKey(copy), value);
            return unreadableKey(copy);
        }
    }
    // All taken: the first copy stays (it names the profiles that were lost first), the others
    // move down one and the newest takes the last.
    for (int copy = 2; copy < unreadableCopies; ++copy)
        defaults_->setData(unreadableKey(copy), *defaults_->data(unreadableKey(copy + 1)));
    defaults_->setData(unreadableKey(unreadableCopies), value);
    return unreadableKey(unreadableCopies);
}

std::optional<DefaultsData> AIProviderStore::encodeState(const PersistedState& state) {
    json value = json::object();
    value["schemaVersion"] = state.schemaVersion;
    if (state.selectedProfileID) value["selectedProfileID"] = state.selectedProfileID->uppercaseString();
    json profiles = json::array();
    for (const auto& profile : state.profiles) profiles.push_back(profile.toJSON());
    value["profiles"] = std::move(profiles);
    try {
        const std::string bytes = JSONText::write(value);
        return DefaultsData(bytes.begin(), bytes.end());
    } catch (const std::exception& error) {
        writeStderrLine("AIProviderStore: provider profiles not saved: " + std::string(error.what()));
        return std::nullopt;
    }
}

void AIProviderStore::persist(const PersistedState& state) {
    if (auto bytes = encodeState(state)) defaults_->setData(storageKey_, std::move(*bytes));
}

std::optional<AIProviderProfile> AIProviderStore::selectedLocked() const {
    if (!state_.selectedProfileID) return std::nullopt;
    for (const auto& profile : state_.profiles)
        if (profile.id == *state_.selectedProfileID) return profile;
    return std::nullopt;
}

std::optional<AIProviderProfile> AIProviderStore::selectedProfile() const {
    std::lock_guard lock(lock_);
    return selectedLocked();
}

std::vector<AIProviderProfile> AIProviderStore::profiles() const {
    std::lock_guard lock(lock_);
    return state_.profiles;
}

std::uint64_t AIProviderStore::revision() const {
    std::lock_guard lock(lock_);
    return revision_;
}

std::optional<AIProviderStoredSelection> AIProviderStore::selectedRuntimeSelection() {
    for (;;) {
        std::optional<AIProviderProfile> profile;
        std::uint64_t generation = 0;
        bool belongs = false;
        {
            std::unique_lock lock(lock_);
            // A save between its token write and its commit would pair the old profile with the
            // new token.
            saveEnded_.wait(lock, [this] { return !saving_; });
            profile = selectedLocked();
            if (!profile) return std::nullopt;
            belongs = tokenBelongsLocked(*profile);
            generation = generation_;
        }
        std::optional<std::string> token;
        bool forAnotherOrigin = false;
        if (profile->sendsCredential()) token = tokenFor(*profile, belongs, &forAnotherOrigin);
        std::lock_guard lock(lock_);
        // A save that began while the token was read may have changed either; read again.
        if (generation_ == generation)
            return AIProviderStoredSelection{*profile, std::move(token), revision_, forAnotherOrigin};
    }
}

bool AIProviderStore::tokenBelongsLocked(const AIProviderProfile& profile) const {
    const auto found = tokenOrigins_.find(profile.id);
    const std::string origin = originOf(profile);
    return found != tokenOrigins_.end() && !origin.empty() && found->second == origin;
}

std::optional<std::string> AIProviderStore::tokenFor(const AIProviderProfile& profile, bool belongs,
                                                    bool* forAnotherOrigin) {
    // Read whatever its origin, so that a keyring that cannot answer stops the caller as it does
    // for a token of this origin; a token kept for another origin never leaves for this one.
    auto token = credentials_->token(profile.id);
    if (belongs) return token;
    if (forAnotherOrigin) *forAnotherOrigin = token && !token->empty();
    return std::nullopt;
}

std::optional<std::string> AIProviderStore::token(const AIProviderProfile& profile) {
    bool belongs = false;
    {
        std::lock_guard lock(lock_);
        belongs = tokenBelongsLocked(profile);
    }
    return tokenFor(profile, belongs);
}

AIProviderProfile AIProviderStore::upsert(const AIProviderProfile& profile, const AIProviderTokenUpdate& tokenUpdate,
                                          bool select) {
    AIProviderProfile saved = profile.sanitized();
    saved.validate();
    {
        std::unique_lock lock(lock_);
        saveEnded_.wait(lock, [this] { return !saving_; });
        saving_ = true;
        ++generation_;
    }
    const auto endSave = [this] {
        {
            std::lock_guard lock(lock_);
            saving_ = false;
            ++generation_;
        }
        saveEnded_.notify_all();
    };
    const std::string token =
        tokenUpdate.kind == AIProviderTokenUpdate::Kind::replace ? ProviderText::trimmed(tokenUpdate.token) : std::string();
    // Whatever the profile sends now: a token left behind could go to the new origin once the
    // profile sends one again.
    const bool removes = tokenUpdate.kind == AIProviderTokenUpdate::Kind::remove ||
                         (tokenUpdate.kind == AIProviderTokenUpdate::Kind::replace && token.empty());
    // A profile that sends no credential keeps no new token.
    const bool sets = !removes && tokenUpdate.kind == AIProviderTokenUpdate::Kind::replace && saved.sendsCredential();
    // The token as it was, put back when the settings refuse the save: the keyring and the
    // profiles then agree on the last save that was kept.
    std::optional<std::string> previous;
    try {
        if (removes || sets) previous = previousToken(saved.id);
        if (removes)
            credentials_->removeToken(saved.id);
        else if (sets)
            credentials_->setToken(token, saved.id);
    } catch (...) {
        endSave();
        throw;
    }
    std::exception_ptr unsaved;
    {
        std::lock_guard lock(lock_);
        PersistedState state;
        std::map<UUID, std::string> origins;
        try {
            // Made on the profiles as they are stored now, not as this store loaded them: another
            // instance may have saved profiles of its own since.
            defaults_->update({storageKey_, tokenOriginsKey()}, [&](const UserDefaults::Values& current) {
                state = storedStateLocked(current.at(storageKey_));
                origins = storedOriginsLocked(current.at(tokenOriginsKey()), state);
                auto existing = std::find_if(state.profiles.begin(), state.profiles.end(),
                                             [&](const AIProviderProfile& candidate) { return candidate.id == saved.id; });
                if (existing != state.profiles.end())
                    *existing = saved;
                else
                    state.profiles.push_back(saved);
                if (select || !state.selectedProfileID) state.selectedProfileID = saved.id;
                // A kept token stays with the origin it was saved for, even when the profile
                // moves.
                std::string& origin = origins.try_emplace(saved.id, originOf(saved)).first->second;
                if (removes || sets) origin = originOf(saved);
                UserDefaults::Values changes;
                if (auto bytes = encodeOrigins(origins)) changes.insert_or_assign(tokenOriginsKey(), DefaultsValue(std::move(*bytes)));
                if (auto bytes = encodeState(state)) changes.insert_or_assign(storageKey_, DefaultsValue(std::move(*bytes)));
                return changes;
            });
            state_ = std::move(state);
            tokenOrigins_ = std::move(origins);
            ++revision_;
        } catch (const UserDefaultsError&) {
            // The settings file has no room: the store stays as it was saved last.
            unsaved = std::current_exception();
        }
    }
    if (unsaved && (removes || sets)) restoreToken(saved.id, previous);
    endSave();
    if (unsaved) std::rethrow_exception(unsaved);
    notifyChange();
    return saved;
}

AIProviderStore::PersistedState AIProviderStore::storedStateLocked(const std::optional<DefaultsValue>& stored) const {
    if (const auto* bytes = stored ? std::get_if<DefaultsData>(&*stored) : nullptr) {
        try {
            PersistedState state = decodeState(*bytes);
            if (!state.profiles.empty()) return state;
        } catch (const std::exception&) {
            // Unreadable now (another version wrote it): this store's own state is all there is.
        }
    }
    return state_;
}

std::map<UUID, std::string> AIProviderStore::storedOriginsLocked(const std::optional<DefaultsValue>& stored,
                                                                 const PersistedState& state) const {
    std::map<UUID, std::string> origins = tokenOrigins_;
    if (const auto* bytes = stored ? std::get_if<DefaultsData>(&*stored) : nullptr) {
        try {
            origins = decodeOrigins(*bytes);
        } catch (const std::exception&) {
        }
    }
    // Profiles read without a binding (another instance's, or kept by an earlier version) take
    // their base URL's origin as read, before any of them moves.
    for (const auto& profile : state.profiles) origins.try_emplace(profile.id, originOf(profile));
    return origins;
}

std::optional<std::string> AIProviderStore::previousToken(const UUID& id) {
    try {
        return credentials_->token(id);
    } catch (const AIProviderCredentialError& error) {
        // A token that cannot be read is no use to put back, and must not stop the save that
        // replaces it; any other failure stops the save before the keyring changes.
        if (error.kind() != AIProviderCredentialError::Kind::unexpectedData) throw;
        return std::nullopt;
    }
}

void AIProviderStore::restoreToken(const UUID& id, const std::optional<std::string>& previous) {
    try {
        if (previous)
            credentials_->setToken(*previous, id);
        else
            credentials_->removeToken(id);
    } catch (const AIProviderCredentialError& error) {
        writeStderrLine("AIProviderStore: the token of a save the settings refused could not be put back: " +
                        error.description());
    }
}

AIProviderStore::ObserverId AIProviderStore::addObserver(Observer observer) {
    std::lock_guard lock(observersLock_);
    const auto id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void AIProviderStore::removeObserver(ObserverId id) {
    std::lock_guard lock(observersLock_);
    observers_.erase(id);
}

void AIProviderStore::callObservers() {
    std::vector<Observer> observers;
    {
        std::lock_guard lock(observersLock_);
        for (const auto& [id, observer] : observers_) observers.push_back(observer);
    }
    for (const auto& observer : observers) observer(*this);
}

void AIProviderStore::notifyChange() {
    Executor& main = MainExecutor::get();
    if (main.isCurrent()) {
        callObservers();
        return;
    }
    main.post([weak = weak_from_this()] {
        if (auto store = weak.lock()) store->callObservers();
    });
}

}  // namespace tessaray
