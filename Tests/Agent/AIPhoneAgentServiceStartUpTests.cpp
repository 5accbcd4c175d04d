#include "PhoneAgentFakes.h"

#include "Platform/Secrets/InMemorySecretStore.h"
#include "TessarayApp/Agent/AIPhoneAgentService.h"
#include "TessarayApp/Agent/AgentScreenOCR.h"
#include "TessarayApp/Providers/AIProviderRuntimeService.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tessaray {
namespace {

using testing::FakeExecutor;

Task<AgentPhoneObservation> noObservation(bool) { co_return AgentPhoneObservation{}; }

// The first observation of a run must not wait for the recogniser to load: the service loads it
// when it is made, away from the thread that makes it (the main thread in the application).
TEST(AIPhoneAgentServiceStartUp, ThePreloadRunsAtOnceOnAWorkerOfItsOwn) {
    std::promise<std::thread::id> ranOn;
    FakeExecutor executor;
    AIPhoneAgentService service(
        []() -> Task<AIPhoneAgentService::ResolvedProvider> { throw std::runtime_error("not resolved here"); },
        [] { return std::optional<AIProviderProfile>(); }, noObservation, executor.executor(),
        [&ranOn] { ranOn.set_value(std::this_thread::get_id()); });
    auto ran = ranOn.get_future();
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "nothing was loaded before a run";
    EXPECT_NE(ran.get(), std::this_thread::get_id());
}

TEST(AIPhoneAgentServiceStartUp, TheApplicationsServiceLoadsTheScreenRecogniser) {
    auto store = AIProviderStore::create(UserDefaults::inMemory(),
                                         std::make_shared<AIProviderKeychain>("svc", std::make_shared<InMemorySecretStore>()));
    AIProviderRuntimeService runtime(store);
    FakeExecutor executor;
    AIPhoneAgentService service(runtime, store, noObservation, executor.executor());
    bool loaded = false;
    for (int i = 0; i < 600 && !loaded; ++i) {
        loaded = AgentScreenOCR::shared().isLoaded();
        if (!loaded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(loaded) << "no run has started, yet the recogniser should be ready";
}

}  // namespace
}  // namespace tessaray
