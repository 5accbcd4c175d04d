#include "TessarayApp/Providers/AIProviderStore.h"

#include "Platform/Secrets/InMemorySecretStore.h"
#include "Support/Executor.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace tessaray {
namespace {

using nlohmann::json;

constexpr const char* key = "Tessaray.AIProviderProfiles.v1";

class ProviderStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<AIProviderStore> open() { return AIProviderStore::create(defaults, keychain, key); }

    std::string stored(const std::string& name = key) const {
        const auto data = defaults->data(name);
        return data ? std::string(data->begin(), data->end()) : std::string("(none)");
    }
    void store(const std::string& text) { defaults->setData(key, DefaultsData(text.begin(), text.end())); }

    static AIProviderProfile remote(std::string name) {
        AIProviderProfile profile;
        profile.name = std::move(name);
        profile.baseURL = "https://example.com/v1";
        profile.model = "m";
        return profile;
    }

    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<AIProviderKeychain> keychain = std::make_shared<AIProviderKeychain>("svc", secrets);
};

TEST_F(ProviderStoreTest, AFirstStartSeedsTheDefaultProfileAndTheNextLaunchReadsItBack) {
    testing::TempDir folder;
    const auto file = folder.path() / "UserDefaults.json";
    std::string bytes;
    AIProviderProfile selected;
    {
        const auto first = AIProviderStore::create(UserDefaults::persistent(file), keychain, key);
        ASSERT_TRUE(first->selectedProfile());
        selected = *first->selectedProfile();
        auto expected = AIProviderProfile::makeDefault();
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
    EXPECT_EQ(second->revision(), 0u);
    const auto after = reopened->data(key);
    EXPECT_EQ(std::string(after->begin(), after->end()), bytes) << "a value that reads is not written again";
}

TEST_F(ProviderStoreTest, TheStoredFormIsSortedCompactWithEscapedSlashesAndUpperCaseIds) {
    const auto store = open();
    auto profile = remote("Remote");
    store->upsert(profile, AIProviderTokenUpdate::replace("  tok  "), true);
    const std::string bytes = stored();
    const std::string id = profile.id.uppercaseString();
    EXPECT_NE(bytes.find(R"("baseURL":"https:\/\/example.com\/v1","id":")" + id + R"(","model":"m","name":"Remote")"),
              std::string::npos)
        << bytes;
    EXPECT_TRUE(bytes.starts_with(R"({"profiles":[{"adapterIdentifier":"openai.chat-completions","allowsScreenshots":false,"authentication":{"bearer":{}},)"))
        << bytes;
    EXPECT_TRUE(bytes.ends_with(R"(],"schemaVersion":1,"selectedProfileID":")" + id + "\"}")) << bytes;
    EXPECT_EQ(bytes.find("\", \""), std::string::npos);
    EXPECT_EQ(bytes.find("\": "), std::string::npos);
    EXPECT_EQ(bytes.find("tok"), std::string::npos) << "tokens never enter the JSON";
    const auto items = secrets->items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.begin()->first, std::pair(std::string("svc"), profile.id.lowercaseString()));
    EXPECT_EQ(items.begin()->second, "tok");
}

TEST_F(ProviderStoreTest, UnusableStoredValuesAreReplacedByTheSeed) {
    const AIProviderProfile kept = remote("Kept");
    const std::string valid = R"({"schemaVersion":1,"profiles":[)" + kept.toJSON().dump() + "]}";
    struct Case {
        const char* name;
        std::string value;
        bool unreadable;  // kept under the side key
    };
    const Case cases[] = {
        {"empty list", R"({"schemaVersion":1,"profiles":[]})", false},
        {"unknown preset", R"({"schemaVersion":1,"profiles":[{"preset":"other"}]})", true},
        {"no schema version", R"({"profiles":[{}]})", true},
        {"not JSON", "{", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults->remove(std::string(key) + ".unreadable");
        store(c.value);
        ::testing::internal::CaptureStderr();
        const auto seeded = open();
        const std::string errors = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(seeded->selectedProfile());
        EXPECT_EQ(seeded->selectedProfile()->name, "LM Studio");
        EXPECT_EQ(json::parse(stored())["profiles"].size(), 1u);
        EXPECT_EQ(stored(std::string(key) + ".unreadable"), c.unreadable ? c.value : "(none)");
        EXPECT_EQ(errors.rfind("AIProviderStore: ", 0) == 0, c.unreadable) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), c.unreadable ? 1 : 0);
    }
    // A later good read leaves the side key alone.
    store(valid);
    const auto good = open();
    EXPECT_EQ(good->profiles().front().name, "Kept");
    EXPECT_EQ(stored(std::string(key) + ".unreadable"), "{");
    // Text under the key counts as nothing stored.
    defaults->setString(key, valid);
    EXPECT_EQ(open()->selectedProfile()->name, "LM Studio");
}

