/*
 * Checks how the runtime service turns a store's selected profile into a chat client: when a
 * client is reused, which failures come out, and which credentials reach its configuration. The
 * tests save a profile, then resolve it on a serial queue and block for the result. Service and
 * fixture share one store and one secret store, so a save or an injected secret failure shows in
 * the next resolve. The last test sends real requests to a fake endpoint.
 */
#include "TessarayApp/Providers/AIProviderRuntimeService.h"

#include "Platform/Secrets/InMemorySecretStore.h"
#include "TestSupport/FakeChatEndpoint.h"

#include <gtest/gtest.h>

namespace tessaray {
namespace {

using testing::FakeChatEndpoint;

class RuntimeTest : public ::testing::Test {
protected:
    // The member initializers have already run here, so secrets exists before the keychain takes
    // it. The fresh defaults make the store seed a selected profile, which local() needs.
    RuntimeTest() {
        auto defaults = UserDefaults::inMemory();
        store = AIProviderStore::create(defaults, std::make_shared<AIProviderKeychain>("svc", secrets));
        runtime = std::make_unique<AIProviderRuntimeService>(store);
    }

    // Starts from the selected profile and keeps its id, so saving the result replaces that
    // profile instead of adding one. Whatever an earlier save in the same test changed is carried
    // along too.
    AIProviderProfile local(std::string model = "qwen") {
        auto profile = store->selectedProfile().value();
        profile.baseURL = endpoint.baseURL();
        profile.model = std::move(model);
        return profile;
    }

    // Blocks the test thread until the queue has run the resolution; get() rethrows what it threw,
    // which resolveError() relies on.
    ResolvedAIProvider resolve(bool force = false) { return spawn(queue, runtime->resolveSelected(force)).get(); }

