// What the controller gives the local API: its status, control client, touch mode, newest frame
// and the agent-run handler's view of it, read at each call and fixed once it is gone.
#include "AppDelegateFixture.h"

namespace tessaray::testing {
namespace {

using nlohmann::json;

class AppDelegateLocalAPITest : public AppDelegateTest {
protected:
    AppDelegateLocalAPITest() {
        neighbours.localAPI = api;
        video = std::make_shared<FakeVideoSources>(log);
    }
    void launchBooting() {
        engines.queue(EngineBehaviour{EngineBehaviour::Ready{}});
        AppArgs args;
        args.udid = phone.udid;
        args.httpPort = 9100;
        launch(args);
    }
    LocalAPIService::Providers& providers() { return api->providers; }

    std::shared_ptr<FakeLocalAPI> api = std::make_shared<FakeLocalAPI>(log);
};

TEST_F(AppDelegateLocalAPITest, TheStatusBeforeAndAfterTheFirstFrame) {
    launchBooting();
    EXPECT_EQ(providers().status(), (json{{"connected", false},
                                           {"device", "Léa’s iPhone"},
                                           {"codec", "rako3"},
                                           {"state", "Waiting for screen…"},
                                           {"engineAlive", true},
                                           {"displayFps", 0.0},
                                           {"captureFps", 0},
                                           {"apiPort", 9100},
                                           {"stalled", false}}));
    EXPECT_EQ(providers().control(), nullptr);
    ASSERT_TRUE(providers().agentRun());
    EXPECT_FALSE(providers().agentRun()->revealed);

    video->currentFigures.hasCapture = true;
    video->currentFigures.captureFps = 29.5;
    app->revealMirrorIfNeeded(video->generation);
    run();
    const json status = providers().status();
    EXPECT_EQ(status["connected"], true);
    EXPECT_EQ(status["state"], "Connected");
    EXPECT_EQ(status["captureFps"], 29.5);
    EXPECT_EQ(providers().control(), app->control());
    EXPECT_TRUE(providers().agentRun()->revealed);
    EXPECT_EQ(providers().agentRun()->service, nullptr);

    // Nothing arrives any more: the phone is stalled, not connected, with the rate of nothing, and
    // takes no input.
    advance(PhoneLiveness::stallBound + AppDelegate::livenessCheck);
    const json stalled = providers().status();
    EXPECT_EQ(stalled["stalled"], true);
    EXPECT_EQ(stalled["connected"], false);
    EXPECT_EQ(stalled["state"], "Video interrupted — reopening… (1/3)");
    EXPECT_EQ(stalled["captureFps"], 0);
    EXPECT_EQ(stalled["displayFps"], 0);
    EXPECT_EQ(providers().control(), nullptr);

    // A new boot hides the phone again until its own first frame.
    engines.queue(EngineBehaviour{EngineBehaviour::Ready{}});
    app->boot(phone, AppDelegate::BootOrigin::user);
    run();
    EXPECT_EQ(providers().control(), nullptr);
    EXPECT_EQ(providers().status()["connected"], false);
}

// The capture still brings frames, but the engine that carries the input is stopped: the status
// and the control client follow it at once, without waiting for the next check.
TEST_F(AppDelegateLocalAPITest, AStoppedEngineIsNotConnectedFromItsFirstStatus) {
    launchBooting();
    app->revealMirrorIfNeeded(video->generation);
    run();
    ASSERT_EQ(providers().status()["connected"], true);
    ASSERT_EQ(engines.sessions.size(), 1u);

    engines.sessions.front()->setStopped(true);
    const json stopped = providers().status();
    EXPECT_EQ(stopped["connected"], false);
    EXPECT_EQ(stopped["engineAlive"], false);
    EXPECT_EQ(stopped["stalled"], true);
    EXPECT_NE(stopped["state"], "Connected");
    EXPECT_EQ(providers().control(), nullptr);

    engines.sessions.front()->setStopped(false);
    EXPECT_EQ(providers().control(), app->control());
    const json back = providers().status();
    EXPECT_EQ(back["connected"], true);
    EXPECT_EQ(back["state"], "Connected");
}

TEST_F(AppDelegateLocalAPITest, WithoutASessionTheEngineIsNotAlive) {
    launch();
    const json status = providers().status();
    EXPECT_EQ(status["engineAlive"], false);
    EXPECT_EQ(status["state"], "Select an iPhone");
    EXPECT_EQ(status["device"], "Tessaray");
    EXPECT_EQ(status["apiPort"], 8090);
}

TEST_F(AppDelegateLocalAPITest, TheNewestFrameAndTheTouchModeAreTheMirrorViewsAtEachCall) {
    launchBooting();
    EXPECT_FALSE(providers().latestFrame());
    EXPECT_EQ(providers().touchMode(), TouchMap::Mode::portrait);
    const auto frame = *PixelBuffer::make(390, 844);
    app->handleCapturedFrame(frame, nullptr, video->generation);
    run();
    const auto latest = providers().latestFrame();
    ASSERT_TRUE(latest);
    EXPECT_TRUE(latest->sameImage(frame));
    app->mirrorView()->setTouchMode(TouchMap::Mode::landscapeRight);
    EXPECT_EQ(providers().touchMode(), TouchMap::Mode::landscapeRight);
}

TEST_F(AppDelegateLocalAPITest, OnceTheControllerIsGoneEveryProviderGivesItsFixedAnswer) {
    launchBooting();
    app->handleCapturedFrame(*PixelBuffer::make(390, 844), nullptr, video->generation);
    app->revealMirrorIfNeeded(video->generation);
    run();
    const auto installed = providers();
    api->gateSlots = {};
    app->applicationWillTerminate();
    app.reset();
    run();
    EXPECT_EQ(installed.control(), nullptr);
    EXPECT_EQ(installed.touchMode(), TouchMap::Mode::portrait);
    EXPECT_EQ(installed.status(), json::object());
    EXPECT_FALSE(installed.latestFrame());
    EXPECT_FALSE(installed.agentRun());
}

TEST_F(AppDelegateLocalAPITest, TheGateHooksTakeAndReturnManualLeases) {
    launch();
    const auto gate = api->gateSlots;
    auto& deviceGate = app->deviceActionGate();
    constexpr auto agent = DeviceActionGate::ExclusiveOwner::agentBatch;
    EXPECT_TRUE(gate.beginControlAction());
    // A manual lease is held: no agent batch may start.
    EXPECT_FALSE(deviceGate.beginExclusive(agent));
    EXPECT_TRUE(gate.endControlAction());
    // A return too many does not take the count below 0: one new lease still blocks the agent.
    EXPECT_TRUE(gate.endControlAction());
    EXPECT_TRUE(gate.beginControlAction());
    EXPECT_FALSE(deviceGate.beginExclusive(agent));
    EXPECT_TRUE(gate.endControlAction());

    ASSERT_TRUE(deviceGate.beginExclusive(agent));
    EXPECT_FALSE(gate.beginControlAction());
    deviceGate.endExclusive(agent);
    // The refusal took no lease.
    EXPECT_TRUE(deviceGate.beginExclusive(agent));
    deviceGate.endExclusive(agent);

    app->applicationWillTerminate();
    app.reset();
    run();
    EXPECT_FALSE(gate.beginControlAction());
    EXPECT_FALSE(gate.endControlAction());
}

TEST_F(AppDelegateLocalAPITest, EachStartInstallsFreshProvidersOnTheSamePort) {
    launch();
    EXPECT_EQ(log->calls, (std::vector<std::string>{"localAPI.start 8090", "localAPI.start 8090"}));
    EXPECT_TRUE(providers().control != nullptr && providers().status != nullptr && providers().latestFrame != nullptr &&
                providers().touchMode != nullptr && providers().agentRun != nullptr);
}

}  // namespace
}  // namespace tessaray::testing
