#include "PhoneAgentFakes.h"

#include "TessarayApp/Agent/AIPhoneAgentService.h"
#include "TessarayApp/Providers/AIProviderRuntimeService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tessaray {
namespace {
namespace ai_phone_agent_service_tests {

using namespace tessaray::testing;

const std::string tap = R"({"op":"tap","x":0.5,"y":0.5})";
// Contains tap, so it must stay below it: namespace-scope strings in one file are initialised in
// the order they are written. With done false, the run goes on to another reasoning step after the
// tap.
const std::string tapPlan = R"({"actions":[)" + tap + R"(],"done":false,"checkpoint":"next"})";
// Ends a run on the first reply, without touching the phone.
const std::string donePlan = R"({"actions":[],"done":true,"checkpoint":"Notes open"})";

AIProviderProfile profile(std::string name, std::string model, AIProviderPreset preset = AIProviderPreset::openAICompatible) {
    AIProviderProfile made;
    made.name = std::move(name);
    made.model = std::move(model);
    made.preset = preset;
    return made;
}

class ServiceTest : public ::testing::Test {
protected:
    ServiceTest() {
        // This lambda is no coroutine itself. It passes the fixture pointer to a static one, whose
        // frame keeps its own copy, so the task does not lean on the closure's captures.
        service = std::make_unique<AIPhoneAgentService>(
            [this]() -> Task<AIPhoneAgentService::ResolvedProvider> { return resolve(this); },
            [this] {
                std::lock_guard lock(mutex);
                return selected;
            },
            [this](bool includeScreenshot) -> Task<AgentPhoneObservation> {
                {
                    // The lock covers the push alone and is gone before the observation is asked
                    // for, which a test may hold for long.
                    std::lock_guard lock(mutex);
                    screenshotRequests.push_back(includeScreenshot);
                }
                return observations.provider()();
            },
            executor.executor());
    }

    // The stall comes first: a held resolution takes its result from what the test passes to
    // release, and looks at neither resolveFailure nor resolvedProfile. The fixed "resolved-model"
    // lets label checks tell a resolved model from a selected one.
    static Task<AIPhoneAgentService::ResolvedProvider> resolve(ServiceTest* self) {
        if (self->resolverStall.isArmed()) co_return co_await self->resolverStall.hold();
        if (self->resolveFailure) std::rethrow_exception(self->resolveFailure);
        co_return AIPhoneAgentService::ResolvedProvider{self->resolvedProfile, "resolved-model", self->model};
    }

    template <class T>
    T await(Task<T> task) {
        // Blocks the test thread until the task ends and rethrows what it threw. A start held in a
        // stall leaves the queue free, so further calls can be awaited on the same queue
        // meanwhile.
        return spawn(caller, std::move(task)).get();
    }
    void await(Task<> task) { spawn(caller, std::move(task)).get(); }