TEST_F(ProviderStoreTest, WithoutASelectionTheNextSaveSelects) {
    const AIProviderProfile first = remote("First");
    store(R"({"schemaVersion":7,"profiles":[)" + first.toJSON().dump() + "]}");
    const auto store = open();
    EXPECT_FALSE(store->selectedProfile());
    const auto second = remote("Second");
    store->upsert(second, AIProviderTokenUpdate::keep(), false);
    EXPECT_EQ(store->selectedProfile()->id, second.id);
    EXPECT_EQ(json::parse(stored())["schemaVersion"], 7) << "the version read is written back";
    store->upsert(first, AIProviderTokenUpdate::keep(), false);
    EXPECT_EQ(store->selectedProfile()->id, second.id) << "an existing selection stays";
}

TEST_F(ProviderStoreTest, SavingReplacesInPlaceOrAppendsAndTheFirstOfDuplicatesWins) {
    auto twin = remote("Twin A");
    auto other = remote("Other");
    auto twinB = twin;
    twinB.name = "Twin B";
    store(R"({"schemaVersion":1,"selectedProfileID":")" + twin.id.uppercaseString() + R"(","profiles":[)" +
          twin.toJSON().dump() + "," + other.toJSON().dump() + "," + twinB.toJSON().dump() + "]}");
    const auto store = open();
    EXPECT_EQ(store->selectedProfile()->name, "Twin A");
    twin.name = "  Twin renamed ";
    const auto saved = store->upsert(twin, AIProviderTokenUpdate::keep(), false);
    EXPECT_EQ(saved.name, "Twin renamed");
    std::vector<std::string> names;
    for (const auto& profile : store->profiles()) names.push_back(profile.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Twin renamed", "Other", "Twin B"}));
    EXPECT_EQ(store->selectedProfile()->name, "Twin renamed");

    const auto added = store->upsert(remote("New"), AIProviderTokenUpdate::keep(), true);
    EXPECT_EQ(store->profiles().back().id, added.id);
    EXPECT_EQ(store->selectedProfile()->id, added.id);
    EXPECT_EQ(store->revision(), 2u);
}

TEST_F(ProviderStoreTest, TokenUpdates) {
    const auto store = open();
    auto profile = remote("P");
    const auto item = std::pair(std::string("svc"), profile.id.lowercaseString());
    struct Case {
        AIProviderTokenUpdate update;
        std::optional<std::string> before;
        std::optional<std::string> after;
    };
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
    store->addObserver([&](const AIProviderStore&) { ++notifications; });

    secrets->setFailure(SecretStoreError(2, "The keyring is locked"));
    for (const auto& update : {AIProviderTokenUpdate::replace("sk"), AIProviderTokenUpdate::remove()}) {
        try {
            store->upsert(remote("New"), update, true);
            ADD_FAILURE() << "the save did not fail";
        } catch (const AIProviderCredentialError& error) {
            EXPECT_EQ(error.description(), "Keychain error: The keyring is locked");
        }
    }
    EXPECT_THROW(store->selectedRuntimeSelection(), AIProviderCredentialError);
    secrets->setFailure(SecretStoreError(5, ""));
    EXPECT_THROW(store->upsert(remote("New"), AIProviderTokenUpdate::remove(), true), AIProviderCredentialError);
    secrets->setFailure(std::nullopt);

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

TEST_F(ProviderStoreTest, CredentialErrorMessages) {
    EXPECT_EQ(AIProviderCredentialError::keychain(7, "").description(), "Keychain error: status 7");
    EXPECT_EQ(AIProviderCredentialError::invalidTokenEncoding().description(), "The API token could not be encoded.");
    EXPECT_EQ(AIProviderCredentialError::unexpectedData().description(), "Keychain returned an invalid API token.");
    const auto store = open();
    const auto id = store->selectedProfile()->id;
    secrets->store("svc", id.lowercaseString(), "\xFF\xFE");
    EXPECT_THROW(store->selectedRuntimeSelection(), AIProviderCredentialError);
    EXPECT_THROW(keychain->setToken("\xFF", id), AIProviderCredentialError);
}

TEST_F(ProviderStoreTest, AnEncodingFailureIsReportedAndLeavesTheStoredValue) {
    const auto store = open();
    const auto bytes = stored();
    ::testing::internal::CaptureStderr();
    store->upsert(remote("bad \xFF name"), AIProviderTokenUpdate::keep(), true);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.rfind("AIProviderStore: provider profiles not saved: ", 0), 0u) << errors;
    EXPECT_EQ(stored(), bytes);
    EXPECT_EQ(store->revision(), 1u);
}

TEST_F(ProviderStoreTest, ASaveOnAnotherThreadNotifiesOnTheMainThread) {
    const auto store = open();
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<bool> onMain;
    store->addObserver([&](const AIProviderStore& changed) {
        EXPECT_EQ(&changed, store.get());
        std::lock_guard lock(mutex);
        onMain = MainExecutor::get().isCurrent();
        arrived.notify_all();
    });
    std::thread background([&] { store->upsert(remote("Bg"), AIProviderTokenUpdate::keep(), true); });
    background.join();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return onMain.has_value(); }));
    EXPECT_TRUE(*onMain);
}

}  // namespace
}  // namespace tessaray
