/*
 * Checks the agent's services from the panel's side, without a working provider. The first test
 * turns run records into AgentPanelSnapshot values directly. The fixture then joins
 * PhoneAgentServices, a real AgentPanel and a service whose provider lookup throws, and follows
 * refusals and failed starts to the panel's status line and the status chip. Tests must call
 * configure() before there is a service; one leaves it out to see the panel report that. `main`
 * runs only when a test drives it, while the service's own queues run in real time, which is why
 * pump() alternates between running and sleeping.
 */
#include "Platform/Desktop/FakeBeeper.h"
#include "Support/Executor.h"
#include "TessarayApp/Agent/AgentIntegrationError.h"
#include "TessarayApp/AgentApp/AgentPanel.h"
#include "TessarayApp/AgentApp/AgentPanelSnapshots.h"
#include "TessarayApp/AgentApp/PhoneAgentServices.h"
#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Providers/AgentProviderError.h"

#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <thread>

namespace tessaray {
namespace {

// A run in the middle of step 3, with two log lines and one planned action. Summary and error are
// left unset, so the detail has to come from the step.
AgentRunSnapshot runRecord() {
    AgentRunSnapshot run;
    run.status = AgentRunStatus::acting;
    run.step = 3;
    AgentRunLog queued;
    queued.status = AgentRunStatus::queued;
    queued.message = "Run queued";
    AgentRunLog acting;
    acting.status = AgentRunStatus::acting;
    acting.message = "Executing 1-action micro-plan";
    run.logs = {queued, acting};
    AgentRunActionEvent planned;
    planned.sequence = 7;
    planned.phase = AgentRunActionEvent::Phase::planned;
    planned.step = 3;
    planned.description = "tap x=0.500 y=0.250";
    run.actions = {planned};
    return run;
}

// The detail line depends on how far the run has got: a hint while idle, the provider lookup while
// starting, the step while running, then the summary, and the error ahead of the summary. The
// state keeps its raw name, as in "max_steps_reached"; the panel is what turns it into words.
TEST(AgentPanelSnapshots, TheServiceAsThePanelShowsIt) {
    AIProviderProfile lmStudio;
    lmStudio.preset = AIProviderPreset::lmStudio;
    AIProviderProfile screenshots;
    screenshots.preset = AIProviderPreset::openAICompatible;
    screenshots.allowsScreenshots = true;

    const auto unavailable = AgentPanelSnapshots::unavailable();
    EXPECT_EQ(unavailable, (AgentPanelSnapshot{"Unavailable", "Agent service is not initialized", {}, {}, false, "\u2014",
                                               "Checkpoint plans \u00B7 up to 3 safe actions",
                                               "Trusted app state + local OCR \u00B7 lowest latency"}));

    const auto idle = AgentPanelSnapshots::of(std::nullopt, false, "Not configured", std::nullopt);
    EXPECT_EQ(idle.state, "idle");
    EXPECT_EQ(idle.detail, "Enter a goal to begin");
    EXPECT_FALSE(idle.running);
    // There is no run record yet, but the starting flag alone already makes the snapshot count as
    // running. The LM Studio preset also brings a mode line of its own.
    const auto starting = AgentPanelSnapshots::of(std::nullopt, true, "Local", lmStudio);
    EXPECT_EQ(starting.state, "starting");
    EXPECT_EQ(starting.detail, "Resolving the selected provider");
    EXPECT_TRUE(starting.running);
    EXPECT_EQ(starting.mode, "LM Studio checkpoints \u00B7 \u22643 actions \u00B7 reasoning None");
    EXPECT_EQ(starting.vision, "Trusted app state + local OCR \u00B7 lowest latency");

    auto run = runRecord();
    // The profile allows screenshots, which changes the vision line; the mode line is the same as
    // without a profile.
    const auto acting = AgentPanelSnapshots::of(run, false, "Local \u00B7 qwen", screenshots);
    EXPECT_EQ(acting.state, "acting");
    EXPECT_EQ(acting.detail, "step 3");
    EXPECT_EQ(acting.logs, (std::vector<std::string>{"[queued] Run queued", "[acting] Executing 1-action micro-plan"}));
    EXPECT_EQ(acting.actions,
              std::vector<std::string>{"#7 \u00B7 planned \u00B7 step 3 \u00B7 tap x=0.500 y=0.250"});
    EXPECT_TRUE(acting.running);
    EXPECT_EQ(acting.provider, "Local \u00B7 qwen");
    EXPECT_EQ(acting.mode, "Checkpoint plans \u00B7 up to 3 safe actions");
    EXPECT_EQ(acting.vision, "Trusted app state + screenshots \u00B7 higher latency");

    // While the run observes, the observation says what it is doing.
    run.status = AgentRunStatus::observing;
    // The observation's text is appended to the step and does not replace it.
    EXPECT_EQ(AgentPanelSnapshots::of(run, false, "", std::nullopt, std::nullopt,
                                      std::string(AgentObservationSource::readingText))
                  .detail,
              "step 3 \u00B7 Reading the screen's text");
    run.status = AgentRunStatus::maxStepsReached;
    run.summary = "Opened";
    EXPECT_EQ(AgentPanelSnapshots::of(run, false, "", std::nullopt).detail, "Opened");
    EXPECT_EQ(AgentPanelSnapshots::of(run, false, "", std::nullopt).state, "max_steps_reached");
    EXPECT_FALSE(AgentPanelSnapshots::of(run, false, "", std::nullopt).running);
    // The summary is still set, so this shows that an error takes precedence over it.
    run.error = "Run failed: boom";
    EXPECT_EQ(AgentPanelSnapshots::of(run, false, "", std::nullopt).detail, "Run failed: boom");
}

// Used both to throw the provider's error and to build the text expected in the panel, so the two
// cannot drift apart.
constexpr const char* noModel = "Select a chat/tool-capable model in AI Provider settings first.";

// The services on a virtual main thread, with a service whose provider cannot be resolved.
class PhoneAgentServicesTest : public ::testing::Test {
protected:
    PhoneAgentServicesTest() {
        PhoneAgentServices::Options options;
        options.main = &main;
        // Frame work shares the main executor, so it too runs only when a test runs `main`, on the
        // test's own thread.
        options.frameWorkers = &main;
        options.beeper = &beeper;
        // Both flags are read through the fixture at each call, so a test can change them after
        // the services have been created.
        options.isWorkflowPlaying = [this] { return playing; };
        options.isWorkflowRecording = [this] { return recording; };
        options.selectedProfile = [] { return std::optional<AIProviderProfile>(); };
        options.makeService = [this](AIPhoneAgentService::ObservationSource observe, AIPhoneAgentService::ActionExecutor act) {
            // Keeps copies of the two bridges handed to the service, so that a test can call them
            // directly without a run.
            observeSource = observe;
            executeBatch = act;
            return std::make_shared<AIPhoneAgentService>(
                []() -> Task<AIPhoneAgentService::ResolvedProvider> {
                    // The co_return after the throw is never reached, but it makes this lambda a
                    // coroutine. The error therefore travels in the Task to whoever awaits it and
                    // is not thrown at the call.
                    throw AgentProviderError::invalidConfiguration(noModel);
                    co_return AIPhoneAgentService::ResolvedProvider{};
                },
                [] { return std::optional<AIProviderProfile>(); }, observe, act);
        };
        services = PhoneAgentServices::create(std::move(options));
        view = services->makePanel();
        panel = PhoneAgentServices::panelOf(*view);
        host.showStatusMessage = [this](const std::string& message) {
            chip.push_back(message);
            // What the panel said at that moment; its next snapshot replaces it.
            statusWithChip = {status(), statusColor()};
        };
        // The panel is wired while there is still no service; each test decides whether and with
        // which host to call configure().
        services->wirePanel(*view, host);
    }

