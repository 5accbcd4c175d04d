/*
 * Builds the agent service with the bridges it observes and acts through, and connects a panel to
 * it. configure() makes the service; until then Run does nothing and polls report the service as
 * unavailable. Run first checks for a refusal and then starts the service on the main executor,
 * Stop cancels on the query queue, and each poll reads the run back as a snapshot. A start failure
 * is kept under a lock, so that later polls go on showing it. The panel's callbacks refer to this
 * object weakly and do not keep it alive.
 */
#include "TessarayApp/AgentApp/PhoneAgentServices.h"

#include "Platform/Desktop/Qt/MessageBoxAlerts.h"
#include "TessarayApp/Agent/AgentIntegrationError.h"
#include "TessarayApp/Agent/AgentRunRefusal.h"
#include "TessarayApp/AgentApp/AgentPanel.h"
#include "TessarayApp/AgentApp/AgentPanelSnapshots.h"
#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Providers/AIProviderRuntimeService.h"
#include "TessarayApp/Providers/AIProviderStore.h"
#include "TessarayApp/Workflows/WorkflowPlayer.h"
#include "TessarayApp/Workflows/WorkflowRecorder.h"

#include <QPointer>

namespace tessaray {

namespace {

// The panel as the controller holds it: the sidebar's layout owns the widget once it is placed.
class AgentPanelHandle final : public AgentPanelView, public std::enable_shared_from_this<AgentPanelHandle> {
public:
    explicit AgentPanelHandle(AgentPanel* panel) : panel_(panel) {}
    // A panel without a parent has nobody else to delete it, so the handle does; a placed one is
    // left to its parent. panel_ turns null if Qt destroyed the widget first, which rules out a
    // second delete.
    ~AgentPanelHandle() override {
        if (panel_ && !panel_->parent()) delete panel_.data();
    }
    QWidget* widget() override { return panel_; }
    void useEmbeddedPresentation() override {
        if (panel_) panel_->useEmbeddedPresentation();
    }
    void setPresentationActive(bool active) override {
        if (panel_) panel_->setPresentationActive(active);
    }
    AgentPanel* panel() const { return panel_; }

private:
    QPointer<AgentPanel> panel_;
};

// The service's callback knows the source only weakly. Locking it here keeps it alive in the
// coroutine until the observation is done; a source already gone is reported as no live frame.
Task<AgentPhoneObservation> observe(std::weak_ptr<AgentObservationSource> weak, bool includeScreenshot) {
    const auto source = weak.lock();
    if (!source) throw AgentIntegrationError(AgentIntegrationError::Kind::noLiveFrame);
    co_return co_await source->makeAgentObservation(includeScreenshot);
}

Task<AgentActionExecutionResult> execute(std::weak_ptr<AgentActionExecutor> weak, std::vector<AgentPhoneAction> batch) {
    const auto executor = weak.lock();
    if (!executor) throw AgentIntegrationError(AgentIntegrationError::Kind::notConnected);
    co_return co_await executor->executeAgentActionsAndSettle(std::move(batch));
}

Task<bool> runIsActive(std::shared_ptr<AIPhoneAgentService> service) {
    // Asked before the record, so a start that completes between the two calls can still show up
    // as a running run.
    const bool starting = co_await service->isStarting();
    const auto run = co_await service->snapshot();
    co_return starting || (run && run->isRunning());
}

Task<> cancelIgnoringErrors(std::shared_ptr<AIPhoneAgentService> service) {
    try {
        co_await service->cancel(std::nullopt);
    } catch (...) {
        // Nothing to stop is not worth a word.
    }
}

}  // namespace

std::shared_ptr<PhoneAgentServices> PhoneAgentServices::create(Options options) {
    return std::shared_ptr<PhoneAgentServices>(new PhoneAgentServices(std::move(options)));
}

PhoneAgentServices::PhoneAgentServices(Options options)
    : options_(std::move(options)), queries_(std::make_unique<SerialQueue>("tessaray.agent-queries")) {
    // Only a pool made here is owned; one passed in is held as a plain pointer and must outlive
    // its use.
    if (!options_.frameWorkers) {
        ownWorkers_ = std::make_unique<WorkerPool>("tessaray.agent-frames", 2, QueuePriority::userInitiated);
        options_.frameWorkers = ownWorkers_.get();
    }
    if (!options_.alertsForWindow)
        options_.alertsForWindow = [](QWidget* window) { return std::make_shared<MessageBoxAlerts>(window); };
    if (!options_.makeService) {
        options_.makeService = [](AIPhoneAgentService::ObservationSource observe, AIPhoneAgentService::ActionExecutor act) {
            return std::make_shared<AIPhoneAgentService>(AIProviderRuntimeService::shared(), AIProviderStore::shared(),
                                                         std::move(observe), std::move(act));
        };
    }
    if (!options_.selectedProfile) options_.selectedProfile = [] { return AIProviderStore::shared()->selectedProfile(); };
    if (!options_.isWorkflowPlaying) options_.isWorkflowPlaying = [] { return WorkflowPlayer::shared().isPlaying(); };
    if (!options_.isWorkflowRecording) options_.isWorkflowRecording = [] { return WorkflowRecorder::shared().isRecording(); };
}

PhoneAgentServices::~PhoneAgentServices() {
    // The service's runs end before the bridges they call go.
    service_.store(nullptr);
    // Queued stops and activity queries hold their own references to the service, so dropping
    // service_ is not enough for them; their queue is shut down as well.
    queries_->shutdown();
}

AgentPanel* PhoneAgentServices::panelOf(AgentPanelView& view) {
    const auto* handle = dynamic_cast<AgentPanelHandle*>(&view);
    return handle ? handle->panel() : nullptr;
}

std::shared_ptr<AgentPanelView> PhoneAgentServices::makePanel() {
    auto handle = std::make_shared<AgentPanelHandle>(new AgentPanel(*options_.main, options_.beeper));
    // A strong reference here would let the panel's callback keep its own handle alive, and a
    // panel that was never placed would not be deleted.
    handle->panel()->onClose = [weak = std::weak_ptr<AgentPanelHandle>(handle)] {
        const auto owner = weak.lock();
        if (owner && owner->onClose) owner->onClose();
    };
    return handle;
}

void PhoneAgentServices::wirePanel(AgentPanelView& view, Host host) {
    AgentPanel* panel = panelOf(view);
    if (!panel) return;
    const std::weak_ptr<PhoneAgentServices> weak = weak_from_this();
    panel->onConfigure = [showSettings = host.showProviderSettings] {
        if (showSettings) showSettings();
    };
    panel->onRun = [weak, panel = QPointer<AgentPanel>(panel), host](const std::string& goal, std::int64_t steps) {
        const auto self = weak.lock();
        if (self && panel) self->run(*panel, host, goal, steps);
    };
    panel->onStop = [weak] {
        const auto self = weak.lock();
        if (!self) return;
        if (auto service = self->service_.load()) spawnDetached(*self->queries_, cancelIgnoringErrors(std::move(service)));
    };
    panel->snapshotProvider = [weak]() -> Task<AgentPanelSnapshot> {
        const auto self = weak.lock();
        if (!self) return []() -> Task<AgentPanelSnapshot> { co_return AgentPanelSnapshots::unavailable(); }();
        return self->panelSnapshot();
    };
}

void PhoneAgentServices::run(AgentPanel& panel, const Host& host, const std::string& goal, std::int64_t steps) {
    auto service = service_.load();
    if (!service) return;
    // Cleared before the check, so that an old failure does not linger over a new attempt; a
    // refusal then puts its own text in place.
    setStartFailure(std::nullopt);
    if (const auto refusal = agentRunRefusal(options_.isWorkflowPlaying(), options_.isWorkflowRecording())) {
        setStartFailure(std::string(*refusal));
        // This shows the refusal at once, and the failure stored above makes the next poll repeat
        // it instead of overwriting it with the idle text.
        panel.setStatus(QString::fromUtf8(refusal->data(), static_cast<qsizetype>(refusal->size())), Colors::systemRed());
        return;
    }
    panel.setStatus(QStringLiteral("Starting\u2026"), Colors::secondaryLabel());
    spawnDetached(*options_.main, startRun(weak_from_this(), std::move(service), goal, steps, &panel, host.showStatusMessage));
}

// The arguments are owned or weak because the coroutine can outlast run(). Owner and panel may
// each vanish while the start is awaited, so they are checked separately afterwards. Success
// leaves the display to the next poll; a failure is stored, shown and passed to the host's status
// message.
Task<> PhoneAgentServices::startRun(std::weak_ptr<PhoneAgentServices> owner, std::shared_ptr<AIPhoneAgentService> service,
                                    std::string goal, std::int64_t steps, QPointer<AgentPanel> panel,
                                    std::function<void(const std::string&)> showStatusMessage) {
    std::string failure;
    try {
        co_await service->start(std::move(goal), steps);
        co_return;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (const auto self = owner.lock()) self->setStartFailure(failure);
    if (panel) panel->setStatus(QString::fromStdString(failure), Colors::systemRed());
    if (showStatusMessage) showStatusMessage("agent failed to start");
}

void PhoneAgentServices::setStartFailure(std::optional<std::string> failure) {
    std::lock_guard lock(startFailureLock_);
    startFailure_ = std::move(failure);
}

std::optional<std::string> PhoneAgentServices::startFailure() const {
    std::lock_guard lock(startFailureLock_);
    return startFailure_;
}

// The service gets weak references to the bridges; observations_ and executor_ are what keep them
// alive between calls. On a second call the new service is stored before the old bridges are let
// go.
void PhoneAgentServices::configure(Host host) {
    auto appHost = std::make_shared<ControllerAgentHost>(std::move(host), options_.alertsForWindow);
    auto observations = std::make_shared<AgentObservationSource>(appHost, *options_.main, *options_.frameWorkers,
                                                                 options_.recognize);
    auto executor = std::make_shared<AgentActionExecutor>(appHost, observations, *options_.main);
    service_.store(options_.makeService(
        [weak = std::weak_ptr<AgentObservationSource>(observations)](bool includeScreenshot) {
            return observe(weak, includeScreenshot);
        },
        [weak = std::weak_ptr<AgentActionExecutor>(executor)](std::vector<AgentPhoneAction> batch) {
            return execute(weak, std::move(batch));
        }));
    observations_ = std::move(observations);
    executor_ = std::move(executor);
}

// Blocks the caller until the query has answered. Running it on queries_ and not on the main
// executor keeps a caller on the main thread from waiting for work queued behind itself.
bool PhoneAgentServices::isRunActive() const {
    const auto service = service_.load();
    if (!service) return false;
    return spawn(*queries_, runIsActive(service)).get();
}

Task<AgentPanelSnapshot> PhoneAgentServices::panelSnapshot() {
    const auto service = service_.load();
    if (!service) co_return AgentPanelSnapshots::unavailable();
    const auto selected = options_.selectedProfile();
    // Copied before the first co_await, because configure() may replace the member while this is
    // suspended; the copy keeps the source alive for phase() at the end.
    const auto observations = observations_;
    std::string label = co_await service->currentProviderLabel();
    const auto run = co_await service->snapshot();
    const bool starting = co_await service->isStarting();
    // A run started meanwhile (from the local API, say) replaces the failure for good.
    if (run && run->isRunning()) setStartFailure(std::nullopt);
    co_return AgentPanelSnapshots::of(run, starting, std::move(label), selected, startFailure(),
                                      observations ? observations->phase() : std::nullopt);
}

}  // namespace tessaray
