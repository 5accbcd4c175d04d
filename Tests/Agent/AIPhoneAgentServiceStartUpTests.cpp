#include "PhoneAgentFakes.h"

#include "Platform/Secrets/InMemorySecretStore.h"
#include "TessarayApp/Agent/AIPhoneAgentService.h"
#include "TessarayApp/Agent/AgentScreenOCR.h"
#include "TessarayApp/Providers/AIProviderRuntimeService.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace tessaray {
namespace {

using testing::FakeExecutor;

Task<AgentPhoneObservation> noObservation(bool) { co_return AgentPhoneObservation{}; }

// Asks the service for a run that cannot start: what matters here is what the asking set off.
void askForARun(AIPhoneAgentService& service) {
    SerialQueue caller("test.agent-caller");
    try {
        spawn(caller, service.start("Open Settings", 4)).get();
    } catch (const std::exception&) {
    }
}

// The recogniser is loaded when the agent is first asked to run, never at start-up, where it would
// compete with the first picture; it loads away from the asking thread (the main thread in the
// application), beside the provider's resolution.
TEST(AIPhoneAgentServiceStartUp, ThePreloadWaitsForTheFirstRunAndRunsOnAWorkerOfItsOwn) {
    std::promise<std::thread::id> ranOn;
    auto ran = ranOn.get_future();
    FakeExecutor executor;
    AIPhoneAgentService service(
        []() -> Task<AIPhoneAgentService::ResolvedProvider> { throw std::runtime_error("not resolved here"); },
        [] { return std::optional<AIProviderProfile>(); }, noObservation, executor.executor(),
        [&ranOn] { ranOn.set_value(std::this_thread::get_id()); });
    EXPECT_EQ(ran.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "loaded before any run";

    askForARun(service);
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a run was asked for, nothing loaded";
    EXPECT_NE(ran.get(), std::this_thread::get_id());
}

TEST(AIPhoneAgentServiceStartUp, TheApplicationsServiceLoadsTheScreenRecogniserForItsFirstRun) {
    auto store = AIProviderStore::create(UserDefaults::inMemory(),
                                         std::make_shared<AIProviderKeychain>("svc", std::make_shared<InMemorySecretStore>()));
    AIProviderRuntimeService runtime(store);
    FakeExecutor executor;
    AIPhoneAgentService service(runtime, store, noObservation, executor.executor());
    EXPECT_FALSE(AgentScreenOCR::shared().isLoaded());
    askForARun(service);
    bool loaded = false;
    for (int i = 0; i < 600 && !loaded; ++i) {
        loaded = AgentScreenOCR::shared().isLoaded();
        if (!loaded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(loaded) << "a run was asked for, yet the recogniser is not ready";
}

}  // namespace
}  // namespace tessaray
