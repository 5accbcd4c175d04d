// One whole run through the real provider runtime and chat client against the fake chat
// endpoint's scripted model, with a fake phone behind the observation source and the executor.

#include "PhoneAgentFakes.h"

#include "Platform/Secrets/InMemorySecretStore.h"
#include "TessarayApp/Agent/AIPhoneAgentService.h"
#include "TessarayApp/Providers/AIProviderRuntimeService.h"
#include "TestSupport/FakeChatEndpoint.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessaray {
namespace {

using testing::FakeChatEndpoint;
using testing::FakeExecutor;
using nlohmann::json;

// Checks what the coordinator tests cannot: that the plan survives the trip through the HTTP
// client and that screen, app and image end up in the right places of the request.
TEST(PhoneAgentEndToEnd, ThreeStepsEndInAVerifiedCompletion) {
    FakeChatEndpoint endpoint;
    std::vector<json> requests;
    std::mutex requestsLock;
    const std::vector<json> plan = {
        json::parse(R"({"actions":[{"op":"button","name":"Home"},{"op":"swipe","x":0.5,"y":0.8,"x1":0.5,"y1":0.2}],
                        "done":false,"checkpoint":"Home Screen visible"})"),
        json::parse(R"({"actions":[{"op":"open_app","name":"Notes"}],"done":false,"checkpoint":"Notes list visible"})"),
        json::parse(R"({"actions":[],"done":true,"checkpoint":"Notes list visible","summary":"Notes is open"})"),
    };
    // The endpoint calls this outside the test's own flow, hence the lock around `requests`. The
    // request is stored first, so the size is already 1 for the first plan and `size() - 1` picks
    // index 0. A request beyond the third gets no tool call.
    endpoint.setModel([&](const json& request) -> std::optional<FakeChatEndpoint::ToolCall> {
        std::lock_guard lock(requestsLock);
        requests.push_back(request);
        if (requests.size() > plan.size()) return std::nullopt;
        return FakeChatEndpoint::ToolCall{"perform_phone_actions", plan[requests.size() - 1]};
    });

    auto store = AIProviderStore::create(UserDefaults::inMemory(),
                                         std::make_shared<AIProviderKeychain>("svc", std::make_shared<InMemorySecretStore>()));
    auto local = store->selectedProfile().value();  // the LM Studio default
    local.baseURL = endpoint.baseURL();
    local.model = "qwen";
    // Without this permission the service would have no ground to ask for images; the flags
    // collected below show that it asked on each of the three steps.
    local.allowsScreenshots = true;
    store->upsert(local, AIProviderTokenUpdate::keep(), true);
    AIProviderRuntimeService runtime(store);

    const AgentForegroundApp notes{std::string("Notes"), "com.apple.mobilenotes", std::nullopt};
    // The first two screens name no foreground app. The third reports Notes, which is what the
    // completion check expects after the second plan has opened it.
    std::vector<AgentPhoneObservation> screens = {
        {"Lock Screen", std::string("data:image/jpeg;base64,AAAA"), std::string("A1"), std::nullopt},
        {"Home Screen", std::string("data:image/jpeg;base64,BBBB"), std::string("B2"), std::nullopt},
        {"Notes list", std::string("data:image/jpeg;base64,CCCC"), std::string("C3"), notes},
    };
    std::atomic<std::size_t> observed{0};
    std::vector<bool> screenshotFlags;
    FakeExecutor executor;
    AIPhoneAgentService service(
        runtime, store,
        [&](bool includeScreenshot) -> Task<AgentPhoneObservation> {
            screenshotFlags.push_back(includeScreenshot);
            // Stays on the last screen if more than three observations are requested, so the index
            // cannot run past the vector.
            const std::size_t index = std::min(observed++, screens.size() - 1);
            // The inner lambda is a coroutine without captures that takes the screen by value. Its
            // frame owns the copy, so the task does not depend on the outer lambda or on
            // references while it is suspended.
            return [](AgentPhoneObservation screen) -> Task<AgentPhoneObservation> { co_return screen; }(screens[index]);
        },
        executor.executor());

    SerialQueue caller{"test.end-to-end"};
    const UUID id = spawn(caller, service.start("Open Notes", 12)).get();
    std::optional<AgentRunSnapshot> record;
    // start returns while the run is still going, so the record is polled: at most 1000 rounds of
    // 5 ms, about five seconds of sleeping, before the checks below fail.
    for (int i = 0; i < 1000; ++i) {
        record = spawn(caller, service.snapshot()).get();
        if (record && !record->isRunning()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(record);
    EXPECT_EQ(record->id, id);
    EXPECT_EQ(record->status, AgentRunStatus::completed) << record->error.value_or("");
    // The model's summary differs from the checkpoint, so both appear.
    EXPECT_EQ(record->summary, "Notes is open \u00B7 Verified: Notes list visible");
    EXPECT_EQ(record->step, 3);
    // Two actions from the first plan and one from the second; the completing plan adds none.
    EXPECT_EQ(record->metrics.actionsExecuted, 3);
    EXPECT_EQ(record->metrics.promptTokens, 30);
    EXPECT_EQ(record->logs[1].message, AIPhoneAgentService::lmStudioReasoningPolicy);
    EXPECT_EQ(record->logs.back().message, "Goal success verified: Notes list visible");
    EXPECT_EQ(spawn(caller, service.currentProviderLabel()).get(), local.name + " \u00B7 qwen");

    // The decoder has lowered "Home" to "home" and given the swipe, which came without a duration,
    // the value 280. Each plan reaches the executor as one batch.
    EXPECT_EQ(executor.batches(),
              (std::vector<std::vector<AgentPhoneAction>>{
                  {AgentPhoneAction::button("home"), AgentPhoneAction::swipe(0.5, 0.8, 0.5, 0.2, 280)},
                  {AgentPhoneAction::openApp("Notes")}}));
    EXPECT_EQ(screenshotFlags, (std::vector<bool>{true, true, true}));

    std::lock_guard lock(requestsLock);
    ASSERT_EQ(requests.size(), 3u);
    // The third request is the one built from the Notes screen, so it carries that screen's marker
    // C3 and the reported app.
    const json& last = requests[2];
    EXPECT_EQ(last["tool_choice"], "required");
    EXPECT_EQ(last["tools"][0]["function"]["name"], "perform_phone_actions");
    const std::string user = last["messages"][1]["content"][0]["text"];
    // The last field of `notes` is unset, yet the text still names a state, so a default is filled
    // in.
    EXPECT_NE(user.find("Trusted foreground app (host-produced): name=Notes; bundle=com.apple.mobilenotes; "
                        "state=Foreground Running"),
              std::string::npos);
    EXPECT_NE(user.find("Current screen (C3):\nNotes list"), std::string::npos);
    // The message content is an array with the text first and the screenshot second.
    EXPECT_EQ(last["messages"][1]["content"][1]["image_url"]["detail"], "low") << last["messages"][1].dump();
}

}  // namespace
}  // namespace tessaray
