#pragma once

// The phone agent end to end: the phone simulator with its capture device, the real engine, and
// the controller with the agent's services in this process on the offscreen platform, the agent
// asking the fake chat endpoint's scripted model.

#include "Platform/Capture/SimulatorCaptureSystem.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/FakeAlerts.h"
#include "Platform/Desktop/FakeBeeper.h"
#include "Platform/Desktop/FakeSleepWakeSource.h"
#include "Platform/Desktop/FakeWorkspace.h"
#include "Platform/Secrets/InMemorySecretStore.h"
#include "TessarayApp/AgentApp/PhoneAgentServices.h"
#include "TessarayApp/App/AppDelegate.h"
#include "TessarayApp/App/LiveVideoSources.h"
#include "TessarayApp/App/QtMainExecutor.h"
#include "TessarayApp/Providers/AIProviderRuntimeService.h"
#include "TessarayApp/Providers/AIProviderStore.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/FakeChatEndpoint.h"
#include "TestSupport/FreePort.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

namespace tessaray::testing {

// Answers every sheet with its first button, "Allow Once" for the agent's approval.
class AllowingAlerts final : public Alerts {
public:
    std::size_t run(const Alert&) override { return 0; }
    std::shared_ptr<AlertSheet> beginSheet(const Alert& alert,
                                           std::function<void(std::optional<std::size_t>)> answered) override {
        titles.push_back(alert.title);
        answered(0);
        return nullptr;
    }
    std::vector<std::string> titles;
};

class ProcessPhoneAgent : public ::testing::Test {
protected:
    ProcessPhoneAgent()
        : environment_({"TESSARAY_ENGINE", "TESSARAY_RSD_PATH", "TESSARAY_HID_SOCK", "TESSARAY_VIDEO_SOCK",
                        "TESSARAY_VIDEO_SHM", "TESSARAY_KB_PHONE", "USBMUXD_SOCKET_ADDRESS"}) {
        UserDefaults::setStandard(UserDefaults::inMemory());
    }
    ~ProcessPhoneAgent() override {
        if (app) app->applicationWillTerminate();
        bootQueue_->shutdown();
        app.reset();
        agent_.reset();
        mainExecutor_->shutdown();
        UserDefaults::setStandard(nullptr);
    }

    // The phone up in the window and the agent configured on the endpoint's scripted model.
    void launch(FakeChatEndpoint::Model model) {
        const std::string engine = tessarayEnginePath();
        if (engine.empty() || phoneSimulatorPath().empty()) GTEST_SKIP() << "this build has no engine or simulator";
        endpoint_.setModel(std::move(model));
        auto local = store_->selectedProfile().value();
        local.baseURL = endpoint_.baseURL();
        local.model = "scripted";
        local.allowsScreenshots = false;
        store_->upsert(local, AIProviderTokenUpdate::keep(), true);

        const std::string captureSocket = folder_.file("capture");
        simulator_ = std::make_unique<SimulatorProcess>(
            std::vector<std::string>{"--width", "390", "--height", "844", "--fps", "30", "--capture-socket", captureSocket});
        environment_.set("USBMUXD_SOCKET_ADDRESS", simulator_->usbmuxSocketAddress());
        environment_.set("TESSARAY_ENGINE", engine);
        environment_.set("TESSARAY_RSD_PATH", folder_.file("rsd.json"));
        environment_.set("TESSARAY_HID_SOCK", folder_.file("hid.sock"));
        environment_.set("TESSARAY_VIDEO_SOCK", folder_.file("video.sock"));
        environment_.set("TESSARAY_VIDEO_SHM", folder_.file("video.shm"));
        // The simulated phone types the US layout, key by key.
        environment_.set("TESSARAY_KB_PHONE", "us");

        PhoneAgentServices::Options options;
        options.main = mainExecutor_.get();
        options.beeper = &beeper_;
        options.alertsForWindow = [this](QWidget*) { return alerts_; };
        // Text recognition takes tens of seconds on a loaded machine; its own tests cover it.
        options.recognize = [](const PixelBuffer&) { return std::vector<AgentRecognizedText>{}; };
        options.makeService = [this](AIPhoneAgentService::ObservationSource observe, AIPhoneAgentService::ActionExecutor act) {
            return std::make_shared<AIPhoneAgentService>(runtime_, store_, std::move(observe), std::move(act));
        };
        options.selectedProfile = [this] { return store_->selectedProfile(); };
        agent_ = PhoneAgentServices::create(std::move(options));

        AppDelegate::Dependencies dependencies;
        dependencies.workspace = &workspace_;
        dependencies.sleepWake = &sleepWake_;
        dependencies.beeper = &beeper_;
        dependencies.mainExecutor = mainExecutor_;
        dependencies.bootExecutor = bootQueue_;
        dependencies.video = LiveVideoSources::make();
        dependencies.captureSystem = std::make_shared<SimulatorCaptureSystem>(SimulatorCaptureSystem::Options{captureSocket});
        dependencies.neighbours.agent = agent_;
        AppArgs args;
        args.udid = std::string(SimulatorProcess::udid);
        args.httpPort = freeLoopbackPort() - 1;
        app = AppDelegate::create(args, std::move(dependencies));
        app->applicationDidFinishLaunching();
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->didRevealMirror(); }, 40000)) << app->connectionState().title();
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->mirrorView()->continuousCapture(); }, 10000));
    }

    nlohmann::json phoneState() { return simulator_->control({{"op", "state"}})["state"]; }

    // The record of the agent's run once it has finished, waiting for it on the main loop.
    std::optional<AgentRunSnapshot> finishedRun(int timeoutMs = 30000) {
        std::optional<AgentRunSnapshot> record;
        QTest::qWaitFor(
            [&] {
                record = spawn(queries_, agent_->service()->snapshot()).get();
                return record && !record->isRunning();
            },
            timeoutMs);
        return record;
    }

    // Each step's plan, in order; the text "done" once they are used up.
    static FakeChatEndpoint::Model plan(std::vector<nlohmann::json> steps) {
        auto next = std::make_shared<std::size_t>(0);
        auto lock = std::make_shared<std::mutex>();
        return [steps, next, lock](const nlohmann::json&) -> std::optional<FakeChatEndpoint::ToolCall> {
            std::lock_guard guard(*lock);
            if (*next >= steps.size()) return std::nullopt;
            return FakeChatEndpoint::ToolCall{"perform_phone_actions", steps[(*next)++]};
        };
    }

    EnvironmentScope environment_;
    TempDir folder_;
    FakeWorkspace workspace_;
    FakeSleepWakeSource sleepWake_;
    FakeBeeper beeper_;
    FakeChatEndpoint endpoint_;
    std::shared_ptr<AIProviderStore> store_ = AIProviderStore::create(
        UserDefaults::inMemory(), std::make_shared<AIProviderKeychain>("svc", std::make_shared<InMemorySecretStore>()));
    AIProviderRuntimeService runtime_{store_};
    std::shared_ptr<AllowingAlerts> alerts_ = std::make_shared<AllowingAlerts>();
    std::unique_ptr<SimulatorProcess> simulator_;
    std::shared_ptr<QtMainExecutor> mainExecutor_ = std::make_shared<QtMainExecutor>();
    std::shared_ptr<SerialQueue> bootQueue_ = std::make_shared<SerialQueue>("tessaray.test.boot");
    SerialQueue queries_{"tessaray.test.agent"};
    std::shared_ptr<PhoneAgentServices> agent_;
    std::shared_ptr<AppDelegate> app;
};

}  // namespace tessaray::testing
