/*
 * Checks the store that keeps provider profiles as JSON under one settings key and their API
 * tokens in a separate secret store, each token under its profile's id and bound to the origin of
 * the base URL. Tests save with upsert(), then compare the raw stored bytes, the secret items and
 * a newly opened store, which shows what a restart would find. The failure tests make the secret
 * store or the settings file refuse a save and check that profiles, selection, revision, bytes and
 * tokens are as before. The threading tests hold a credential call at a gate to see what a
 * concurrent read or save does meanwhile.
 */
#include "TessarayApp/Providers/AIProviderStore.h"

#include "Platform/Secrets/InMemorySecretStore.h"
#include "Support/Executor.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

namespace tessaray {
namespace {

using nlohmann::json;

// Passed to each store created here, so the tests can read and plant the raw value behind the
// store's back.
constexpr const char* key = "Tessaray.AIProviderProfiles.v1";

class ProviderStoreTest : public ::testing::Test {
protected:
    // Uses the members as they are at the call. Opening twice on the same defaults acts as a
    // restart, and a test that wants a settings file on disk swaps defaults before it opens.
    std::shared_ptr<AIProviderStore> open() { return AIProviderStore::create(defaults, keychain, key); }

    // Gives "(none)" for a missing value, so that absence compares as plain text and stays
    // distinct from an empty value.
    std::string stored(const std::string& name = key) const {
        const auto data = defaults->data(name);
        return data ? std::string(data->begin(), data->end()) : std::string("(none)");
    }
    // Plants raw bytes as a data value, to be read by the next open(). Call it before a test names
    // a local variable store, which hides this helper.
    void store(const std::string& text) { defaults->setData(key, DefaultsData(text.begin(), text.end())); }

