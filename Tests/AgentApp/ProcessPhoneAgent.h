#pragma once

// The phone agent end to end: the phone simulator with its capture device, the real engine, and
// the controller with the agent's services in this process on the offscreen platform, the agent
// asking the fake chat endpoint's scripted model.

#include "Platform/Desktop/FakeAlerts.h"
#include "Platform/Desktop/Qt/MessageBoxAlerts.h"
#include "Platform/Secrets/InMemorySecretStore.h"
#include "TessarayApp/AgentApp/AgentObservationSource.h"
#include "TessarayApp/AgentApp/PhoneAgentServices.h"
#include "TessarayApp/Providers/AIProviderRuntimeService.h"
#include "TessarayApp/Providers/AIProviderStore.h"
#include "TessarayApp/ProcessAppFixture.h"
#include "TestSupport/FakeChatEndpoint.h"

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

class ProcessPhoneAgent : public ProcessAppTest {
protected:
    ProcessPhoneAgent() : ProcessAppTest({"TESSARAY_KB_PHONE"}) {}
    ~ProcessPhoneAgent() override {
        closeApp();
        agent_.reset();
    }

    // The phone up in the window and the agent configured on the endpoint's scripted model.
    void launch(FakeChatEndpoint::Model model) {
        startMirroredPhone(true);
        if (IsSkipped()) return;
        endpoint_.setModel(std::move(model));
        auto local = store_->selectedProfile().value();
        local.baseURL = endpoint_.baseURL();
        local.model = "scripted";
        local.allowsScreenshots = false;
        store_->upsert(local, AIProviderTokenUpdate::keep(), true);

        // The simulated phone types the US layout, key by key.
        environment_.set("TESSARAY_KB_PHONE", "us");

        PhoneAgentServices::Options options;
        options.main = mainExecutor_.get();
        options.beeper = &beeper_;
        options.alertsForWindow = [this](QWidget* window) -> std::shared_ptr<Alerts> {
            if (windowSheets_) return std::make_shared<MessageBoxAlerts>(window);
            return alerts_;
        };
        options.recognize = recognize_;
        options.makeService = [this](AIPhoneAgentService::ObservationSource observe, AIPhoneAgentService::ActionExecutor act) {
            return std::make_shared<AIPhoneAgentService>(runtime_, store_, std::move(observe), std::move(act));
        };
        options.selectedProfile = [this] { return store_->selectedProfile(); };
        agent_ = PhoneAgentServices::create(std::move(options));

        AppDelegate::Dependencies dependencies = mirrorDependencies();
        dependencies.neighbours.agent = agent_;
        launchOnSimulator(std::move(dependencies));
        awaitRevealedMirror();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->mirrorView()->continuousCapture(); }, 10000));
    }

    // The record of the agent's run once it has finished, waiting for it on the main loop.
    std::optional<AgentRunSnapshot> finishedRun(int timeoutMs = 30000) {
        std::optional<AgentRunSnapshot> record;
        // The caller judges the record, finished or not.
        static_cast<void>(QTest::qWaitFor(
            [&] {
                record = spawn(queries_, agent_->service()->snapshot()).get();
                return record && !record->isRunning();
            },
            timeoutMs));
        return record;
    }

    FakeChatEndpoint endpoint_;
    std::shared_ptr<AIProviderStore> store_ = AIProviderStore::create(
        UserDefaults::inMemory(), std::make_shared<AIProviderKeychain>("svc", std::make_shared<InMemorySecretStore>()));
    AIProviderRuntimeService runtime_{store_};
    std::shared_ptr<AllowingAlerts> alerts_ = std::make_shared<AllowingAlerts>();
    // Text recognition takes tens of seconds on a loaded machine; its own tests cover it. Set
    // before launch(): another recogniser.
    AgentObservationSource::Recognizer recognize_ = [](const PixelBuffer&, std::stop_token) {
        return std::vector<AgentRecognizedText>{};
    };
    // Set before launch(): the approval sheets are the window's own message boxes, for the test
    // to answer, rather than answered at once.
    bool windowSheets_ = false;
    SerialQueue queries_{"tessaray.test.agent"};
    std::shared_ptr<PhoneAgentServices> agent_;
};

}  // namespace tessaray::testing
