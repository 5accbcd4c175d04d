// The controller's side of the local API: what its providers read of the controller at each call.
#include "TessarayApp/App/AppDelegate.h"

#include "TessarayApp/Mirror/FrameView.h"

namespace tessaray {

LocalAPIService::Providers AppDelegate::localAPIProviders() {
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    LocalAPIService::Providers providers;
    providers.control = [weak]() -> std::shared_ptr<ControlClient> {
        const auto self = weak.lock();
        if (!self) return nullptr;
        // Before the boot's first frame the phone may not take input yet, and a stalled phone
        // takes none: the routes say so.
        self->judgePhoneLiveness();
        if (!self->didRevealMirror() || self->phoneStalled_) return nullptr;
        return self->control_;
    };
    providers.touchMode = [weak] {
        const auto self = weak.lock();
        return self && self->mirrorView_ ? self->mirrorView_->touchMode() : TouchMap::Mode::portrait;
    };
    providers.status = [weak] {
        const auto self = weak.lock();
        if (!self) return nlohmann::json::object();
        self->judgePhoneLiveness();
        return self->localAPIStatus();
    };
    providers.latestFrame = [weak]() -> std::optional<PixelBuffer> {
        const auto self = weak.lock();
        if (!self || !self->mirrorView_) return std::nullopt;
        return self->mirrorView_->lastPixelBuffer();
    };
    providers.agentRun = [weak]() -> std::optional<LocalAPIService::AgentRunHost> {
        const auto self = weak.lock();
        if (!self) return std::nullopt;
        const auto& agent = self->dependencies_.neighbours.agent;
        return LocalAPIService::AgentRunHost{self->didRevealMirror(), agent ? agent->service() : nullptr};
    };
    return providers;
}

nlohmann::json AppDelegate::localAPIStatus() const {
    const auto currentSession = session();
    const auto& video = dependencies_.video;
    const auto figures = video ? video->figures() : VideoSources::Figures{};
    const std::optional<double> captureFps = figures.hasCapture ? std::optional(figures.captureFps) : std::nullopt;
    const auto& api = dependencies_.neighbours.localAPI;
    nlohmann::json status = nlohmann::json::object();
    // A stalled phone is not connected, whatever it showed last; its rates are what arrives.
    status["connected"] = didRevealMirror() && !phoneStalled_;
    status["stalled"] = phoneStalled_;
    status["device"] = cachedDeviceName_;
    status["codec"] = codecLabel_;
    status["state"] = connectionState_.title();
    status["engineAlive"] = currentSession && currentSession->isAlive();
    // Integers where there is nothing to count, as the status has always shown them.
    status["displayFps"] = mirrorView_ && !phoneStalled_ ? nlohmann::json(mirrorView_->fps()) : nlohmann::json(0);
    status["captureFps"] = captureFps && !phoneStalled_ ? nlohmann::json(*captureFps) : nlohmann::json(0);
    status["apiPort"] = api ? api->port() : apiPort();
    return status;
}

}  // namespace tessaray
