// The editor's rules without its widgets: which token a test sends and a save keeps, when a save
// asks for consent, and what a preset change resets.
#include "ProviderStoreFixture.h"
#include "Support/Executor.h"
#include "TessarayApp/Providers/AIProviderConnectionTester.h"
#include "TessarayApp/Providers/AIProviderRuntimeService.h"
#include "TessarayApp/ProvidersUI/AIProviderSettingsPresenter.h"
#include "TestSupport/FakeChatEndpoint.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessaray::testing {
namespace {

using Kind = AIProviderTokenUpdate::Kind;
using Tone = AIProviderStatus::Tone;

constexpr const char* savedPlaceholder = "Saved in the desktop keyring — type to replace";
constexpr const char* blockedPlaceholder = "Saved token blocked for new host — enter its token";
constexpr const char* plainPlaceholder = "Optional API token";

TEST(AIProviderSettingsPresenterTest, OriginsTellSchemeHostAndPortWithTheSchemesDefaultPort) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"http://127.0.0.1/v1", "http://127.0.0.1:80"},
        {"http://127.0.0.1:80/v1", "http://127.0.0.1:80"},
        {"HTTPS://API.Example.com/v1/", "https://api.example.com:443"},
        {"https://api.example.com:443", "https://api.example.com:443"},
        {"https://user:secret@api.example.com:8443/v1?x#y", "https://api.example.com:8443"},
        {"http://[::1]:1234/v1", "http://[::1]:1234"},
        {"ftp://files.example.com/", "ftp://files.example.com:-1"},
        {"api.example.com/v1", std::nullopt},
        {"https:///v1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, origin] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(AIProviderSettingsPresenter::origin(url), origin);
    }
    // The same host under http and under https are two origins.
    EXPECT_NE(AIProviderSettingsPresenter::origin("http://localhost:1234"),
              AIProviderSettingsPresenter::origin("https://localhost:1234"));
}

