#pragma once

#include "ServiceHarness.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace tessaray::testing {

// The studio page on a local API of the test's own, with a connected phone whose steps are
// recorded, and the browser scenarios of Tests/Node/studio-browser.mjs run against it.
//
// A new browser test adds a scenario to the table at the end of that script (an async function
// that answers a JSON object) and a TEST_F here that calls runScenario() with its name and judges
// the object. What the server saw of the phone is in `api->phone`.
class StudioBrowserTest : public ::testing::Test {
protected:
    void SetUp() override;

    // The scenario's JSON answer; fails the test and answers null when it does not end well
    // within the limit.
    nlohmann::json runScenario(const std::string& name, const nlohmann::json& options = nlohmann::json::object());

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::string studioURL() const { return origin() + "/web"; }
    // Whether the server has a WebSocket stream to offer; without one the page's sockets fail.
    bool servesWebSockets() const { return static_cast<bool>(api->server->webSocketHandoff); }

    std::unique_ptr<ServiceHarness> api;
    std::uint16_t port = 0;
};

}  // namespace tessaray::testing
