#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tessaray {

class PixelBuffer;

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

    virtual ~LocalAPIService() = default;
    // Only loopback clients unless true; applied before the first start.
    virtual void setAllowRemote(bool allow) = 0;
    // Installs the gate slots with the server's provider and handler callbacks.
    virtual void installHandlers(GateSlots slots) = 0;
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
};

// The one H.264 stream encoder, fed capture frames while an H.264 client is connected.
class H264StreamEncoding {
public:
    virtual ~H264StreamEncoding() = default;
    // On the caller's queue; packets go to the server's H.264 subscribers.
    virtual void encode(const PixelBuffer& frame) = 0;
};

}  // namespace tessaray