    // Each call gives a profile with its own id, so saving two of them makes two entries, while
    // saving a changed copy of one replaces it.
    static AIProviderProfile remote(std::string name) {
        AIProviderProfile profile;
        profile.name = std::move(name);
        profile.baseURL = "https://example.com/v1";
        profile.model = "m";
        return profile;
    }

    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    // The initializer uses secrets, so this member has to stay declared after it.
    std::shared_ptr<AIProviderKeychain> keychain = std::make_shared<AIProviderKeychain>("svc", secrets);
};

TEST_F(ProviderStoreTest, AFirstStartSeedsTheDefaultProfileAndTheNextLaunchReadsItBack) {
    testing::TempDir folder;
    const auto file = folder.path() / "UserDefaults.json";
    std::string bytes;
    // Declared outside the block so that it outlives the first store, which is gone before the
    // file is opened again.
    AIProviderProfile selected;
    {
        const auto first = AIProviderStore::create(UserDefaults::persistent(file), keychain, key);
        ASSERT_TRUE(first->selectedProfile());
        selected = *first->selectedProfile();
        auto expected = AIProviderProfile::makeDefault();
        // The default profile gets a new id each time it is made, so the id is copied over before
        // the two are compared.
        expected.id = selected.id;
        EXPECT_EQ(selected, expected);
    }
    const auto reopened = UserDefaults::persistent(file);
    const auto data = reopened->data(key);
    ASSERT_TRUE(data) << "kept as a data value";
    bytes.assign(data->begin(), data->end());
    const json value = json::parse(bytes);
    EXPECT_EQ(value["schemaVersion"], 1);
    EXPECT_EQ(value["selectedProfileID"], selected.id.uppercaseString());
    EXPECT_EQ(value["profiles"].size(), 1u);

    const auto second = AIProviderStore::create(reopened, keychain, key);
    EXPECT_EQ(second->selectedProfile(), selected);
    // Loading does not count as a save; the revision starts at zero in each instance.
    EXPECT_EQ(second->revision(), 0u);
    const auto after = reopened->data(key);
    EXPECT_EQ(std::string(after->begin(), after->end()), bytes) << "a value that reads is not written again";
}

TEST_F(ProviderStoreTest, TheStoredFormIsSortedCompactWithEscapedSlashesAndUpperCaseIds) {
    const auto store = open();
    auto profile = remote("Remote");
    // The blanks around the token are trimmed before it is stored, as the secret item below shows.
    store->upsert(profile, AIProviderTokenUpdate::replace("  tok  "), true);
    const std::string bytes = stored();
    const std::string id = profile.id.uppercaseString();
    EXPECT_NE(bytes.find(R"("baseURL":"https:\/\/example.com\/v1","id":")" + id + R"(","model":"m","name":"Remote")"),
              std::string::npos)
        << bytes;
    // The first entry is the seeded profile, because the saved one is appended after it. The keys
    // are in alphabetical order at the top level too: profiles, schemaVersion, selectedProfileID.
    EXPECT_TRUE(bytes.starts_with(R"({"profiles":[{"adapterIdentifier":"openai.chat-completions","allowsScreenshots":false,"authentication":{"bearer":{}},)"))
        << bytes;
    EXPECT_TRUE(bytes.ends_with(R"(],"schemaVersion":1,"selectedProfileID":")" + id + "\"}")) << bytes;
    EXPECT_EQ(bytes.find("\", \""), std::string::npos);
    EXPECT_EQ(bytes.find("\": "), std::string::npos);
    EXPECT_EQ(bytes.find("tok"), std::string::npos) << "tokens never enter the JSON";
    const auto items = secrets->items();
    ASSERT_EQ(items.size(), 1u);
    // The same id is written in lower case as the account name in the secret store but in upper
    // case in the JSON. A change to either form would lose sight of values already saved.
    EXPECT_EQ(items.begin()->first, std::pair(std::string("svc"), profile.id.lowercaseString()));
    EXPECT_EQ(items.begin()->second, "tok");
}

TEST_F(ProviderStoreTest, UnusableStoredValuesAreReplacedByTheSeed) {
    const AIProviderProfile kept = remote("Kept");
    // Has no selectedProfileID, which is still a value that reads; the check after the loop relies
    // on that.
    const std::string valid = R"({"schemaVersion":1,"profiles":[)" + kept.toJSON().dump() + "]}";
    struct Case {
        const char* name;
        std::string value;
        bool unreadable;  // kept under the side key
    };
    // An empty list reads well and is merely replaced, with no copy and no message. The other
    // three cannot be read, so the original text is copied to the side key before the seed takes
    // its place.
    const Case cases[] = {
        {"empty list", R"({"schemaVersion":1,"profiles":[]})", false},
        {"unknown preset", R"({"schemaVersion":1,"profiles":[{"preset":"other"}]})", true},
        {"no schema version", R"({"profiles":[{}]})", true},
        {"not JSON", "{", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the copy from the round before; otherwise a new unreadable value would go to the
        // next slot and this key would still show the old one.
        defaults->remove(std::string(key) + ".unreadable");
        store(c.value);
        ::testing::internal::CaptureStderr();
        const auto seeded = open();
        const std::string errors = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(seeded->selectedProfile());
        EXPECT_EQ(seeded->selectedProfile()->name, "LM Studio");
        EXPECT_EQ(json::parse(stored())["profiles"].size(), 1u);
        EXPECT_EQ(stored(std::string(key) + ".unreadable"), c.unreadable ? c.value : "(none)");
        // Finding the prefix at position zero means the output starts with it. Together with the
        // newline count this asks for exactly one line per unreadable value and silence for the
        // empty list.
        EXPECT_EQ(errors.rfind("AIProviderStore: ", 0) == 0, c.unreadable) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), c.unreadable ? 1 : 0);
    }
    // A later good read leaves the side key alone.
    store(valid);
    const auto good = open();
    EXPECT_EQ(good->profiles().front().name, "Kept");
    // This is the copy from the last case in the table, still there after a good load.
    EXPECT_EQ(stored(std::string(key) + ".unreadable"), "{");
    // Text under the key counts as nothing stored.
    defaults->setString(key, valid);
    EXPECT_EQ(open()->selectedProfile()->name, "LM Studio");
}

TEST_F(ProviderStoreTest, EveryDifferentUnreadableValueIsKeptUpToABoundedFew) {
    const std::string side = std::string(key) + ".unreadable";
    // The first slot has no number and the second starts at 2, so five slots end with ".5".
    const std::vector<std::string> slots = {side, side + ".2", side + ".3", side + ".4", side + ".5"};
    struct Step {
        std::string value;
        std::vector<std::string> kept;  // slot by slot, "(none)" for an empty one
        std::string under;
    };
    const std::string none = "(none)";
    // Storing "{1" a second time finds its copy in the first slot and uses no new one. With all
    // five taken, "{6" pushes out "{2", the oldest after the first, and "{7" then pushes out "{3".
    const Step steps[] = {
        {"{1", {"{1", none, none, none, none}, slots[0]},
        {"{2", {"{1", "{2", none, none, none}, slots[1]},
        {"{1", {"{1", "{2", none, none, none}, slots[0]},
        {"{3", {"{1", "{2", "{3", none, none}, slots[2]},
        {"{4", {"{1", "{2", "{3", "{4", none}, slots[3]},
        {"{5", {"{1", "{2", "{3", "{4", "{5"}, slots[4]},
        // Full: the first copy stays, the others move down and the newest comes last.
        {"{6", {"{1", "{3", "{4", "{5", "{6"}, slots[4]},
        {"{7", {"{1", "{4", "{5", "{6", "{7"}, slots[4]},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.value);
        store(step.value);
        ::testing::internal::CaptureStderr();
        // Opening copies the broken value aside and writes a seed over it, so each round has to
        // plant its value again.
        open();
        const std::string errors = ::testing::internal::GetCapturedStderr();
        // The word after the slot name matters: the first slot's name is the beginning of all the
        // others, so without it a message about ".2" would also match the first slot.
        EXPECT_NE(errors.find("; kept under " + step.under + " and"), std::string::npos) << errors;
        std::vector<std::string> kept;
        for (const auto& slot : slots) kept.push_back(stored(slot));
        EXPECT_EQ(kept, step.kept);
        EXPECT_EQ(stored(side + ".6"), none);
    }
}

