/*
 * Connects the application to the local API server: it fills the server's slots with closures over
 * the application's hooks, and passes start, stop, frames and queries straight through. The
 * closures hold copies or shared ownership of what they need and never this object. Both frame
 * providers share one Frames, whose encoder they use in turn. Requests for an agent run are given
 * a snapshot of the application's state and handed to AgentRunHandler.
 */
#include "TessarayApp/LocalAPIHost/ServerLocalAPIService.h"

#include "Platform/Defaults/UserDefaults.h"
#include "TessarayApp/Agent/AIPhoneAgentService.h"
#include "TessarayApp/LocalAPI/LocalAPIRemoteAccess.h"
#include "TessarayApp/LocalAPIHost/AgentRunHandler.h"
#include "TessarayApp/LocalAPIHost/StudioPage.h"
#include "TessarayApp/Workflows/WorkflowPlayer.h"
#include "TessarayApp/Workflows/WorkflowRecorder.h"

namespace tessaray {
namespace {

// The service stays alive until its start has answered.
Task<UUID> startRun(std::shared_ptr<AIPhoneAgentService> service, std::string goal, std::int64_t maxSteps) {
    auto started = service->start(std::move(goal), maxSteps);
    co_return co_await std::move(started);
}

}  // namespace

ServerLocalAPIService::ServerLocalAPIService(LocalAPIServer& server) : ServerLocalAPIService(server, Options{}) {}

// A workflow check missing from the options falls back to the shared player or recorder, which is
// then asked anew at each call rather than once here.
ServerLocalAPIService::ServerLocalAPIService(LocalAPIServer& server, Options options)
    : server_(server),
      frames_(std::make_shared<Frames>(std::move(options.frameFile))),
      workflowPlaying_(options.workflowPlaying ? std::move(options.workflowPlaying)
                                               : [] { return WorkflowPlayer::shared().isPlaying(); }),
      workflowRecording_(options.workflowRecording ? std::move(options.workflowRecording)
                                                   : [] { return WorkflowRecorder::shared().isRecording(); }),
      defaults_(std::move(options.defaults)) {
    server_.studioPage = StudioPage::html();
}

void ServerLocalAPIService::applyRemoteAccessSetting() {
    // The setting is read at this call only; a later change reaches the server when this is called
    // again. Defaults given in the options take precedence over the standard ones.
    server_.allowRemote = LocalAPIRemoteAccess::allowRemote(defaults_ ? *defaults_ : *UserDefaults::standard());
}

void ServerLocalAPIService::installHandlers(GateSlots gate) {
    LocalAPISlots& slots = server_.slots();
    slots.beginControlAction = std::move(gate.beginControlAction);
    // Wrapped so that the slot can be called even when the gate gave no end hook. The other two
    // hooks are passed on as they are, empty or not.
    slots.endControlAction = [end = std::move(gate.endControlAction)] {
        if (end) end();
    };
    // The viewers' direct input yields to an exclusive owner of the phone.
    slots.allowsManualInput = std::move(gate.allowsManualInput);
    // No route plays workflows, so the playback hooks are not offered to the server.
}

void ServerLocalAPIService::installProviders(Providers providers) {
    LocalAPISlots& slots = server_.slots();
    slots.controlProvider = std::move(providers.control);
    slots.touchModeProvider = std::move(providers.touchMode);
    slots.statusProvider = std::move(providers.status);
    // latestFrame is copied, not moved, because the raw provider below needs it too. The shared
    // pointer keeps the file and the encoder alive as long as either closure exists.
    slots.frameProvider = [frames = frames_, latest = providers.latestFrame](std::int64_t maxWidth,
                                                                              const std::string& format) {
        const auto frame = latest ? latest() : std::nullopt;
        // The width goes in unbounded, since write() applies widthBound() itself; the raw provider
        // calls the encoder directly and has to do it on its own.
        return frame ? frames->file.write(*frame, maxWidth, format, frames->encoder) : std::nullopt;
    };
    slots.rawFrameProvider = [frames = frames_, latest = providers.latestFrame](std::int64_t maxWidth) {
        const auto frame = latest ? latest() : std::nullopt;
        // The type is spelled out because a lambda's return statements must all deduce the same
        // one, which a bare nullopt would not.
        if (!frame) return std::optional<std::string>();
        const auto bytes = frames->encoder.encode(*frame, widthBound(maxWidth), ImageFileWriter::Format::jpeg, jpegQuality);
        return bytes ? std::optional<std::string>(std::in_place, bytes->begin(), bytes->end()) : std::nullopt;
    };
    slots.agentRunHandler = [agentRun = std::move(providers.agentRun), playing = workflowPlaying_,
                             recording = workflowRecording_](nlohmann::json body) {
        // The application's state is read now, on the main thread, before the handler awaits.
        std::optional<AgentRunHandler::Context> context;
        // Without a hook, or when it answers none, the context stays empty and the handler replies
        // 503 "app unavailable". A host without a service still gets a context, but with `start`
        // empty, which gives "phone agent is unavailable".
        if (const auto host = agentRun ? agentRun() : std::nullopt) {
            context.emplace();
            context->revealed = host->revealed;
            if (auto service = host->service) {
                // This lambda is not a coroutine itself: a coroutine's captures live in the lambda
                // object, which may be gone when it resumes. startRun takes the service by value
                // and so holds it in its own frame.
                context->start = [service = std::move(service)](std::string goal, std::int64_t maxSteps) {
                    return startRun(service, std::move(goal), maxSteps);
                };
            }
            context->workflowPlaying = playing();
            context->workflowRecording = recording();
        }
        return AgentRunHandler::agentRunResult(std::move(context), std::move(body));
    };
}

// The server's start and stop are settled when they return: the listener is bound or failed.
void ServerLocalAPIService::start(std::uint16_t port) {
    server_.start(port);
    // Called after the server has settled and whether or not the bind succeeded; it is told no
    // outcome, so a listener has to ask isRunning().
    if (onStateChanged) onStateChanged();
}

void ServerLocalAPIService::stop() {
    server_.stop();
    // Comes after the stop, so a listener that queries the service sees the stopped state.
    if (onStateChanged) onStateChanged();
}

std::uint16_t ServerLocalAPIService::port() const { return server_.port(); }

bool ServerLocalAPIService::isRunning() const { return server_.isRunning(); }

bool ServerLocalAPIService::hasH264Subscribers() const { return server_.hasH264Subscribers(); }

bool ServerLocalAPIService::hasFrameSubscribers() const { return server_.hasFrameSubscribers(); }

void ServerLocalAPIService::pushFrame(std::string jpeg) { server_.pushFrame(std::move(jpeg)); }

}  // namespace tessaray
