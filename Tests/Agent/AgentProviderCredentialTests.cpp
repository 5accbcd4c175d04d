// The provider's token on the agent's road: a keyring that cannot give it stops a start before
// anything is sent, and a token that the endpoint echoes never reaches the run record.

#include "PhoneAgentFakes.h"

#include "Platform/Secrets/InMemorySecretStore.h"
#include "Platform/Secrets/SecretServiceStore.h"
#include "PlatformSecrets/SecretServiceSession.h"
#include "TessarayApp/Agent/AIPhoneAgentService.h"
#include "TessarayApp/Agent/AgentPhoneActionDecoder.h"
#include "TessarayApp/Providers/AIProviderRuntimeService.h"
#include "TestSupport/FakeChatEndpoint.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessaray {
namespace {

using nlohmann::json;
using testing::FakeChatEndpoint;
using testing::FakeExecutor;
using Reply = FakeChatEndpoint::Reply;
using Route = FakeChatEndpoint::Route;

// The last test searches for the piece "Secret", so a token that lost or changed its first letters
// is still found. The token has to begin with "s", because that test writes this letter as an
// escape and takes the rest from substr(1).
const std::string token = "sk-Secret/agent-42";

// The application's service on the real provider runtime and chat client, with a phone whose
// screen never changes.
class AgentOnEndpoint {
public:
    // Points the store's selected profile at the endpoint and saves it together with the token
    // update. A test that needs a saved token must therefore have its secret store open at this
    // moment, and the endpoint must already exist.
    AgentOnEndpoint(std::shared_ptr<SecretStore> secrets, const FakeChatEndpoint& endpoint,
                    AIProviderTokenUpdate tokenUpdate,
                    AIProviderAuthentication authentication = AIProviderAuthentication::bearer())
        : store(AIProviderStore::create(UserDefaults::inMemory(),
                                        std::make_shared<AIProviderKeychain>("app.tessaray.test-agent", std::move(secrets)))) {
        auto profile = store->selectedProfile().value();
        profile.baseURL = endpoint.baseURL();
        profile.model = "qwen";
        profile.authentication = std::move(authentication);
        store->upsert(profile, tokenUpdate, true);
    }

