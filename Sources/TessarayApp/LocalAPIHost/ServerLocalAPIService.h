#pragma once

#include "TessarayApp/App/LocalAPIService.h"
#include "TessarayApp/LocalAPI/LocalAPIServer.h"
#include "TessarayApp/LocalAPIHost/LiveFrameFile.h"

#include <functional>
#include <memory>

namespace tessaray {

class UserDefaults;

// The application's local API on a LocalAPIServer: the controller's gate hooks and providers
// become the server's slots, with the frame file, the JPEG frame and the agent-run handler made
// here, and the studio page is served. Main thread, but for the stream queries.
class ServerLocalAPIService final : public LocalAPIService {
public:
    struct Options {
        LiveFrameFile frameFile{LiveFrameFile::defaultFolder()};
        // Whether a workflow plays or records now; the shared player's and recorder's when empty.
        std::function<bool()> workflowPlaying;
        std::function<bool()> workflowRecording;
        // Where the remote-access setting is read; the user-defaults store when none.
        std::shared_ptr<UserDefaults> defaults;
    };

    // The JPEG quality of the JPEG frame routes, on libjpeg's scale.
    static constexpr int jpegQuality = 75;

    // `server` must outlive the service.
    explicit ServerLocalAPIService(LocalAPIServer& server);
    ServerLocalAPIService(LocalAPIServer& server, Options options);

    void applyRemoteAccessSetting() override;
    void installHandlers(GateSlots slots) override;
    void installProviders(Providers providers) override;
    void start(std::uint16_t port) override;
    void stop() override;
    std::uint16_t port() const override;
    bool isRunning() const override;
    bool hasH264Subscribers() const override;
    bool hasFrameSubscribers() const override;
    void pushFrame(std::string jpeg) override;

private:
    // What the frame slots share: one encoder, used on the main thread only.
    struct Frames {
        explicit Frames(LiveFrameFile frameFile) : file(std::move(frameFile)) {}
        const LiveFrameFile file;
        ImageFileWriter::Encoder encoder;
    };

    LocalAPIServer& server_;
    const std::shared_ptr<Frames> frames_;
    const std::function<bool()> workflowPlaying_;
    const std::function<bool()> workflowRecording_;
    const std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace tessaray