    // Runs the main thread until `done`, while the service's own queues answer.
    void pump(const std::function<bool()>& done) {
        // Gives up after 1000 rounds of at least 2 ms, about two seconds, without reporting it, so
        // the caller has to check the outcome. A `done` that never turns true makes it wait the
        // whole time. Virtual time does not move here.
        for (int i = 0; i < 1000 && !done(); ++i) {
            main.runUntilIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::string status() const { return panel->statusLabel()->text().toStdString(); }
    QColor statusColor() const { return panel->statusLabel()->palette().color(QPalette::WindowText); }

    VirtualClock clock;
    ManualExecutor main{clock};
    FakeBeeper beeper;
    bool playing = false;
    bool recording = false;
    AIPhoneAgentService::ObservationSource observeSource;
    AIPhoneAgentService::ActionExecutor executeBatch;
    std::shared_ptr<PhoneAgentServices> services;
    std::shared_ptr<AgentPanelView> view;
    AgentPanel* panel = nullptr;
    AgentServices::Host host;
    std::vector<std::string> chip;
    std::pair<std::string, QColor> statusWithChip;
};

TEST_F(PhoneAgentServicesTest, WithoutTheServiceNothingStartsAndThePanelSaysSo) {
    ASSERT_NE(panel, nullptr);
    panel->goalField()->setText(QStringLiteral("Open Notes"));
    panel->runClicked();
    main.runUntilIdle();
    EXPECT_EQ(status(), "Unavailable \u00B7 Agent service is not initialized");
    // The panel switches to running as soon as Run is clicked, so the snapshot that reports the
    // missing service also has to undo that.
    EXPECT_FALSE(panel->isRunActive());
    EXPECT_FALSE(services->isRunActive());
    EXPECT_TRUE(chip.empty());
}

// Playback is checked before recording: with both flags set, the playback message wins. A refusal
// shows in the panel only and leaves the status chip alone.
TEST_F(PhoneAgentServicesTest, RunIsRefusedWhileAWorkflowPlaysOrRecords) {
    services->configure(host);
    struct Case {
        bool playing;
        bool recording;
        const char* refusal;
    };
    const Case cases[] = {
        {true, true, "Stop workflow playback before starting an AI run."},
        {false, true, "Stop workflow recording before starting an AI run."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        playing = c.playing;
        recording = c.recording;
        panel->goalField()->setText(QStringLiteral("Open Notes"));
        panel->runClicked();
        // Checked before the main thread runs, so the refusal must be there as soon as
        // runClicked() returns.
        EXPECT_EQ(status(), c.refusal);
        EXPECT_EQ(statusColor(), Colors::systemRed());
        EXPECT_FALSE(services->isRunActive());
        // The panel's snapshot request is still out; it is answered on the next turn.
        main.runUntilIdle();
    }
    EXPECT_TRUE(chip.empty());
}

TEST_F(PhoneAgentServicesTest, AFailedStartIsShownInRedAndOnTheStatusChip) {
    services->configure(host);
    panel->goalField()->setText(QStringLiteral("Open Notes"));
    panel->runClicked();
    // The provider lookup has not run on the main thread yet, so the panel shows its own interim
    // text in the ordinary secondary colour.
    EXPECT_EQ(status(), "Starting\u2026");
    EXPECT_EQ(statusColor(), Colors::secondaryLabel());
    pump([&] { return !chip.empty(); });
    EXPECT_EQ(chip, std::vector<std::string>{"agent failed to start"});
    // Compares the text noted when the chip message arrived. It is the bare error; the snapshots
    // that follow put "failed" in front of it.
    EXPECT_EQ(statusWithChip.first, AgentProviderError::invalidConfiguration(noModel).description());
    EXPECT_EQ(statusWithChip.second, Colors::systemRed());
    EXPECT_FALSE(services->isRunActive());

    // The panel's next polls (Stop asks for one) keep saying why, until the next Run.
    for (int poll = 0; poll < 2; ++poll) {
        panel->stopClicked();
        // Waits the full two seconds on purpose: a late snapshot that wiped out the reason would
        // show up by then.
        pump([] { return false; });
        EXPECT_EQ(status(), "failed \u00B7 " + AgentProviderError::invalidConfiguration(noModel).description());
        EXPECT_EQ(statusColor(), Colors::systemRed());
    }
    // A Run that is refused also replaces the remembered failure, so the next snapshot gives the
    // new reason and not the earlier provider error.
    recording = true;
    panel->runClicked();
    panel->stopClicked();
    pump([] { return false; });
    EXPECT_EQ(status(), "failed \u00B7 Stop workflow recording before starting an AI run.");
}

TEST_F(PhoneAgentServicesTest, OnceTheControllerIsGoneTheBridgesSaySo) {
    // The controller's hooks answer none once it is gone; so do empty ones.
    services->configure(AgentServices::Host{});
    // configure() must already have built the service, since the bridges are saved when
    // makeService is called.
    ASSERT_TRUE(observeSource && executeBatch);
    // The bridges run on a queue of their own while pump() keeps the main thread going. Waiting in
    // get() before they are done would hold the very thread that runs `main`.
    SerialQueue caller{"test.agent-bridges"};
    auto observation = spawn(caller, observeSource(false));
    auto batch = spawn(caller, executeBatch({AgentPhoneAction::wait(10)}));
    pump([&] { return observation.isDone() && batch.isDone(); });
    // get() rethrows what ended the task. A task that ended normally gives nullopt, which matches
    // neither expected kind, and an exception of another type passes through and fails the test.
    const auto kindOf = [](const auto& handle) -> std::optional<AgentIntegrationError::Kind> {
        try {
            handle.get();
        } catch (const AgentIntegrationError& error) {
            return error.kind();
        }
        return std::nullopt;
    };
    EXPECT_EQ(kindOf(observation), AgentIntegrationError::Kind::noLiveFrame);
    // Even a batch that only waits is refused without a connection.
    EXPECT_EQ(kindOf(batch), AgentIntegrationError::Kind::notConnected);
}

}  // namespace
}  // namespace tessaray