    // The error the start threw, or "(started)".
    std::string startError() {
        try {
            runID = spawn(caller, service.start("Open Settings", 4)).get();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(started)";
    }

    // Polls up to 2000 times with 5 ms between, so it waits at least ten seconds. An empty
    // snapshot counts as not ended yet. On the timeout it adds a failure that does not stop the
    // test and returns a default record, whose status is queued, so a check for an ended status
    // fails as well.
    AgentRunSnapshot finished() {
        for (int i = 0; i < 2000; ++i) {
            const auto record = spawn(caller, service.snapshot()).get();
            if (record && !record->isRunning()) return *record;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the run did not end";
        return {};
    }

    // Members are built in the order of their declaration and destroyed in reverse. The service
    // takes the runtime, the store and the executor, so it must stay below all three.
    std::shared_ptr<AIProviderStore> store;
    AIProviderRuntimeService runtime{store};
    FakeExecutor executor;
    AIPhoneAgentService service{runtime, store,
                                [](bool) -> Task<AgentPhoneObservation> {
                                    co_return AgentPhoneObservation{"Settings", std::nullopt, std::string("F1"), std::nullopt};
                                },
                                executor.executor()};
    SerialQueue caller{"test.agent-credentials"};
    std::optional<UUID> runID;
};

TEST(ProcessKeyringAgent, AKeyringThatCannotGiveTheTokenStopsTheStartAndNothingIsSent) {
    const std::string session = testing::secretServiceSession();
    if (session.empty()) GTEST_SKIP() << "needs a session of its own: run through with-secret-service.sh (ctest does)";
    FakeChatEndpoint endpoint;
    const bool keyring = session == "keyring";
    if (keyring) {
        ASSERT_TRUE(testing::secretServiceIsUp());
    }
    // Without a service no token can be saved; the start still has to ask for one.
    AgentOnEndpoint agent(SecretServiceStore::shared(), endpoint,
                          keyring ? AIProviderTokenUpdate::replace(token) : AIProviderTokenUpdate::keep());
    // The lock has to come after the agent is built, because the constructor saves the token.
    // Locked earlier, the save would meet the lock before the start did.
    if (keyring) {
        ASSERT_EQ(testing::lockDefaultCollection(), "");
    }

    const std::string expected = keyring ? "The keyring is locked. Unlock it and try again."
                                         : "No keyring service is running. Start your desktop's keyring and try again.";
    EXPECT_EQ(agent.startError(), expected);
    EXPECT_EQ(spawn(agent.caller, agent.runtime.connectionStatus()).get(),
              AIProviderConnectionTestResult::failed(expected));
    // A request sent in the background might not have reached the endpoint yet. Read at once, a
    // count of zero would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(endpoint.requestCount(), 0u) << "a request went out without its credential";
}

// A local endpoint that takes no credential: the desktop's keyring, missing or locked, is never
// asked, for a run or a connection test.
TEST(ProcessKeyringAgent, AProfileThatSendsNoCredentialRunsWhateverTheKeyring) {
    const std::string session = testing::secretServiceSession();
    if (session.empty()) GTEST_SKIP() << "needs a session of its own: run through with-secret-service.sh (ctest does)";
    if (session == "keyring") {
        ASSERT_TRUE(testing::secretServiceIsUp());
        // Here the lock comes before the agent is built, so saving the profile, the run and the
        // connection test all take place with the keyring locked.
        ASSERT_EQ(testing::lockDefaultCollection(), "");
    }
    FakeChatEndpoint endpoint;
    endpoint.enqueue(Route::chatCompletions,
                     Reply::json(FakeChatEndpoint::chatCompletion(
                         "", {{phoneToolName, {{"actions", json::array()}, {"done", true}, {"checkpoint", "Settings"}}}})));
    AgentOnEndpoint agent(SecretServiceStore::shared(), endpoint, AIProviderTokenUpdate::replace("ignored"),
                          AIProviderAuthentication::none());
    ASSERT_EQ(agent.startError(), "(started)");
    EXPECT_EQ(agent.finished().status, AgentRunStatus::completed);
    EXPECT_TRUE(spawn(agent.caller, agent.runtime.connectionStatus()).get().succeeded);
    const auto requests = endpoint.requests();
    ASSERT_FALSE(requests.empty());
    // The run has ended before the connection test is asked, so the first request is the run's.
    EXPECT_EQ(requests.front().header("authorization"), std::nullopt);
}

// In the first two cases the endpoint builds its replies from the header it receives, so what
// comes back is the token that was really sent. The last two write the token escaped into the
// arguments. The record is searched as JSON text, which covers its fields in one go.
TEST(AgentRunRecordCredential, AnEchoedTokenNeverReachesTheRunRecord) {
    using Request = FakeChatEndpoint::Request;
    const auto echoed = [](const Request& request) { return request.header("authorization").value_or("(none)"); };
    const auto plan = [](const json& arguments, const std::string& text) {
        return Reply::json(FakeChatEndpoint::chatCompletion(text, {{phoneToolName, arguments}}));
    };
    // The arguments as the model wrote their text: the token's "s" escaped, so that only their
    // own decoding gives the token.
    const auto written = [](const std::string& arguments) {
        // The arguments travel as a string inside the JSON reply. Given as a json value they would
        // be serialised anew and the escape lost, so the finished string is overwritten. Dumping
        // the reply doubles the backslash, and the first decoding undoes just that.
        json reply = FakeChatEndpoint::chatCompletion("", {{phoneToolName, json::object()}});
        reply["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"] = arguments;
        return Reply::json(reply);
    };
    const std::string escaped = "\\u0073" + token.substr(1);
    struct Case {
        const char* name;
        std::vector<FakeChatEndpoint::Responder> replies;
        AgentRunStatus status;
    };
    const Case cases[] = {
        {"an error body",
         {[&](const Request& r) { return Reply::text(401, "Invalid key. Headers: Authorization: " + echoed(r)); }},
         AgentRunStatus::failed},
        {"the model's text, actions and summary",
         {[&](const Request& r) {
              // The first turn is not done and types the token, so that it is on its way to the
              // executor too; the second ends the run with the token in its summary.
              return plan({{"actions", {{{"op", "type"}, {"text", echoed(r)}}}}, {"done", false}, {"checkpoint", echoed(r)}},
                          "I was sent " + echoed(r));
          },
          [&](const Request& r) {
              return plan({{"actions", json::array()}, {"done", true}, {"checkpoint", "Settings"}, {"summary", echoed(r)}},
                          echoed(r));
          }},
         AgentRunStatus::completed},
        {"an escaped token in the arguments' values",
         {[&](const Request&) {
              return written(R"({"actions":[{"op":"type","text":")" + escaped + R"("}],"done":false,"checkpoint":")" +
                             escaped + R"("})");
          },
          [&](const Request&) {
              return written(R"({"actions":[],"done":true,"checkpoint":"Settings","summary":")" + escaped + R"("})");
          }},
         AgentRunStatus::completed},
        {"an escaped token as a key of the arguments",
         {[&](const Request&) {
             // The token is a key here, so a redaction that looks only at values would miss it.
             return written(R"({"actions":[],"done":false,"checkpoint":"Settings",")" + escaped + R"(":1})");
         }},
         AgentRunStatus::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChatEndpoint endpoint;
        for (const auto& reply : c.replies) endpoint.enqueue(Route::chatCompletions, reply);
        AgentOnEndpoint agent(std::make_shared<InMemorySecretStore>(), endpoint, AIProviderTokenUpdate::replace(token));
        ASSERT_EQ(agent.startError(), "(started)");
        const AgentRunSnapshot record = agent.finished();
        EXPECT_EQ(record.status, c.status) << record.error.value_or("");
        // Without this check, a run that sent no token at all would pass the search for "Secret".
        ASSERT_EQ(endpoint.requests().front().header("authorization"), "Bearer " + token);
        const std::string written = record.toJSON().dump();
        EXPECT_EQ(written.find("Secret"), std::string::npos) << written;
        // Text that was merely dropped would pass the search above; the marker shows that it was
        // replaced.
        EXPECT_NE(written.find("[redacted]"), std::string::npos) << written;
        // The executor receives the actions apart from the record, so their log text and the text
        // to be typed are searched too.
        for (const auto& batch : agent.executor.batches())
            for (const auto& action : batch) {
                EXPECT_EQ(action.logDescription().find("Secret"), std::string::npos);
                if (const auto* typed = action.as<AgentPhoneAction::Type>())
                    EXPECT_EQ(typed->text.find("Secret"), std::string::npos);
            }
    }
}

}  // namespace
}  // namespace tessaray