// A saved token is used and kept only for the origin it was saved with; a typed token is the only
// one that goes anywhere else.
TEST(AIProviderSettingsPresenterTest, TheSavedTokenStaysWithItsOrigin) {
    struct Case {
        const char* what;
        std::function<void(AIProviderSettingsPresenter&, AIProviderForm&)> edit;
        std::optional<std::string> testToken;
        Kind update;
        std::string placeholder;
        // The token kept after the save.
        std::optional<std::string> kept;
    };
    const std::vector<Case> cases{
        {"unchanged", [](auto&, auto&) {}, "sk-saved", Kind::keep, savedPlaceholder, "sk-saved"},
        {"a path change",
         [](auto&, AIProviderForm& form) { form.baseURL = "https://api.example.com/v2/"; }, "sk-saved", Kind::keep,
         savedPlaceholder, "sk-saved"},
        {"the default port written out",
         [](auto&, AIProviderForm& form) { form.baseURL = "https://api.example.com:443/v1"; }, "sk-saved", Kind::keep,
         savedPlaceholder, "sk-saved"},
        {"another port", [](auto&, AIProviderForm& form) { form.baseURL = "https://api.example.com:8443/v1"; }, std::nullopt,
         Kind::remove, blockedPlaceholder, std::nullopt},
        {"a new host", [](auto&, AIProviderForm& form) { form.baseURL = "https://other.example.net/v1"; }, std::nullopt,
         Kind::remove, blockedPlaceholder, std::nullopt},
        {"a token typed for a new host",
         [](AIProviderSettingsPresenter& presenter, AIProviderForm& form) {
             form.baseURL = "https://other.example.net/v1";
             form.token = "  sk-new\n";
             presenter.tokenEdited();
         },
         "sk-new", Kind::replace, plainPlaceholder, "sk-new"},
        {"a token typed and erased",
         [](AIProviderSettingsPresenter& presenter, AIProviderForm& form) {
             form.token = "";
             presenter.tokenEdited();
         },
         std::nullopt, Kind::remove, plainPlaceholder, std::nullopt},
        {"Remove",
         [](AIProviderSettingsPresenter& presenter, AIProviderForm&) {
             EXPECT_EQ(presenter.removeToken(), (AIProviderStatus{"The saved token will be removed when you save."}));
         },
         std::nullopt, Kind::remove, plainPlaceholder, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProviderStoreFixture fixture;
        const AIProviderProfile saved = fixture.saveRemote();
        AIProviderSettingsPresenter presenter(fixture.store, std::nullopt);
        ASSERT_EQ(presenter.loadCredentialState(), std::nullopt);
        ASSERT_TRUE(presenter.hasStoredToken());
        AIProviderForm form = presenter.initialForm();
        c.edit(presenter, form);
        const AIProviderProfile draft = presenter.draftProfile(form);
        EXPECT_EQ(presenter.tokenForConnectionTest(draft, form), c.testToken);
        EXPECT_EQ(presenter.tokenUpdate(draft, form).kind, c.update);
        EXPECT_EQ(presenter.tokenPlaceholder(form), c.placeholder);

        const auto outcome = presenter.save(form, nullptr);
        EXPECT_EQ(outcome.status, (AIProviderStatus{"Provider saved.", Tone::success}));
        ASSERT_TRUE(outcome.saved);
        EXPECT_EQ(outcome.saved->id, saved.id);
        EXPECT_EQ(fixture.savedToken(saved), c.kept);
        EXPECT_EQ(presenter.hasStoredToken(), c.kept.has_value());
        EXPECT_FALSE(presenter.tokenWasEdited());
    }
}

// A profile saved with a token for host A, then moved to host B while it sends no credential (the
// editor has no control for that; the settings file can say so), then sending one again: neither
// a connection test nor an agent's request carries A's token to B, and while A's token is kept the
// agent does not call B at all.
TEST(AIProviderSettingsPresenterTest, ATokenSavedForOneHostNeverReachesAnother) {
    struct Case {
        const char* what;
        bool pressRemove;  // at the move to B
    };
    for (const Case c : {Case{"Remove pressed", true}, Case{"the token field untouched", false}}) {
        SCOPED_TRACE(c.what);
        FakeChatEndpoint hostA, hostB;
        ProviderStoreFixture fixture;
        AIProviderSettingsPresenter first(fixture.store, AIProviderProfile::makeDefault());
        AIProviderForm form = first.initialForm();
        form.baseURL = hostA.baseURL();
        form.model = "fake-model";
        form.token = "sk-for-a";
        first.tokenEdited();
        ASSERT_TRUE(first.save(form, nullptr).saved);
        AIProviderProfile saved = *fixture.store->selectedProfile();
        ASSERT_EQ(fixture.savedToken(saved), "sk-for-a");

        saved.authentication = AIProviderAuthentication::none();
        fixture.store->upsert(saved, AIProviderTokenUpdate::keep(), true);
        AIProviderSettingsPresenter moving(fixture.store, std::nullopt);
        EXPECT_EQ(moving.loadCredentialState(), std::nullopt);
        form = moving.initialForm();
        form.baseURL = hostB.baseURL();
        if (c.pressRemove) moving.removeToken();
        ASSERT_TRUE(moving.save(form, nullptr).saved);
        EXPECT_EQ(fixture.savedToken(saved).has_value(), !c.pressRemove);

        saved = *fixture.store->selectedProfile();
        saved.authentication = AIProviderAuthentication::bearer();
        fixture.store->upsert(saved, AIProviderTokenUpdate::keep(), true);
        AIProviderSettingsPresenter back(fixture.store, std::nullopt);
        EXPECT_EQ(back.loadCredentialState(), std::nullopt);
        EXPECT_FALSE(back.hasStoredToken());
        form = back.initialForm();
        EXPECT_EQ(back.tokenPlaceholder(form), plainPlaceholder);
        const AIProviderProfile draft = back.draftProfile(form);
        const auto testToken = back.tokenForConnectionTest(draft, form);
        EXPECT_EQ(testToken, std::nullopt);
        ASSERT_TRUE(back.save(form, nullptr).saved);

        SerialQueue queue("test.presenter.hosts");
        EXPECT_TRUE(spawn(queue, AIProviderConnectionTester::test(draft, testToken)).get().succeeded);
        AIProviderRuntimeService runtime(fixture.store);
        if (c.pressRemove) {
            const auto resolved = spawn(queue, runtime.resolveSelected(false)).get();
            AgentChatRequest request;
            request.messages = {{AgentChatRole::user, "hi", {}}};
            spawn(queue, resolved.provider->complete(request)).get();
        } else {
            // A's token is still saved: the agent is told that B has none, rather than calling B
            // without a credential.
            try {
                spawn(queue, runtime.resolveSelected(false)).get();
                ADD_FAILURE() << "resolved without B's token";
            } catch (const AIProviderRuntimeError& error) {
                EXPECT_EQ(error.kind(), AIProviderRuntimeError::Kind::noTokenForAddress);
            }
        }

        const auto requests = hostB.requests();
        ASSERT_EQ(requests.size(), c.pressRemove ? 2u : 1u);
        for (const auto& seen : requests) {
            SCOPED_TRACE(seen.target);
            EXPECT_EQ(seen.header("authorization"), std::nullopt);
            for (const auto& [name, value] : seen.headers) EXPECT_EQ(value.find("sk-for-a"), std::string::npos) << name;
        }
    }
}

TEST(AIProviderSettingsPresenterTest, ANewHostIsNamedInTheStatusUntilATokenIsTyped) {
    ProviderStoreFixture fixture;
    fixture.saveRemote();
    AIProviderSettingsPresenter presenter(fixture.store, std::nullopt);
    presenter.loadCredentialState();
    AIProviderForm form = presenter.initialForm();
    form.baseURL = "https://other.example.net/v1";
    EXPECT_EQ(presenter.baseURLEdited(form),
              (AIProviderStatus{"The saved token will not be sent to this new host. Enter its token if required."}));
    form.baseURL = "https://api.example.com/v1";
    EXPECT_EQ(presenter.baseURLEdited(form), std::nullopt);
    presenter.tokenEdited();
    form.baseURL = "https://other.example.net/v1";
    EXPECT_EQ(presenter.baseURLEdited(form), std::nullopt);
}

TEST(AIProviderSettingsPresenterTest, ScreenshotsToAHostThatIsNotPlainlyLoopbackAskOnceForThatURL) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"http://localhost:1234/v1", false},
        {"http://127.0.0.1:1234/v1", false},
        {"http://[::1]:1234/v1", false},
        {"http://127.0.0.2:1234/v1", true},
        {"http://localhost.:1234/v1", true},
        {"https://api.example.com/v1", true},
    };
    for (const auto& [url, asks] : cases) {
        SCOPED_TRACE(url);
        ProviderStoreFixture fixture;
        AIProviderSettingsPresenter presenter(fixture.store, AIProviderProfile::makeDefault());
        AIProviderForm form = presenter.initialForm();
        form.baseURL = url;
        form.model = "local-model";
        form.name = "Trusted";
        form.allowsScreenshots = true;
        std::vector<Alert> asked;
        const auto refuse = [&](const Alert& alert) {
            asked.push_back(alert);
            return false;
        };
        const std::uint64_t revision = fixture.store->revision();
        const auto refused = presenter.save(form, refuse);
        if (!asks) {
            EXPECT_TRUE(asked.empty());
            EXPECT_TRUE(refused.saved);
            continue;
        }
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].title, "Send iPhone screenshots to a remote provider?");
        EXPECT_EQ(asked[0].text,
                  "Screen contents may include private notifications, messages, or account information. Every step also "
                  "sends up to 48 rows of text recognised on the screen, which can hold messages and one-time codes. "
                  "Only continue if you trust Trusted.");
        EXPECT_EQ(asked[0].buttons, (std::vector<std::string>{"Allow & Save", "Cancel"}));
        // Refused: nothing is stored and the status stays.
        EXPECT_EQ(refused.status, std::nullopt);
        EXPECT_FALSE(refused.stored);
        EXPECT_EQ(fixture.store->revision(), revision);

        const auto allowed = presenter.save(form, [](const Alert&) { return true; });
        ASSERT_TRUE(allowed.saved);
        EXPECT_TRUE(fixture.store->selectedProfile()->allowsScreenshots);
        // The same URL again does not ask; another one does.
        asked.clear();
        EXPECT_TRUE(presenter.save(form, refuse).saved);
        EXPECT_TRUE(asked.empty());
        form.baseURL = "https://elsewhere.example.org/v1";
        EXPECT_FALSE(presenter.save(form, refuse).saved);
        EXPECT_EQ(asked.size(), 1u);
    }
}

