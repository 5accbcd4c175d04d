#pragma once

#include "LocalAPITestSupport.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Support/Executor.h"
#include "TessarayApp/LocalAPIHost/ServerLocalAPIService.h"
#include "TestSupport/TempDir.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace tessaray::testing {

// The application's local API on a server of a test's own: its own main queue, the frame file in
// a temporary folder, a phone whose steps are recorded, and the workflow state the test gives.
struct ServiceHarness {
    explicit ServiceHarness(std::function<bool()> workflowPlaying = [] { return false; }) {
        LocalAPIServer::Options options;
        options.mainExecutor = &main;
        options.phoneFactory = fakePhoneFactory(phone);
        server = std::make_unique<LocalAPIServer>(std::move(options));
        ServerLocalAPIService::Options serviceOptions;
        serviceOptions.frameFile = LiveFrameFile(folder.path() / "frames");
        serviceOptions.workflowPlaying = std::move(workflowPlaying);
        serviceOptions.workflowRecording = [] { return false; };
        serviceOptions.defaults = defaults;
        service = std::make_unique<ServerLocalAPIService>(*server, std::move(serviceOptions));
    }
    ~ServiceHarness() {
        service->stop();
        server.reset();
        main.shutdown();
    }
    ServiceHarness(const ServiceHarness&) = delete;
    ServiceHarness& operator=(const ServiceHarness&) = delete;

    // Listens on a port the kernel picks; 0 when the listener did not come up.
    std::uint16_t listen() {
        service->start(0);
        for (int i = 0; i < 500 && server->boundPort() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return server->boundPort();
    }

    SerialQueue main{"test.main"};
    TempDir folder;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<PhoneRecord> phone = std::make_shared<PhoneRecord>();
    std::shared_ptr<ControlClient> control = idleControlClient();
    std::unique_ptr<LocalAPIServer> server;
    std::unique_ptr<ServerLocalAPIService> service;
};

}  // namespace tessaray::testing