TEST_F(ProviderStoreTest, WithoutASelectionTheNextSaveSelects) {
    const AIProviderProfile first = remote("First");
    // The version is unlike the one a seed gets, to tell a value written back from a constant.
    // Leaving out the selection makes a store that has a profile and nothing selected.
    store(R"({"schemaVersion":7,"profiles":[)" + first.toJSON().dump() + "]}");
    const auto store = open();
    EXPECT_FALSE(store->selectedProfile());
    const auto second = remote("Second");
    // Passes false for selecting and is selected all the same, because nothing was. The next save
    // passes false too, but then finds a selection and leaves it.
    store->upsert(second, AIProviderTokenUpdate::keep(), false);
    EXPECT_EQ(store->selectedProfile()->id, second.id);
    EXPECT_EQ(json::parse(stored())["schemaVersion"], 7) << "the version read is written back";
    store->upsert(first, AIProviderTokenUpdate::keep(), false);
    EXPECT_EQ(store->selectedProfile()->id, second.id) << "an existing selection stays";
}

TEST_F(ProviderStoreTest, SavingReplacesInPlaceOrAppendsAndTheFirstOfDuplicatesWins) {
    auto twin = remote("Twin A");
    auto other = remote("Other");
    // A copy keeps the id, so the list has two entries with one id and a different one between
    // them.
    auto twinB = twin;
    twinB.name = "Twin B";
    store(R"({"schemaVersion":1,"selectedProfileID":")" + twin.id.uppercaseString() + R"(","profiles":[)" +
          twin.toJSON().dump() + "," + other.toJSON().dump() + "," + twinB.toJSON().dump() + "]}");
    const auto store = open();
    EXPECT_EQ(store->selectedProfile()->name, "Twin A");
    twin.name = "  Twin renamed ";
    // The lookup by id stops at the first match: "Twin A" is renamed where it stands, and "Twin B"
    // stays untouched at the end. The returned profile is the trimmed form that was saved, not the
    // argument.
    const auto saved = store->upsert(twin, AIProviderTokenUpdate::keep(), false);
    EXPECT_EQ(saved.name, "Twin renamed");
    std::vector<std::string> names;
    for (const auto& profile : store->profiles()) names.push_back(profile.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Twin renamed", "Other", "Twin B"}));
    EXPECT_EQ(store->selectedProfile()->name, "Twin renamed");

    const auto added = store->upsert(remote("New"), AIProviderTokenUpdate::keep(), true);
    EXPECT_EQ(store->profiles().back().id, added.id);
    EXPECT_EQ(store->selectedProfile()->id, added.id);
    // Two saves, one replacing and one appending, each moved the revision by one.
    EXPECT_EQ(store->revision(), 2u);
}

TEST_F(ProviderStoreTest, TokenUpdates) {
    const auto store = open();
    auto profile = remote("P");
    // Items in the secret store are found by service name and account, the account being the
    // profile id in lower case.
    const auto item = std::pair(std::string("svc"), profile.id.lowercaseString());
    struct Case {
        AIProviderTokenUpdate update;
        std::optional<std::string> before;
        std::optional<std::string> after;
    };
    // The rows build on each other: each before is the after of the row above, so they cannot be
    // reordered. A replacement of blanks only acts as a removal, and removing a token that is not
    // there is no error.
    const Case cases[] = {
        {AIProviderTokenUpdate::replace(" sk-1 "), std::nullopt, "sk-1"},
        {AIProviderTokenUpdate::keep(), "sk-1", "sk-1"},
        {AIProviderTokenUpdate::replace("sk-2"), "sk-1", "sk-2"},
        {AIProviderTokenUpdate::replace("   "), "sk-2", std::nullopt},
        {AIProviderTokenUpdate::remove(), std::nullopt, std::nullopt},
        {AIProviderTokenUpdate::replace("sk-3"), std::nullopt, "sk-3"},
        {AIProviderTokenUpdate::remove(), "sk-3", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto items = secrets->items();
        EXPECT_EQ(items.count(item) ? std::optional(items.at(item)) : std::nullopt, c.before);
        EXPECT_NO_THROW(store->upsert(profile, c.update, true));
        const auto now = secrets->items();
        EXPECT_EQ(now.count(item) ? std::optional(now.at(item)) : std::nullopt, c.after);
        EXPECT_EQ(store->selectedRuntimeSelection()->token, c.after);
    }
}

TEST_F(ProviderStoreTest, AFailedSaveChangesNothing) {
    const auto store = open();
    const auto before = store->profiles();
    const auto bytes = stored();
    int notifications = 0;
    // Counts by reference and is read only after the wait at the end, since a notification would
    // arrive later than the save that caused it.
    store->addObserver([&](const AIProviderStore&) { ++notifications; });

    secrets->setFailure(SecretStoreError(2, "The keyring is locked"));
    // Both updates have to reach the secret store for this profile, so both run into the failure;
    // keep() is left out because it has no token to write.
    for (const auto& update : {AIProviderTokenUpdate::replace("sk"), AIProviderTokenUpdate::remove()}) {
        try {
            store->upsert(remote("New"), update, true);
            ADD_FAILURE() << "the save did not fail";
        } catch (const AIProviderCredentialError& error) {
            EXPECT_EQ(error.description(), "Secret store error: The keyring is locked");
        }
    }
    EXPECT_THROW(store->selectedRuntimeSelection(), AIProviderCredentialError);
    // A failure with an empty message has to stop a removal as well, and must not pass for a token
    // that was simply missing.
    secrets->setFailure(SecretStoreError(5, ""));
    EXPECT_THROW(store->upsert(remote("New"), AIProviderTokenUpdate::remove(), true), AIProviderCredentialError);
    secrets->setFailure(std::nullopt);

    // The secret store works again by now, so the name is the one thing that can stop this save.
    // The empty item list below then proves that the profile is checked before the token is
    // written.
    auto tooLong = remote(std::string(81, 'n'));
    try {
        store->upsert(tooLong, AIProviderTokenUpdate::replace("sk"), true);
        ADD_FAILURE() << "the save did not fail";
    } catch (const AIProviderProfileError& error) {
        EXPECT_EQ(error.kind(), AIProviderProfileError::Kind::invalidName);
    }
    EXPECT_TRUE(secrets->items().empty()) << "an invalid profile never reaches the token store";
    EXPECT_EQ(store->profiles(), before);
    EXPECT_EQ(store->selectedProfile(), before.front());
    EXPECT_EQ(store->revision(), 0u);
    EXPECT_EQ(stored(), bytes);
    // Observers run on the main executor; give a stray post the time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(notifications, 0);
}

// A settings file with no room left refuses the save; the store stays as it was saved last and the
// next save, once there is room, goes through.
TEST_F(ProviderStoreTest, ASaveTheSettingsFileHasNoRoomForChangesNothing) {
    testing::TempDir folder;
    const auto file = folder.path() / "UserDefaults.json";
    // Replaces the in-memory defaults before open(), so the store writes to a real file with a
    // size limit.
    defaults = UserDefaults::persistent(file);
    const auto store = open();
    const auto fileSize = [&] { return std::filesystem::file_size(file); };
    defaults->setString("filler", "x");
    // The one-letter filler put its key and quotes into the file first, so each further letter
    // adds exactly one byte. With a limit of 1000 and a file of 200 bytes, the filler gets 1 + 800
    // - 10 = 791 letters, 790 more than before, and the file ends at 990.
    defaults->setString("filler", std::string(1 + (UserDefaults::maxFileBytes - fileSize()) - 10, 'x'));
    ASSERT_EQ(fileSize(), UserDefaults::maxFileBytes - 10);
    const auto before = store->profiles();
    const auto bytes = stored();

    try {
        store->upsert(remote("New"), AIProviderTokenUpdate::keep(), true);
        ADD_FAILURE() << "the save did not fail";
    } catch (const UserDefaultsError& error) {
        // The settings error comes out of upsert() as it is, not wrapped in a credential or
        // profile error.
        EXPECT_EQ(error.kind(), UserDefaultsError::Kind::tooLarge);
    }
    EXPECT_EQ(store->profiles(), before);
    EXPECT_EQ(store->selectedProfile(), before.front());
    EXPECT_EQ(store->revision(), 0u);
    EXPECT_EQ(stored(), bytes);
    // Opens the file afresh, because the instance in memory could be right while the file is not.
    EXPECT_EQ(UserDefaults::persistent(file)->data(key), defaults->data(key)) << "the file holds what the store holds";

    defaults->remove("filler");
    const auto saved = store->upsert(remote("New"), AIProviderTokenUpdate::keep(), true);
    EXPECT_EQ(store->selectedProfile(), saved);
    // Only the save that went through is counted, so the refused one left no gap in the revision.
    EXPECT_EQ(store->revision(), 1u);
}

// A save refused for room puts the keyring back as well: a token typed for a new address must not
// stay bound to the old one, nor the old token be lost.
TEST_F(ProviderStoreTest, ASaveTheSettingsFileRefusesLeavesTheKeyringAsItWas) {
    testing::TempDir folder;
    const auto file = folder.path() / "UserDefaults.json";
    struct Case {
        const char* what;
        std::optional<std::string> saved;  // the token before the save
        AIProviderTokenUpdate update;
    };
    const Case cases[] = {
        {"a replaced token", "sk-old", AIProviderTokenUpdate::replace("sk-new")},
        {"a removed token", "sk-old", AIProviderTokenUpdate::remove()},
        {"a first token", std::nullopt, AIProviderTokenUpdate::replace("sk-new")},
    };
    for (const auto& c : cases) {
        // Each case starts from no file and an empty keyring. Removing a file that does not exist
        // is no error, which the first round depends on.
        std::filesystem::remove(file);
        secrets = std::make_shared<InMemorySecretStore>();
        keychain = std::make_shared<AIProviderKeychain>("svc", secrets);
        defaults = UserDefaults::persistent(file);
        const auto store = open();
        // This save still has room. It binds the token, if the case has one, to the first address.
        const auto profile =
            store->upsert(remote("P"), c.saved ? AIProviderTokenUpdate::replace(*c.saved) : AIProviderTokenUpdate::keep(), true);
        const auto keyringBefore = secrets->items();
        // Fills the file only after the profile is saved, leaving ten bytes, so that the next save
        // is the one refused.
        defaults->setString("filler", "x");
        defaults->setString("filler", std::string(1 + (UserDefaults::maxFileBytes - std::filesystem::file_size(file)) - 10, 'x'));

        // A copy with the same id, so the update aims at the very token that the first save
        // stored.
        auto moved = profile;
        moved.baseURL = "https://elsewhere.example.org/v1";
        EXPECT_THROW(store->upsert(moved, c.update, true), UserDefaultsError) << c.what;
        EXPECT_EQ(secrets->items(), keyringBefore) << c.what;
        EXPECT_EQ(store->selectedProfile(), profile) << c.what;
        EXPECT_EQ(store->token(profile), c.saved) << c.what << ": the token still belongs to the address it was saved for";
        // The same id asked with the refused address gets nothing: neither the new token nor the
        // old one became bound to it.
        EXPECT_EQ(store->token(moved), std::nullopt) << c.what;
    }
}

// The token a save replaces is read first, to be put back should the settings refuse the save; one
// the keyring cannot hand out as text must not stop its own replacement.
TEST_F(ProviderStoreTest, ATokenTheKeyringCannotHandOutIsStillReplaced) {
    const auto store = open();
    const auto profile = remote("P");
    // Written past the store, because the two bytes are not valid UTF-8 and the keychain would not
    // accept them as a token. The assertion after it makes sure that reading them really fails.
    secrets->store("svc", profile.id.lowercaseString(), "\xff\xfe");
    ASSERT_THROW(store->token(profile), AIProviderCredentialError);
    EXPECT_NO_THROW(store->upsert(profile, AIProviderTokenUpdate::replace("sk-fixed"), true));
    EXPECT_EQ(store->token(profile), "sk-fixed");
}

// Two instances on one settings file: each save is made on the profiles as stored, so neither
// writes back the list it loaded over the other's.
TEST_F(ProviderStoreTest, TwoInstancesOnOneSettingsFileKeepEachOthersProfilesAndBindings) {
    testing::TempDir folder;
    const auto file = folder.path() / "UserDefaults.json";
    const auto first = AIProviderStore::create(UserDefaults::persistent(file), keychain, key);
    // Opened after the first has written its seed, so it loads that seed instead of making one
    // with another id.
    const auto second = AIProviderStore::create(UserDefaults::persistent(file), keychain, key);
    const auto seeded = first->profiles();
    ASSERT_EQ(second->profiles(), seeded);

    const auto fromFirst = first->upsert(remote("From the first"), AIProviderTokenUpdate::replace("sk-first"), true);
    auto other = remote("From the second");
    other.baseURL = "https://second.example.org/v1";
    // The second store loaded its list before the first one saved, yet its result below has the
    // first one's new profile and selection, since the save reads the file again.
    const auto fromSecond = second->upsert(other, AIProviderTokenUpdate::replace("sk-second"), false);
    EXPECT_EQ(second->profiles(), (std::vector{seeded.front(), fromFirst, fromSecond}));
    EXPECT_EQ(second->selectedProfile(), fromFirst) << "the first one's selection stays";

    // The first edits its own profile again, on a list it never read.
    auto renamed = fromFirst;
    renamed.name = "Renamed";
    first->upsert(renamed, AIProviderTokenUpdate::keep(), true);

    const auto reopened = AIProviderStore::create(UserDefaults::persistent(file), keychain, key);
    // The renamed entry keeps its place in the middle, and the second store's profile comes after
    // it although the first store had not loaded it.
    EXPECT_EQ(reopened->profiles(), (std::vector{seeded.front(), renamed, fromSecond}));
    EXPECT_EQ(reopened->token(renamed), "sk-first");
    EXPECT_EQ(reopened->token(fromSecond), "sk-second");
}

TEST_F(ProviderStoreTest, AProfileThatSendsNoCredentialNeverAsksTheTokenStoreForATokenItHasNoUseFor) {
    const auto store = open();
    auto profile = remote("Local");
    profile.authentication = AIProviderAuthentication::none();
    // A desktop without a keyring: every call would fail.
    secrets->setFailure(SecretStoreError(SecretStoreError::Kind::unavailable, 0, ""));
    // The counter is the real check here: a call whose failure was swallowed would not throw, but
    // it would still be counted.
    const auto before = secrets->calls();
    // The typed token is dropped without an error, as the profile has no use for it; the selection
    // below carries no token.
    for (const auto& update : {AIProviderTokenUpdate::keep(), AIProviderTokenUpdate::replace("sk-typed")}) {
        EXPECT_NO_THROW(store->upsert(profile, update, true));
        const auto selection = store->selectedRuntimeSelection();
        ASSERT_TRUE(selection);
        EXPECT_EQ(selection->profile.id, profile.id);
        EXPECT_EQ(selection->token, std::nullopt);
    }
    EXPECT_EQ(secrets->calls(), before);
    EXPECT_EQ(store->revision(), 2u);

    // The same profile with a bearer token needs the store again.
    profile.authentication = AIProviderAuthentication::bearer();
    EXPECT_THROW(store->upsert(profile, AIProviderTokenUpdate::replace("sk"), true), AIProviderCredentialError);
}

// A token left in the keyring by a profile that stopped sending one would go wherever the profile
// points once it sends one again: a removal is never skipped.
TEST_F(ProviderStoreTest, ARemovalIsAppliedWhateverTheProfileSends) {
    const AIProviderAuthentication authentications[] = {AIProviderAuthentication::none(), AIProviderAuthentication::bearer(),
                                                        AIProviderAuthentication::apiKey("X-Key")};
    for (const auto& authentication : authentications) {
        for (const auto& removal : {AIProviderTokenUpdate::remove(), AIProviderTokenUpdate::replace("  ")}) {
            const auto store = open();
            auto profile = store->upsert(remote("P"), AIProviderTokenUpdate::replace("sk-saved"), true);
            // Each round saves a profile with a new id on the same secrets, so a count of one also
            // shows that the round before left nothing behind.
            ASSERT_EQ(secrets->items().size(), 1u);
            profile.authentication = authentication;
            // Moves the profile as well, so the token no longer belongs to its address; the
            // removal has to delete it even so.
            profile.baseURL = "https://other.example.net/v1";
            store->upsert(profile, removal, true);
            EXPECT_TRUE(secrets->items().empty()) << static_cast<int>(authentication.kind);
        }
    }
}

TEST_F(ProviderStoreTest, ATokenIsHandedOutOnlyForTheOriginItWasSavedFor) {
    const auto store = open();
    auto profile = store->upsert(remote("P"), AIProviderTokenUpdate::replace("sk-a"), true);
    struct Case {
        const char* what;
        std::string baseURL;
        std::optional<std::string> token;
    };
    // Scheme, host and port decide, and the path does not. Host names compare without regard to
    // case, and port 443 is the same as none for https, so the second row still gets "sk-a". The
    // last row shows that the three refusals before it left the token in place.
    const Case cases[] = {
        {"another path", "https://example.com/v2", "sk-a"},
        {"the default port written out", "https://EXAMPLE.com:443/v1/", "sk-a"},
        {"another host", "https://other.example.net/v1", std::nullopt},
        {"another port", "https://example.com:8443/v1", std::nullopt},
        {"a loopback host", "http://127.0.0.1:1234/v1", std::nullopt},
        {"back where it was saved", "https://example.com/v1", "sk-a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        profile.baseURL = c.baseURL;
        // Saved without a token update, as a save that leaves the token alone.
        profile = store->upsert(profile, AIProviderTokenUpdate::keep(), true);
        EXPECT_EQ(store->token(profile), c.token);
        EXPECT_EQ(store->selectedRuntimeSelection()->token, c.token);
        // The binding outlives the process.
        EXPECT_EQ(open()->selectedRuntimeSelection()->token, c.token);
    }
    EXPECT_EQ(secrets->items().size(), 1u) << "kept, for the origin it belongs to";
    // A new token binds to the origin it is saved with.
    profile.baseURL = "https://other.example.net/v1";
    profile = store->upsert(profile, AIProviderTokenUpdate::replace("sk-other"), true);
    EXPECT_EQ(store->token(profile), "sk-other");
    // This change is not saved: token() goes by the base URL of the profile it is given, so the
    // old address gets nothing once the token is bound to the new one.
    profile.baseURL = "https://example.com/v1";
    EXPECT_EQ(store->token(profile), std::nullopt);
}

// Profiles kept by a version that bound no origin: each token belongs to its profile's base URL
// as it is first read, and stays there when the profile moves.
TEST_F(ProviderStoreTest, ATokenSavedWithoutAnOriginBelongsToTheProfileAsRead) {
    auto profile = remote("Old");
    store(R"({"schemaVersion":1,"selectedProfileID":")" + profile.id.uppercaseString() + R"(","profiles":[)" +
          profile.toJSON().dump() + "]}");
    // Goes straight into the secret store, so the token has no origin recorded with it, just as
    // the planted JSON names none.
    secrets->store("svc", profile.id.lowercaseString(), "sk-old");
    const auto first = open();
    EXPECT_EQ(first->selectedRuntimeSelection()->token, "sk-old");
    profile.baseURL = "https://other.example.net/v1";
    first->upsert(profile, AIProviderTokenUpdate::keep(), true);
    EXPECT_EQ(first->selectedRuntimeSelection()->token, std::nullopt);
    // A new instance must not bind the token afresh to the address it now reads, or the move would
    // hand it to the other host.
    EXPECT_EQ(open()->selectedRuntimeSelection()->token, std::nullopt);
}

TEST_F(ProviderStoreTest, CredentialErrorMessages) {
    // Without a message the status number is all there is to show.
    EXPECT_EQ(AIProviderCredentialError::keychain(7, "").description(), "Secret store error: status 7");
    using StoreKind = SecretStoreError::Kind;
    // The first three kinds have a fixed text and their own message is left out; only a general
    // failure passes its message through.
    const std::pair<SecretStoreError, const char*> failures[] = {
        {SecretStoreError(StoreKind::locked, 2, "Cannot create an item in a locked collection"),
         "The keyring is locked. Unlock it and try again."},
        {SecretStoreError(StoreKind::unavailable, 2, "The name org.freedesktop.secrets was not provided"),
         "No keyring service is running. Start your desktop's keyring and try again."},
        {SecretStoreError(StoreKind::timedOut, 19, "Operation was cancelled"), "The keyring did not answer in time. Try again."},
        {SecretStoreError(StoreKind::failed, 3, "No such object"), "Secret store error: No such object"},
    };
    for (const auto& [failure, text] : failures) {
        secrets->setFailure(failure);
        try {
            // Any id will do, because the injected failure comes before it matters whether a token
            // exists.
            keychain->token(UUID::random());
            ADD_FAILURE() << "the read did not fail";
        } catch (const AIProviderCredentialError& error) {
            EXPECT_EQ(error.description(), text);
        }
    }
    secrets->setFailure(std::nullopt);
    EXPECT_EQ(AIProviderCredentialError::invalidTokenEncoding().description(), "The API token could not be encoded.");
    EXPECT_EQ(AIProviderCredentialError::unexpectedData().description(), "The secret store returned an invalid API token.");
    const auto store = open();
    const auto id = store->selectedProfile()->id;
    // Invalid UTF-8 is refused both ways: on reading what the secret store holds, and on writing a
    // token.
    secrets->store("svc", id.lowercaseString(), "\xFF\xFE");
    EXPECT_THROW(store->selectedRuntimeSelection(), AIProviderCredentialError);
    EXPECT_THROW(keychain->setToken("\xFF", id), AIProviderCredentialError);
}

TEST_F(ProviderStoreTest, AnEncodingFailureIsReportedAndLeavesTheStoredValue) {
    const auto store = open();
    const auto bytes = stored();
    ::testing::internal::CaptureStderr();
    // The JSON library refuses to write text that is not valid UTF-8. The save does not throw for
    // it: the failure goes to stderr, the bytes stay as they were, and the revision still moves
    // on.
    store->upsert(remote("bad \xFF name"), AIProviderTokenUpdate::keep(), true);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.rfind("AIProviderStore: provider profiles not saved: ", 0), 0u) << errors;
    EXPECT_EQ(stored(), bytes);
    EXPECT_EQ(store->revision(), 1u);
}

// Credentials whose next call can be held at a gate, to see what waits for a slow keyring.
class GatedCredentials final : public AIProviderCredentialStoring {
public:
    std::optional<std::string> token(const UUID& profileID) override {
        // Goes through the gate before taking the lock. pass() locks the same mutex, which is not
        // recursive, so the other order would deadlock.
        pass();
        std::lock_guard lock(mutex_);
        const auto found = tokens_.find(profileID.lowercaseString());
        return found == tokens_.end() ? std::nullopt : std::optional(found->second);
    }
    void setToken(const std::string& token, const UUID& profileID) override {
        pass();
        std::lock_guard lock(mutex_);
        tokens_[profileID.lowercaseString()] = token;
    }
    void removeToken(const UUID& profileID) override {
        pass();
        std::lock_guard lock(mutex_);
        tokens_.erase(profileID.lowercaseString());
    }

    // The next call waits inside the credential store until release().
    void holdNext() {
        std::lock_guard lock(mutex_);
        holdNext_ = true;
    }
    // Gives up after five seconds and returns false, so a call that never comes fails the test
    // instead of hanging it.
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return held_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            // Stays set, as does held_, so a gate works once per object: a hold asked for after
            // this would not stop anything.
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    void pass() {
        std::unique_lock lock(mutex_);
        // Clears the request as it reads it, so one call is held and later ones go straight
        // through. Waiting gives up the mutex, which lets those other calls in while the first is
        // still stopped.
        if (!std::exchange(holdNext_, false)) return;
        held_ = true;
        // The one condition variable serves both directions, the test waiting for a held call and
        // the call waiting for its release, so all waiters are woken and each checks its own flag.
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::string> tokens_;
    bool holdNext_ = false, held_ = false, released_ = false;
};

class ProviderStoreKeyringTest : public ProviderStoreTest {
protected:
    // Saves once, so the tests start at revision 1 with "sk-old" bound to the profile; the
    // revision 2 they expect is their own save.
    void SetUp() override {
        store = AIProviderStore::create(defaults, gated, key);
        profile = store->upsert(remote("Before"), AIProviderTokenUpdate::replace("sk-old"), true);
    }
    void TearDown() override { gated->release(); }

    std::shared_ptr<GatedCredentials> gated = std::make_shared<GatedCredentials>();
    std::shared_ptr<AIProviderStore> store;
    AIProviderProfile profile;
};

TEST_F(ProviderStoreKeyringTest, ASaveDoesNotWaitForATokenReadAndTheReadSeesTheSave) {
    gated->holdNext();
    auto reading = std::async(std::launch::async, [&] { return store->selectedRuntimeSelection(); });
    // Makes sure that the read is already inside the credential store before the save starts, or
    // the two might not overlap.
    ASSERT_TRUE(gated->waitUntilHeld());
    auto renamed = profile;
    renamed.name = "After";
    auto saving = std::async(std::launch::async, [&] { store->upsert(renamed, AIProviderTokenUpdate::keep(), true); });
    EXPECT_EQ(saving.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the save waited for the keyring call of a read";
    EXPECT_EQ(store->selectedProfile()->name, "After") << "nor does anything else";
    gated->release();
    // The held read began at revision 1. On release it finds that a save has come between and
    // starts over, and the gate does not stop its second token read.
    const auto selection = reading.get();
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->profile.name, "After") << "a read overtaken by a save reads again";
    EXPECT_EQ(selection->token, "sk-old");
    EXPECT_EQ(selection->revision, 2u);
}

TEST_F(ProviderStoreKeyringTest, AReadDuringASaveGetsTheNewProfileWithItsNewToken) {
    auto renamed = profile;
    renamed.name = "After";
    // Asked for before the save starts, so the save is stopped at its first credential call, with
    // the new profile not yet complete.
    gated->holdNext();
    auto saving = std::async(std::launch::async,
                             [&] { store->upsert(renamed, AIProviderTokenUpdate::replace("sk-new"), true); });
    ASSERT_TRUE(gated->waitUntilHeld());
    auto reading = std::async(std::launch::async, [&] { return store->selectedRuntimeSelection(); });
    // Answering now could only pair one profile with the other's token.
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    gated->release();
    // Collects the save first, so that an exception from it fails the test here and not as a wrong
    // selection below.
    saving.get();
    const auto selection = reading.get();
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->profile.name, "After");
    EXPECT_EQ(selection->token, "sk-new");
    EXPECT_EQ(selection->revision, 2u);
}

TEST_F(ProviderStoreTest, ASaveOnAnotherThreadNotifiesOnTheMainThread) {
    const auto store = open();
    std::mutex mutex;
    std::condition_variable arrived;
    // Empty means no notification yet, which differs from one that came on the wrong thread.
    std::optional<bool> onMain;
    store->addObserver([&](const AIProviderStore& changed) {
        EXPECT_EQ(&changed, store.get());
        std::lock_guard lock(mutex);
        onMain = MainExecutor::get().isCurrent();
        arrived.notify_all();
    });
    std::thread background([&] { store->upsert(remote("Bg"), AIProviderTokenUpdate::keep(), true); });
    // The save is finished here, but its notification may still be on the way to the main
    // executor, so the test waits for it separately.
    background.join();
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting, so a notification that came before this point is
    // not missed.
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return onMain.has_value(); }));
    EXPECT_TRUE(*onMain);
}

}  // namespace
}  // namespace tessaray