TEST(AIProviderSettingsPresenterTest, APresetChangeResetsOnlyWhatStillHoldsTheOldPresetsDefaults) {
    struct Case {
        const char* what;
        std::function<void(AIProviderForm&)> edit;
        std::string name;
        std::string baseURL;
        std::string effort;
    };
    const std::vector<Case> cases{
        {"untouched fields", [](AIProviderForm&) {}, "OpenAI-compatible", "", "provider-default"},
        {"custom fields",
         [](AIProviderForm& form) {
             form.name = "Mine";
             form.baseURL = "http://127.0.0.1:9999/v1";
             form.reasoningEffort = "high";
         },
         "Mine", "http://127.0.0.1:9999/v1", "high"},
        {"blank fields", [](AIProviderForm& form) {
             form.name = "  ";
             form.baseURL = " ";
         },
         "OpenAI-compatible", "", "provider-default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProviderStoreFixture fixture;
        AIProviderSettingsPresenter presenter(fixture.store, AIProviderProfile::makeDefault());
        AIProviderForm form = presenter.initialForm();
        form.model = "qwen";
        form.allowsScreenshots = true;
        c.edit(form);
        form.preset = "openai-compatible";
        EXPECT_EQ(presenter.presetChanged(form), AIProviderStatus{});
        EXPECT_EQ(form.name, c.name);
        EXPECT_EQ(form.baseURL, c.baseURL);
        EXPECT_EQ(form.reasoningEffort, c.effort);
        EXPECT_EQ(form.model, "");
        EXPECT_FALSE(form.allowsScreenshots);
        EXPECT_EQ(presenter.lastPreset(), AIProviderPreset::openAICompatible);
        // The same preset again changes nothing.
        form.model = "kept";
        EXPECT_EQ(presenter.presetChanged(form), std::nullopt);
        EXPECT_EQ(form.model, "kept");
    }
}

TEST(AIProviderSettingsPresenterTest, APresetChangeAwayFromTheSavedOriginSaysTheTokenIsBlocked) {
    ProviderStoreFixture fixture;
    AIProviderProfile local = AIProviderProfile::makeDefault();
    local.model = "qwen";
    local = fixture.store->upsert(local, AIProviderTokenUpdate::replace("sk-local"), true);
    AIProviderSettingsPresenter presenter(fixture.store, std::nullopt);
    presenter.loadCredentialState();
    AIProviderForm form = presenter.initialForm();
    form.preset = "openai-compatible";
    EXPECT_EQ(presenter.presetChanged(form),
              (AIProviderStatus{"The saved token is blocked for this new host. Enter its token if required."}));
    EXPECT_EQ(presenter.tokenPlaceholder(form), blockedPlaceholder);
}

TEST(AIProviderSettingsPresenterTest, SaveRefusesAnEmptyModelAndShowsTheStoresErrors) {
    ProviderStoreFixture fixture;
    AIProviderSettingsPresenter presenter(fixture.store, AIProviderProfile::makeDefault());
    const std::uint64_t revision = fixture.store->revision();
    struct Case {
        const char* what;
        std::function<void(AIProviderForm&)> edit;
        std::string failure;
    };
    const std::vector<Case> cases{
        {"no model", [](AIProviderForm& form) { form.model = "  "; }, "Choose a chat/tool-capable model before saving."},
        {"no preset", [](AIProviderForm& form) { form.preset.reset(); }, "This provider does not have an API adapter."},
        {"plain HTTP to a remote host", [](AIProviderForm& form) { form.baseURL = "http://api.example.com/v1"; },
         "Remote AI providers must use HTTPS. Plain HTTP is allowed only on loopback."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AIProviderForm form = presenter.initialForm();
        form.model = "qwen";
        c.edit(form);
        const auto outcome = presenter.save(form, nullptr);
        EXPECT_EQ(outcome.status, (AIProviderStatus{c.failure, Tone::failure}));
        EXPECT_FALSE(outcome.stored);
        EXPECT_EQ(fixture.store->revision(), revision);
    }
    // A keyring that fails: the store changes nothing.
    fixture.secrets->setFailure(SecretStoreError(SecretStoreError::Kind::locked, 0, "locked"));
    AIProviderForm form = presenter.initialForm();
    form.model = "qwen";
    form.token = "sk-new";
    presenter.tokenEdited();
    const auto outcome = presenter.save(form, nullptr);
    ASSERT_TRUE(outcome.status);
    EXPECT_EQ(outcome.status->tone, Tone::failure);
    EXPECT_FALSE(outcome.saved);
    EXPECT_EQ(fixture.store->revision(), revision);
}

TEST(AIProviderSettingsPresenterTest, AnUnreadableKeyringAtOpeningAssumesNoSavedToken) {
    ProviderStoreFixture fixture;
    fixture.saveRemote();
    fixture.secrets->setFailure(SecretStoreError(SecretStoreError::Kind::locked, 0, "locked"));
    AIProviderSettingsPresenter presenter(fixture.store, std::nullopt);
    const auto status = presenter.loadCredentialState();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->text.starts_with("Could not read the saved token: ")) << status->text;
    EXPECT_EQ(status->tone, Tone::failure);
    EXPECT_FALSE(presenter.hasStoredToken());
}

TEST(AIProviderSettingsPresenterTest, AProfileThatSendsNoCredentialOpensTestsAndSavesWithoutAKeyring) {
    ProviderStoreFixture fixture;
    auto profile = AIProviderProfile::makeDefault();
    profile.authentication = AIProviderAuthentication::none();
    fixture.secrets->setFailure(SecretStoreError(SecretStoreError::Kind::unavailable, 0, ""));
    const auto calls = fixture.secrets->calls();
    AIProviderSettingsPresenter presenter(fixture.store, profile);
    EXPECT_EQ(presenter.loadCredentialState(), std::nullopt);

    AIProviderForm form = presenter.initialForm();
    form.model = "qwen";
    form.token = "typed";
    presenter.tokenEdited();
    const auto draft = presenter.draftProfile(form);
    EXPECT_EQ(presenter.tokenForConnectionTest(draft, form), std::nullopt) << "nothing would carry it";
    const auto outcome = presenter.save(form, nullptr);
    EXPECT_EQ(outcome.status, (AIProviderStatus{"Provider saved.", Tone::success}));
    EXPECT_TRUE(outcome.saved);
    EXPECT_EQ(fixture.store->selectedProfile()->model, "qwen");
    EXPECT_EQ(fixture.secrets->calls(), calls);
}

TEST(AIProviderSettingsPresenterTest, TheReasoningHelpNamesTheAgentsChoiceForLMStudio) {
    AIProviderForm form;
    form.preset = "openai-compatible";
    form.reasoningEffort = "low";
    EXPECT_EQ(AIProviderSettingsPresenter::reasoningHelp(form),
              "Use a small reasoning budget. Unsupported servers may reject explicit values.");
    form.preset = "lm-studio";
    form.reasoningEffort.reset();
    EXPECT_EQ(AIProviderSettingsPresenter::reasoningHelp(form),
              "Let the provider choose; Tessaray omits reasoning_effort. Phone Agent always uses None for reliable, "
              "low-latency tool calls.");
}

}  // namespace
}  // namespace tessaray::testing
