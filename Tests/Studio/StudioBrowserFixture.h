#pragma once

#include "ServiceHarness.h"
#include "Platform/Media/PixelBuffer.h"
#include "TestSupport/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaray::testing {

// Chromium, Node and playwright-core are there; else why not.
std::optional<std::string> studioBrowserMissing();
// Runs one scenario of Tests/Node/studio-browser.mjs against `url` (inside the network namespace
// `netns` when one is named): its JSON answer. Fails the test and answers null when it does not
// end well within the limit.
nlohmann::json runStudioScenario(const std::string& name, const std::string& url, const nlohmann::json& options,
                                 const std::string& netns = {});

// The studio page on a local API of the test's own, with a connected phone whose steps are
// recorded, and the browser scenarios of Tests/Node/studio-browser.mjs run against it.
//
// A new browser test adds a scenario to the table at the end of that script (an async function
// that answers a JSON object) and a TEST_F here that calls runScenario() with its name and judges
// the object. What the server saw of the phone is in `api->phone`; what the WebSocket commands
// made the control client send is in `engine`, the engine's control API as the client reaches it.
class StudioBrowserTest : public ::testing::Test {
public:
    // One input the control client posted to the engine.
    struct EngineInput {
        std::string path;
        nlohmann::json body;
        std::uint64_t receivedAt = 0;
    };

protected:

    // Calls `work` every `interval` on a thread of its own until it goes.
    class Feed {
    public:
        Feed(std::chrono::milliseconds interval, std::function<void()> work);
        ~Feed();
        Feed(const Feed&) = delete;
        Feed& operator=(const Feed&) = delete;

    private:
        std::mutex mutex_;
        std::condition_variable stop_;
        bool stopping_ = false;
        std::thread thread_;
    };

    void SetUp() override;

    // The scenario's JSON answer; fails the test and answers null when it does not end well
    // within the limit.
    nlohmann::json runScenario(const std::string& name, const nlohmann::json& options = nlohmann::json::object());

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::string studioURL() const { return origin() + "/web"; }
    // The picture the phone shows from now on: the first frame of a JPEG viewer.
    void showOnPhone(PixelBuffer frame);
    // Touches, keys and the rest, in the order the engine received them.
    std::vector<EngineInput> engineInput() const;
    // The same, once `complete` holds of it or `limit` has passed: a page's last posts may still be
    // on their way to the engine when its scenario has ended.
    std::vector<EngineInput> engineInputOnce(const std::function<bool(const std::vector<EngineInput>&)>& complete,
                                             std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

    // Outlives the control client that posts to it.
    LoopbackHttpServer engine;
    std::unique_ptr<ServiceHarness> api;
    std::uint16_t port = 0;

private:
    struct Screen {
        std::mutex mutex;
        std::optional<PixelBuffer> frame;
    };
    std::shared_ptr<Screen> screen_ = std::make_shared<Screen>();
};

}  // namespace tessaray::testing