    std::string resolveError(bool force = false) {
        try {
            resolve(force);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(resolved)";
    }

    // Members are destroyed in reverse order, so the endpoint outlives the service that may still
    // hold a client for it.
    FakeChatEndpoint endpoint;
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<AIProviderStore> store;
    std::unique_ptr<AIProviderRuntimeService> runtime;
    SerialQueue queue{"test.runtime"};
};

TEST_F(RuntimeTest, TheCachedClientLastsUntilASaveAnInvalidationOrAForcedResolve) {
    store->upsert(local(), AIProviderTokenUpdate::keep(), true);
    const auto first = resolve();
    // Compares the clients themselves, not their settings, so equality means the cached one was
    // handed out again.
    EXPECT_EQ(resolve().provider, first.provider);
    EXPECT_EQ(first.model, "qwen");

    store->upsert(local(), AIProviderTokenUpdate::keep(), true);
    const auto afterSave = resolve();
    EXPECT_NE(afterSave.provider, first.provider) << "a save of the same profile still makes a new client";

    const auto forced = resolve(true);
    EXPECT_NE(forced.provider, afterSave.provider);
    EXPECT_EQ(resolve().provider, forced.provider) << "a forced resolution is cached too";

    // Waits for the invalidation to finish before resolving again, so the order on the queue is
    // certain.
    spawn(queue, runtime->invalidate()).get();
    EXPECT_NE(resolve().provider, forced.provider);
}

TEST_F(RuntimeTest, FailuresHaveTheirMessagesAndLeaveTheCache) {
    store->upsert(local(), AIProviderTokenUpdate::replace("sk-local"), true);
    const auto cached = resolve();

    auto noModel = local("  ");
    store->upsert(noModel, AIProviderTokenUpdate::keep(), true);
    EXPECT_EQ(resolveError(), "Select a chat/tool-capable model in AI Provider settings first.");
    // The model is still blank, yet the adapter message comes out: the adapter is checked before
    // the model.
    auto foreign = local("  ");
    foreign.adapterIdentifier = "anthropic.messages";
    store->upsert(foreign, AIProviderTokenUpdate::keep(), true);
    EXPECT_EQ(resolveError(), "No runtime adapter is installed for \u201Canthropic.messages\u201D.");

    // The selected profile still has the unknown adapter and no model, so this message shows that
    // the secret read fails ahead of both checks.
    secrets->setFailure(SecretStoreError(1, "locked"));
    EXPECT_EQ(resolveError(), "Secret store error: locked");
    EXPECT_EQ(spawn(queue, runtime->connectionStatus()).get(),
              AIProviderConnectionTestResult::failed("Secret store error: locked"));
    secrets->setFailure(std::nullopt);

    // Saves the profile from the first resolve, since local() would copy the foreign adapter. Its
    // content equals what the cached client was made from, and still a new client is due.
    store->upsert(cached.profile, AIProviderTokenUpdate::keep(), true);
    EXPECT_NE(resolve().provider, cached.provider) << "the revision moved on";
}

TEST_F(RuntimeTest, NoSelectedProfile) {
    auto defaults = UserDefaults::inMemory();
    // Leaves out selectedProfileID, which gives a store with a profile but no selection; the
    // fixture's own store has a seeded one.
    const std::string value = R"({"schemaVersion":1,"profiles":[)" + local().toJSON().dump() + "]}";
    defaults->setData(AIProviderStore::standardStorageKey, DefaultsData(value.begin(), value.end()));
    auto unselected = AIProviderStore::create(defaults, std::make_shared<AIProviderKeychain>("svc", secrets));
    AIProviderRuntimeService service(unselected);
    try {
        spawn(queue, service.resolveSelected(false)).get();
        ADD_FAILURE() << "resolved without a selection";
    } catch (const AIProviderRuntimeError& error) {
        EXPECT_EQ(error.description(), "Configure an AI provider first.");
    }
    EXPECT_EQ(spawn(queue, service.connectionStatus()).get(),
              AIProviderConnectionTestResult::failed("No AI provider is configured."));
}

TEST_F(RuntimeTest, TheConfigurationCarriesTheTokenAsTheProfileSays) {
    struct Case {
        AIProviderAuthentication authentication;
        std::optional<std::string> token;
        std::optional<std::string> apiKey;
        std::map<std::string, std::string> headers;
    };
    // A bearer token goes into apiKey, a named header into additionalHeaders, and with no
    // authentication a typed token reaches neither. The second row resolves without a key because
    // no token is saved at all.
    const Case cases[] = {
        {AIProviderAuthentication::bearer(), "sk-1", "sk-1", {}},
        {AIProviderAuthentication::bearer(), std::nullopt, std::nullopt, {}},
        {AIProviderAuthentication::apiKey("X-Key"), "sk-2", std::nullopt, {{"X-Key", "sk-2"}}},
        {AIProviderAuthentication::apiKey("X-Key"), std::nullopt, std::nullopt, {}},
        {AIProviderAuthentication::none(), "sk-3", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto profile = local();
        profile.authentication = c.authentication;
        // Asks for 900 seconds and gets 600 below, so the timeout is capped on its way to the
        // client.
        profile.requestTimeoutSeconds = 900;
        // The profile id is the same in each round, so rows without a token must remove the one
        // the row before left; keep() would leave "sk-1" in place for the second row.
        store->upsert(profile, c.token ? AIProviderTokenUpdate::replace(*c.token) : AIProviderTokenUpdate::remove(), true);
        const auto configuration = resolve().provider->configuration();
        EXPECT_EQ(configuration.apiKey, c.apiKey);
        EXPECT_EQ(configuration.additionalHeaders, c.headers);
        EXPECT_EQ(configuration.model, "qwen");
        EXPECT_EQ(configuration.baseURL, endpoint.baseURL());
        EXPECT_EQ(configuration.reasoningEffort, AIReasoningEffort::none);
        EXPECT_EQ(configuration.timeout, 600);
    }
}

// A bearer token kept for another address is not sent, and the model is not called without it.
TEST_F(RuntimeTest, ABearerProfileWhoseTokenBelongsToAnotherAddressIsRefused) {
    auto profile = local();
    profile.baseURL = "https://example.com/v1";
    profile = store->upsert(profile, AIProviderTokenUpdate::replace("sk-a"), true);
    EXPECT_EQ(resolve().provider->configuration().apiKey, "sk-a");
    profile.baseURL = "https://other.example.net/v1";
    profile = store->upsert(profile, AIProviderTokenUpdate::keep(), true);
    EXPECT_EQ(resolveError(), "No token is saved for this address. Enter its token in AI Provider settings.");
    // A named header is no bearer token; a profile that sends none needs none.
    for (const auto& authentication : {AIProviderAuthentication::apiKey("X-Key"), AIProviderAuthentication::none()}) {
        profile.authentication = authentication;
        profile = store->upsert(profile, AIProviderTokenUpdate::keep(), true);
        EXPECT_EQ(resolveError(), "(resolved)");
    }
    // Going back to the first address brings "sk-a" out again: the saves with keep() in between
    // withheld the token but did not delete it.
    profile.authentication = AIProviderAuthentication::bearer();
    profile.baseURL = "https://example.com/v1";
    profile = store->upsert(profile, AIProviderTokenUpdate::keep(), true);
    EXPECT_EQ(resolve().provider->configuration().apiKey, "sk-a");
}

TEST_F(RuntimeTest, TheResolvedClientTalksToTheEndpointAndTheStatusTestsIt) {
    store->upsert(local(), AIProviderTokenUpdate::replace("sk-9"), true);
    const auto resolved = resolve();
    AgentChatRequest request;
    request.messages = {{AgentChatRole::user, "hi", {}}};
    EXPECT_EQ(spawn(queue, resolved.provider->complete(request)).get().text, "ok");
    // Looks at the newest request, so it has to come before connectionStatus(), which sends one of
    // its own.
    EXPECT_EQ(endpoint.requests().back().header("authorization"), "Bearer sk-9");

    const auto status = spawn(queue, runtime->connectionStatus()).get();
    EXPECT_TRUE(status.succeeded) << status.message;
    EXPECT_EQ(status.models, std::vector<std::string>{"fake-model"});
    EXPECT_EQ(endpoint.requests().back().path, "/v1/models");
}

}  // namespace
}  // namespace tessaray
