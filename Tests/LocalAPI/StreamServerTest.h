#pragma once

#include "LocalAPITestSupport.h"
#include "RecordingViewerInput.h"
#include "TessarayApp/LocalAPI/LocalAPIServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace tessaray::testing {

// A server of its own on a free port, with the fake phone for steps and a recording input for
// the viewers' direct calls.
class StreamServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        LocalAPIServer::Options options;
        options.mainExecutor = &main;
        options.phoneFactory = fakePhoneFactory(record);
        options.viewerInputFactory = [this](std::shared_ptr<ControlClient>) { return input; };
        options.docsCandidates = std::vector<std::filesystem::path>{};
        options.accessToken = [] { return std::string(64, 'c'); };
        options.limits = limits;
        options.connections.total = maxConnections;
        options.maxStreams = maxStreams;
        server = std::make_unique<LocalAPIServer>(std::move(options));
        auto control = idleControlClient();
        server->slots().controlProvider = [control] { return control; };
        server->start(0);
        ASSERT_TRUE(server->isRunning());
        port = server->boundPort();
    }
    // Waits until the table has that many entries.
    bool subscribers(LocalAPIFrameFanout::Kind kind, std::size_t count) {
        for (int i = 0; i < 500; ++i) {
            if (server->frames().subscriberCount(kind) == count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Returns once what was posted to the main executor before has run.
    void mainHasRun() {
        std::promise<void> ran;
        main.post([&ran] { ran.set_value(); });
        ran.get_future().wait();
    }

    // Set before SetUp() by fixtures that need other bounds.
    LocalAPIConnection::Limits limits;
    std::size_t maxConnections = 64;
    std::size_t maxStreams = 16;
    SerialQueue main{"test.main"};
    std::shared_ptr<PhoneRecord> record = std::make_shared<PhoneRecord>();
    std::shared_ptr<RecordingViewerInput> input = std::make_shared<RecordingViewerInput>(SystemClock::shared());
    std::unique_ptr<LocalAPIServer> server;
    std::uint16_t port = 0;
};

}  // namespace tessaray::testing
