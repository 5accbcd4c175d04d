/*
 * Sends real HTTP requests to the application's local API and checks the replies while the test
 * plays the controller's part. The fixture's start() installs callbacks that read its flags and
 * current frame, then opens the listener and keeps the port for get() and post(). A test changes a
 * flag or the frame between requests, and the next reply has to reflect it without a restart. The
 * harness's recorded phone calls and the count of ended control actions show what a request did
 * beyond its reply.
 */
#include "TessarayApp/LocalAPIHost/ServerLocalAPIService.h"

#include "FrameImages.h"
#include "RawHttpClient.h"
#include "ServiceHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>

namespace tessaray::testing {
namespace {

using nlohmann::json;

// The application's local API on a server of the test's own, with the controller's side faked.
class ServerLocalAPIServiceTest : public ::testing::Test {
protected:
    // Installs the hooks and providers as the controller would, then listens.
    void start() {
        // The hooks and providers are in place before listen(), so a first request already finds
        // them.
        LocalAPIService::GateSlots gate;
        gate.beginControlAction = [this] { return granting.load(); };
        gate.endControlAction = [this] {
            ++returned;
            return true;
        };
        api.service->installHandlers(std::move(gate));
        LocalAPIService::Providers providers;
        // A null client is how the routes learn that no phone is connected.
        providers.control = [this] { return connected ? api.control : nullptr; };
        providers.touchMode = [] { return TouchMap::Mode::portrait; };
        providers.status = [] { return json{{"connected", true}, {"device", "Léa’s iPhone"}}; };
        providers.latestFrame = [this]() -> std::optional<PixelBuffer> {
            std::lock_guard guard(frameLock);
            // An empty buffer means that nothing has been captured yet, and is passed on as no
            // frame at all.
            if (!frame) return std::nullopt;
            return frame;
        };
        providers.agentRun = [this]() -> std::optional<LocalAPIService::AgentRunHost> {
            if (gone) return std::nullopt;
            // The null start function means there is no agent service, so no request in these
            // tests can begin a run. The connection flag is read on each call and so follows the
            // test's changes.
            return LocalAPIService::AgentRunHost{connected.load(), nullptr};
        };
        api.service->installProviders(std::move(providers));
        port = api.listen();
        ASSERT_NE(port, 0);
    }
    RawHttpClient::Reply get(const std::string& path) {
        auto reply = RawHttpClient::exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_TRUE(reply) << path;
        // A missing reply fails the expectation but still yields an empty one, so the test can go
        // on to its other checks.
        return reply.value_or(RawHttpClient::Reply{});
    }
    RawHttpClient::Reply post(const std::string& path, const std::string& body) {
        // Content-Length is the body's size in bytes, which tells the server where the request
        // ends.
        auto reply = RawHttpClient::exchange(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                                       std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_TRUE(reply) << path;
        return reply.value_or(RawHttpClient::Reply{});
    }

    // The flags are atomic because the test's thread sets them while the callbacks may read them
    // on another thread.
    std::atomic<bool> playing{false};
    ServiceHarness api{[this] { return playing.load(); }};
    std::atomic<bool> granting{true};
    std::atomic<int> returned{0};
    std::atomic<bool> connected{true};
    std::atomic<bool> gone{false};
    // The newest capture frame, as the test replaces it.
    void showFrame(PixelBuffer newest) {
        // Uses the lock that the latestFrame provider takes, so a request sees either the old
        // frame or the new one, not a half-replaced buffer.
        std::lock_guard guard(frameLock);
        frame = std::move(newest);
    }
    std::mutex frameLock;
    PixelBuffer frame;
    std::uint16_t port = 0;
};

TEST_F(ServerLocalAPIServiceTest, TheStudioPageIsServedAsBuiltAtEachOfItsPaths) {
    start();
    std::ifstream source(std::string(TESSARAY_SOURCE_DIR) + "/Sources/TessarayApp/LocalAPIHost/StudioPage.html",
                         std::ios::binary);
    const std::string page((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(page.empty());
    for (const char* path : {"/", "/web", "/web/", "/index.html"}) {
        SCOPED_TRACE(path);
        const auto reply = get(path);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
        // Compared inside EXPECT_TRUE, so a mismatch prints the short message and not both pages
        // in full.
        EXPECT_TRUE(reply.body == page) << "the served page differs from StudioPage.html";
    }
    EXPECT_NE(page.find("<title>Tessaray — Mobile Dez Evorir Ezizez</title>"), std::string::npos);
}

// Remote access is the user's choice, and off until the user makes it.
TEST_F(ServerLocalAPIServiceTest, TheRemoteAccessSettingIsAppliedAndOffByDefault) {
    // Only a stored boolean counts: the string "true" leaves remote access off. After each change
    // the test calls applyRemoteAccessSetting() again, and turning the setting back to false has
    // to close access that was open.
    const std::string key = "tessaray.localAPI.allowRemote";
    api.service->applyRemoteAccessSetting();
    EXPECT_FALSE(api.server->allowRemote);
    api.defaults->setString(key, "true");
    api.service->applyRemoteAccessSetting();
    EXPECT_FALSE(api.server->allowRemote);
    api.defaults->setBoolean(key, true);
    api.service->applyRemoteAccessSetting();
    EXPECT_TRUE(api.server->allowRemote);
    api.defaults->setBoolean(key, false);
    api.service->applyRemoteAccessSetting();
    EXPECT_FALSE(api.server->allowRemote);
}

// The API panel's badge reads the server's state when told it changed: after the listener is up,
// and after it is gone.
TEST_F(ServerLocalAPIServiceTest, ReadyAndStoppedAreReportedOnceSettled) {
    std::vector<bool> seen;
    // The state is read inside the callback, so the recorded values show what a listener would
    // find at that moment. A report sent too early, or sent twice, would change the list.
    api.service->onStateChanged = [&] { seen.push_back(api.service->isRunning()); };
    start();
    api.service->stop();
    // The callback holds a reference to the local list, while the service belongs to the fixture
    // and outlives it, so it is detached before the test returns.
    api.service->onStateChanged = nullptr;
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST_F(ServerLocalAPIServiceTest, TheFrameRoutesEncodeTheNewestCaptureFrame) {
    start();
    // Before the first capture frame: the standby picture and no frame file.
    const auto standby = decodeJPEG(get("/v1/screen.jpg").body);
    ASSERT_TRUE(standby);
    EXPECT_EQ(standby->width, 720);
    EXPECT_EQ(get("/v1/frame").status, 503);

    showFrame(solidFrame(1170, 2532, 40, 200, 90));
    const auto reply = get("/v1/screen.jpg?maxwidth=360");
    EXPECT_EQ(reply.header("content-type"), "image/jpeg");
    const auto jpeg = decodeJPEG(reply.body);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->width, 360);
    // 2532 * 360 / 1170 = 779.08, rounded to 779.
    EXPECT_EQ(jpeg->height, 779);
    EXPECT_NEAR(jpeg->red, 40, 3);
    EXPECT_NEAR(jpeg->green, 200, 3);
    EXPECT_NEAR(jpeg->blue, 90, 3);

    // The width limit is spelled "maxw" here and "maxwidth" above. The reply repeats the format as
    // it was sent, in capitals, while the file's extension is in lower case.
    const json info = json::parse(get("/v1/frame?format=PNG&maxw=200").body);
    EXPECT_EQ(info["ok"], true);
    EXPECT_EQ(info["path"], (api.folder.path() / "frames" / "tessaray-live-frame.png").string());
    EXPECT_EQ(info["format"], "PNG");
    EXPECT_GT(info["bytes"].get<std::int64_t>(), 0);
}

TEST_F(ServerLocalAPIServiceTest, StatusControlAndTheGateGoThroughTheControllersSlots) {
    start();
    const json status = json::parse(get("/v1/status").body);
    EXPECT_EQ(status["device"], "Léa’s iPhone");
    // The status provider supplies no "api" field, so this shows that the service adds its own to
    // what the controller reports.
    EXPECT_EQ(status["api"], "tessaray-local");

    EXPECT_EQ(post("/v1/tap", R"({"x":0.25,"y":0.4})").status, 200);
    EXPECT_EQ(api.phone->snapshot(), std::vector<std::string>{"tap 0.25 0.4"});
    // The granted tap must hand its control action back exactly once.
    EXPECT_EQ(returned.load(), 1);

    // The body has no coordinates, yet the answer is "device busy": the gate is asked before a
    // missing x or y is reported.
    granting = false;
    const auto busy = post("/v1/tap", "{}");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(json::parse(busy.body)["error"], "device busy");

    // The gate still refuses at this point, so the 503 shows that the connection is checked before
    // the gate.
    connected = false;
    const auto away = post("/v1/tap", "{}");
    EXPECT_EQ(away.status, 503);
    EXPECT_EQ(json::parse(away.body)["error"], "not connected");
    // Still only the first tap: neither refused request reached the phone.
    EXPECT_EQ(api.phone->snapshot().size(), 1u);
}

TEST_F(ServerLocalAPIServiceTest, AgentRunsAreAnsweredFromTheApplicationsStateAtTheRequest) {
    start();
    struct Case {
        const char* what;
        bool connected, playing, gone;
        int status;
        const char* error;
    };
    // Playback is on in the last two cases, yet neither answers with the playback error, because
    // the connection and the agent service are checked first. The server is started once for all
    // the cases, so a state captured at installation would give wrong answers here.
    const std::vector<Case> cases{
        {"application gone", true, false, true, 503, "app unavailable"},
        {"not connected", false, true, false, 503, "Connect and unlock the development iPhone first."},
        {"no agent service", true, true, false, 503, "phone agent is unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        connected = c.connected;
        playing = c.playing;
        gone = c.gone;
        const auto reply = post("/v1/agent/run", R"({"goal":"Open Settings"})");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(json::parse(reply.body), (json{{"ok", false}, {"error", c.error}}));
    }
}

}  // namespace
}  // namespace tessaray::testing
