#pragma once

#include "Platform/Media/PixelBuffer.h"
#include "TessarayApp/Mirror/TouchMap.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaray {

class AIPhoneAgentService;
class ControlClient;

// The one local API server of the process, as the controller configures, starts and stops it.
class LocalAPIService {
public:
    // The device action gate as the server's routes take it. Each answers false once the
    // controller is gone.
    struct GateSlots {
        std::function<bool()> beginControlAction;
        std::function<bool()> endControlAction;
        std::function<bool()> beginWorkflowPlayback;
        std::function<bool()> endWorkflowPlayback;
        // Whether direct input may go out now (no exclusive owner); the WebSocket commands that
        // press yield to an owner, as input on the mirror does.
        std::function<bool()> allowsManualInput;
    };

    // What the agent-run handler reads of the controller when a request comes.
    struct AgentRunHost {
        // The first frame of the current boot has been shown.
        bool revealed = false;
        // None until the agent service exists.
        std::shared_ptr<AIPhoneAgentService> service;
    };

    // What the controller reports and offers to the routes, read at each call. Each holds the
    // controller weakly; once it is gone the control client, the frame and the agent-run host are
    // none, the touch mode portrait and the status an empty object.
    struct Providers {
        // The control client while the current boot's first frame is on screen, else none.
        std::function<std::shared_ptr<ControlClient>()> control;
        std::function<TouchMap::Mode()> touchMode;
        // The status dictionary that the status route extends.
        std::function<nlohmann::json()> status;
        // The newest screen-capture frame; none before the first one.
        std::function<std::optional<PixelBuffer>()> latestFrame;
        std::function<std::optional<AgentRunHost>()> agentRun;
    };

    virtual ~LocalAPIService() = default;
    // Applies the user's remote-access setting (off unless the user turned it on): only loopback
    // clients while it is off. Called before the first start.
    virtual void applyRemoteAccessSetting() = 0;
    // Installs the gate slots with the server's provider and handler callbacks.
    virtual void installHandlers(GateSlots slots) = 0;
    // Replaces the providers that the routes, the frame replies and the agent-run handler read.
    virtual void installProviders(Providers providers) = 0;
    // Listens on `port` unless it already does; "LocalAPI: cannot bind :" and the port on standard
    // error when it cannot.
    virtual void start(std::uint16_t port) = 0;
    virtual void stop() = 0;
    // The port of the latest start(), 8090 before the first.
    virtual std::uint16_t port() const = 0;
    virtual bool isRunning() const = 0;
    // Whether stream clients wait for H.264 packets or JPEG frames.
    virtual bool hasH264Subscribers() const = 0;
    virtual bool hasFrameSubscribers() const = 0;
    virtual void pushFrame(std::string jpeg) = 0;

    // Called on any thread after the server became ready or stopped; the receiver reads
    // isRunning() and port(). Installed before the first start().
    std::function<void()> onStateChanged;
};

// The one H.264 stream encoder, fed capture frames while an H.264 client is connected.
class H264StreamEncoding {
public:
    virtual ~H264StreamEncoding() = default;
    // On the caller's queue; packets go to the server's H.264 subscribers.
    virtual void encode(const PixelBuffer& frame) = 0;
};

}  // namespace tessaray