    // Polls up to 1000 times with 5 ms pauses, about five seconds, then fails the test and returns
    // an empty snapshot. A finished earlier run satisfies it too, so call it after start has
    // returned.
    AgentRunSnapshot waitForEnd() {
        for (int i = 0; i < 1000; ++i) {
            const auto current = await(service->snapshot());
            if (current && !current->isRunning()) return *current;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the run did not end";
        return {};
    }

    // Turns the outcome of a start into text to compare: a fixed marker for success or
    // cancellation, otherwise the error's own message.
    std::string errorOf(Task<UUID> task) {
        try {
            await(std::move(task));
        } catch (const CancellationError&) {
            return "(cancelled)";
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(started)";
    }

    // Guards selected and screenshotRequests, which the service's callbacks use while the test
    // thread reads or writes them.
    std::mutex mutex;
    std::optional<AIProviderProfile> selected;
    std::vector<bool> screenshotRequests;
    // Outside the mutex, as is resolveFailure: the tests change both while no start is resolving.
    AIProviderProfile resolvedProfile = profile("Local", "qwen");
    std::exception_ptr resolveFailure;
    Stall<AIPhoneAgentService::ResolvedProvider> resolverStall;
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    FakeObservations observations;
    FakeExecutor executor;
    SerialQueue caller{"test.service-caller"};
    // Declared last so that it is destroyed first, while the fields its callbacks reach through
    // the fixture pointer still exist.
    std::unique_ptr<AIPhoneAgentService> service;
};

TEST_F(ServiceTest, StepCountIsClamped) {
    // Every batch meets a changed screen, so each run uses up all its steps.
    model->add(tapPlan);
    // The five cases plan one tap a step, 1 + 1 + 1 + 32 + 32 = 67 in all, so 200 failures outlast
    // them.
    for (int i = 0; i < 200; ++i) executor.addOutcome(std::make_exception_ptr(AgentActionExecutionError()));
    // Requested steps beside the steps expected: 0 and -5 are raised to 1, 100 is lowered to 32,
    // and both limits pass unchanged.
    const std::pair<std::int64_t, int> cases[] = {{0, 1}, {-5, 1}, {1, 1}, {32, 32}, {100, 32}};
    for (const auto& [requested, steps] : cases) {
        await(service->start("Open Notes", requested));
        EXPECT_EQ(waitForEnd().error, "Maximum of " + std::to_string(steps) + " reasoning steps reached") << requested;
    }
}

TEST_F(ServiceTest, ReasoningPolicyFollowsThePreset) {
    model->add(donePlan);
    resolvedProfile = profile("Studio", "qwen", AIProviderPreset::lmStudio);
    await(service->start("Open Notes", 4));
    const auto studio = waitForEnd();
    // Stops here if the log is too short, since the next lines index its second entry.
    ASSERT_GE(studio.logs.size(), 2u);
    EXPECT_EQ(studio.logs[1].message, AIPhoneAgentService::lmStudioReasoningPolicy);
    EXPECT_EQ(studio.logs[1].status, AgentRunStatus::queued);
    // An override of none is a value sent with the request; the other preset's nullopt below means
    // no override at all.
    EXPECT_EQ(model->requests().back().reasoningEffortOverride, AIReasoningEffort::none);

    resolvedProfile = profile("Remote", "gpt", AIProviderPreset::openAICompatible);
    await(service->start("Open Notes", 4));
    const auto remote = waitForEnd();
    EXPECT_EQ(remote.logs[1].message, "Capturing current screen");
    EXPECT_EQ(model->requests().back().reasoningEffortOverride, std::nullopt);
}

TEST_F(ServiceTest, ScreenshotsFollowTheResolvedProfile) {
    model->add(tapPlan);
    model->add(donePlan);
    resolvedProfile.allowsScreenshots = false;
    await(service->start("Open Notes", 4));
    waitForEnd();
    std::lock_guard lock(mutex);
    // Two plans take two observations, so the profile's refusal has to hold after the first step
    // as well.
    EXPECT_EQ(screenshotRequests, (std::vector<bool>{false, false}));
}

TEST_F(ServiceTest, CancelOfAPendingStartAndALaterStart) {
    model->add(donePlan);
    await(service->start("first", 4));
    const auto first = waitForEnd();

    // Holds the second start while its provider resolves, before it has a run or an id.
    resolverStall.arm();
    auto pending = spawn(caller, service->start("second", 4));
    ASSERT_TRUE(resolverStall.waitHeld());
    EXPECT_TRUE(await(service->isStarting()));
    EXPECT_EQ(errorOf(service->start("third", 4)), "A phone agent run is already active");
    try {
        // The finished run's id is refused while a start is pending, though the same kind of call
        // returns the finished snapshot when none is.
        await(service->cancel(first.id));
        ADD_FAILURE() << "an id during a pending start";
    } catch (const PhoneAgentCoordinatorError& error) {
        EXPECT_EQ(error.kind(), PhoneAgentCoordinatorError::Kind::runNotFound);
    }
    // Without an id, cancel withdraws the pending start. There is no run to return, and isStarting
    // drops at once although the resolver is still held.
    EXPECT_EQ(await(service->cancel(std::nullopt)), std::nullopt);
    EXPECT_FALSE(await(service->isStarting()));

    // A later start takes the token while the withdrawn one still resolves.
    resolverStall.arm();
    auto later = spawn(caller, service->start("later", 4));
    ASSERT_TRUE(resolverStall.waitHeld());
    // Answers the older of the two held resolutions, the one whose start was withdrawn.
    resolverStall.release({resolvedProfile, "resolved-model", model});
    EXPECT_THROW(pending.get(), CancellationError);
    EXPECT_EQ(await(service->snapshot())->id, first.id) << "the withdrawn start replaced nothing";
    EXPECT_TRUE(await(service->isStarting())) << "the later start's token is left alone";
    resolverStall.release({resolvedProfile, "resolved-model", model});
    const UUID laterID = later.get();
    EXPECT_EQ(waitForEnd().id, laterID);
    EXPECT_FALSE(await(service->isStarting()));
}

TEST_F(ServiceTest, RacingStartsLeaveOneRun) {
    model->add(donePlan);
    await(service->start("first", 4));
    waitForEnd();
    for (int round = 0; round < 20; ++round) {
        // Every run waits at its first observation, so a start that comes after another has
        // installed its run is refused.
        observations.stall.arm(10);
        SerialQueue a{"test.race-a"}, b{"test.race-b"};
        auto one = spawn(a, service->start("one", 4));
        auto two = spawn(b, service->start("two", 4));
        // The loser may be cancelled or refused, depending on how the two queues interleave; both
        // are accepted, as long as one start wins.
        std::vector<UUID> started;
        for (auto* task : {&one, &two}) {
            try {
                started.push_back(task->get());
            } catch (const CancellationError&) {
            } catch (const PhoneAgentCoordinatorError& error) {
                EXPECT_EQ(error.kind(), PhoneAgentCoordinatorError::Kind::alreadyRunning);
            }
        }
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(await(service->snapshot())->id, started[0]);
        await(service->cancel(std::nullopt));
        // Lets the cancelled run leave its observation and end, so the next round begins with none
        // active.
        observations.stall.releaseAll({"late", std::nullopt, std::nullopt, std::nullopt});
        EXPECT_EQ(waitForEnd().id, started[0]);
        EXPECT_FALSE(await(service->isStarting()));
    }
}

TEST_F(ServiceTest, CancelTable) {
    EXPECT_EQ(await(service->cancel(std::nullopt)), std::nullopt);
    EXPECT_THROW(await(service->cancel(UUID::random())), PhoneAgentCoordinatorError);

    model->add(donePlan);
    await(service->start("Open Notes", 4));
    const auto finished = waitForEnd();
    // Cancelling a finished run, by id or without one, changes nothing and returns its snapshot.
    EXPECT_EQ(await(service->cancel(finished.id)), finished);
    EXPECT_EQ(await(service->cancel(std::nullopt)), finished);
    EXPECT_THROW(await(service->cancel(UUID::random())), PhoneAgentCoordinatorError);

    // Holding the observation keeps the run alive long enough to see cancelling. The late
    // observation then leads to cancelled, not to the scripted done plan.
    observations.stall.arm();
    const UUID running = await(service->start("Open Notes", 4));
    ASSERT_TRUE(observations.stall.waitHeld());
    const auto cancelling = await(service->cancel(running));
    ASSERT_TRUE(cancelling);
    EXPECT_EQ(cancelling->status, AgentRunStatus::cancelling);
    observations.stall.release({"late", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(waitForEnd().status, AgentRunStatus::cancelled);
}

TEST_F(ServiceTest, FailedStartsKeepThePreviousRunAndLabel) {
    model->add(donePlan);
    await(service->start("Open Notes", 4));
    const auto finished = waitForEnd();

    resolveFailure = std::make_exception_ptr(AIProviderRuntimeError::noProfile());
    EXPECT_EQ(errorOf(service->start("again", 4)), "Configure an AI provider first.");
    EXPECT_FALSE(await(service->isStarting()));
    resolveFailure = nullptr;
    // A different name shows up a leak: had the refused start below replaced the label, it would
    // begin with "Other".
    resolvedProfile = profile("Other", "m");
    EXPECT_EQ(errorOf(service->start("   ", 4)), "The agent goal must not be empty");
    EXPECT_FALSE(await(service->isStarting()));
    EXPECT_EQ(await(service->snapshot()), finished);
    EXPECT_EQ(await(service->currentProviderLabel()), "Local \u00B7 resolved-model");
}

// Before a run the label follows the selected profile, without the separator when the model is
// empty; after one it keeps the provider that run resolved, whatever is selected later.
TEST_F(ServiceTest, ProviderLabel) {
    EXPECT_EQ(await(service->currentProviderLabel()), "Not configured");
    {
        std::lock_guard lock(mutex);
        selected = profile("Local", "qwen");
    }
    EXPECT_EQ(await(service->currentProviderLabel()), "Local \u00B7 qwen");
    {
        std::lock_guard lock(mutex);
        selected = profile("Local", "");
    }
    EXPECT_EQ(await(service->currentProviderLabel()), "Local");

    model->add(donePlan);
    await(service->start("Open Notes", 4));
    waitForEnd();
    {
        std::lock_guard lock(mutex);
        selected = profile("Another", "m");
    }
    EXPECT_EQ(await(service->currentProviderLabel()), "Local \u00B7 resolved-model");
}

}  // namespace ai_phone_agent_service_tests
}  // namespace
}  // namespace tessaray
