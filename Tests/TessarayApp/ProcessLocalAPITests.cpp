// The local API of the real program: Tessaray on an X server of the test's own, its own engine and
// the phone simulator, driven through curl, with the simulator's event log as the judge.
#include "Platform/Defaults/UserDefaults.h"
#include "RawHttpClient.h"
#include "Support/ChildProcess.h"
#include "Support/Environment.h"
#include "Support/Executor.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/FreePort.h"
#include "TestSupport/SavedMessages.h"
#include "TestSupport/SanitizerOptions.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A child's output as it comes.
struct Output {
    std::mutex lock;
    std::string text;
    std::string snapshot() {
        std::lock_guard guard(lock);
        return text;
    }
    void clear() {
        std::lock_guard guard(lock);
        text.clear();
    }
    ChildProcess::OutputHandler handler() {
        return [this](std::string_view bytes) {
            std::lock_guard guard(lock);
            text.append(bytes);
        };
    }
};

// The first group of `pattern` in the output within the time; empty when it does not come.
std::string waitFor(Output& output, const std::string& pattern, std::chrono::seconds limit) {
    const std::regex expression(pattern);
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        std::smatch match;
        const std::string text = output.snapshot();
        if (std::regex_search(text, match, expression)) return match[1].str();
        std::this_thread::sleep_for(50ms);
    }
    return {};
}

class ProcessLocalAPITest : public ::testing::Test {
protected:
    void SetUp() override {
        if (tessarayEnginePath().empty() || phoneSimulatorPath().empty()) GTEST_SKIP() << "this build has no engine or simulator";
        if (!std::filesystem::exists("/usr/bin/Xvfb") || !std::filesystem::exists("/usr/bin/curl"))
            GTEST_SKIP() << "no Xvfb or curl: run scripts/install-deps";
        // An X server of the test's own, on the display it picks itself. Two servers starting at
        // once can pick the same one, and the later ends: it tries again.
        std::string display;
        for (int attempt = 0; attempt < 5 && display.empty(); ++attempt) {
            xvfbOutput_.clear();
            xvfb_ = ChildProcess::spawn({"/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"},
                                         Environment::childEnvironment({})},
                                        xvfbOutput_.handler(), nullptr, exits_);
            for (const auto end = std::chrono::steady_clock::now() + 20s;
                 display.empty() && !xvfb_->exitStatus() && std::chrono::steady_clock::now() < end;) {
                display = waitFor(xvfbOutput_, R"(^(\d+)\n)", 1s);
            }
            if (display.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100 + 150 * attempt));
        }
        ASSERT_FALSE(display.empty()) << "Xvfb did not start: " << xvfbOutput_.snapshot();

        simulator_ = std::make_unique<SimulatorProcess>(
            std::vector<std::string>{"--width", "390", "--height", "844", "--fps", "30", "--capture-socket",
                                     folder_.file("capture"), "--frame-stamp", "off"});
        apiPort_ = freeLoopbackPort();
        auto variables = sanitizerOptionsReportingTo(folder_.path());
        variables.insert({{"DISPLAY", ":" + display},
                          {"QT_QPA_PLATFORM", "xcb"},
                          {"XDG_RUNTIME_DIR", folder_.path().string()},
                          {"HOME", folder_.path().string()},
                          {"XDG_CONFIG_HOME", folder_.file("config")},
                          {"TESSARAY_API_PORT", std::to_string(apiPort_)},
                          {"TESSARAY_ENGINE", tessarayEnginePath()},
                          {"USBMUXD_SOCKET_ADDRESS", simulator_->usbmuxSocketAddress()},
                          {"TESSARAY_CAPTURE_SOCKET", folder_.file("capture")},
                          {"TESSARAY_RSD_PATH", folder_.file("rsd.json")},
                          {"TESSARAY_HID_SOCK", folder_.file("hid.sock")},
                          {"TESSARAY_VIDEO_SOCK", folder_.file("video.sock")},
                          {"TESSARAY_VIDEO_SHM", folder_.file("video.shm")}});
#ifdef TESSARAY_GL_PRELOAD
        // The program draws with Mesa on the X server; its driver must outlive the leak check.
        variables.insert({"LD_PRELOAD", TESSARAY_GL_PRELOAD});
#endif
        std::vector<std::string> environment = Environment::childEnvironment(variables);
        std::erase_if(environment, [](const std::string& entry) {
            return entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("XAUTHORITY=");
        });
        // The engine's port is the command line's plus one: both free, apart from the API's.
        const int enginePort = freeLoopbackPort();
        application_ = ChildProcess::spawn({TESSARAY_PROGRAM,
                                            {"--udid", SimulatorProcess::udid, "--web", "--http-port",
                                             std::to_string(enginePort - 1)},
                                            environment},
                                           applicationOutput_.handler(), nullptr, exits_);
    }
    void TearDown() override {
        if (application_) {
            application_->terminate(10s);
            EXPECT_EQ(application_->exitStatus(), 0) << applicationOutput_.snapshot();
        }
        if (xvfb_) xvfb_->terminate(5s);
        EXPECT_EQ(sanitizerReports(folder_.path()), "");
    }

    // curl's standard output for the arguments; fails the test when curl does not end well.
    static std::string curl(std::vector<std::string> arguments) {
        Output output;
        arguments.insert(arguments.begin(), {"--silent", "--show-error", "--max-time", "20"});
        SerialQueue exits("tessaray.test.curl");
        const auto child =
            ChildProcess::spawn({"/usr/bin/curl", arguments, Environment::childEnvironment({})}, output.handler(), nullptr, exits);
        EXPECT_TRUE(child->waitForExit(30s));
        EXPECT_EQ(child->exitStatus(), 0) << output.snapshot();
        return output.snapshot();
    }
    static json postJSON(const std::string& url, const std::string& body) {
        return json::parse(curl({"-X", "POST", "-H", "Content-Type: application/json", "--data", body, url}));
    }

    // The studio address the program prints: its base URL, or empty.
    std::string printedBase() {
        const std::string port =
            waitFor(applicationOutput_, R"(==> Dez Evorir Ezizez active at http://127\.0\.0\.1:(\d+)/web\n)", 30s);
        return port.empty() ? std::string() : "http://127.0.0.1:" + port;
    }
    // The status once the phone shows its captured picture, or the last one within a minute.
    static json awaitThePhone(const std::string& base) {
        json status;
        for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
            status = json::parse(curl({base + "/v1/status"}));
            if (status["connected"] == true && status["captureFps"].get<double>() > 0) break;
            std::this_thread::sleep_for(250ms);
        }
        return status;
    }
    // Node's ws client as a viewer: `messages` binary messages kept in `file`, each after its 4-byte
    // length, with `commands` sent first; its exit status and output.
    static std::pair<int, std::string> view(const std::string& url, const std::string& file, int messages,
                                            const std::string& commands) {
        Output output;
        SerialQueue exits("tessaray.test.viewer");
        const auto child = ChildProcess::spawn(
            {"/usr/bin/node",
             {std::string(TESSARAY_SOURCE_DIR) + "/Tests/Node/local-api-viewer.mjs", url, file, std::to_string(messages), commands},
             Environment::childEnvironment({})},
            output.handler(), nullptr, exits);
        EXPECT_TRUE(child->waitForExit(40s));
        return {child->exitStatus().value_or(-1), output.snapshot()};
    }
    // The simulator's log entries after sequence `since`, read page by page to the end.
    std::vector<json> eventsSince(std::int64_t since) {
        std::vector<json> entries;
        for (;;) {
            const json reply = simulator_->control({{"op", "events"}, {"since", since}});
            if (reply["events"].empty()) return entries;
            entries.insert(entries.end(), reply["events"].begin(), reply["events"].end());
            since = reply["next"].get<std::int64_t>();
        }
    }
    // The touches after `since` up to the lift, or what came within 5 s.
    std::vector<json> tapTouches(std::int64_t since) {
        std::vector<json> touches;
        for (const auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
            touches = events("hid.touch", since, 2);
            if (!touches.empty() && touches.back()["phase"] == "release") break;
            std::this_thread::sleep_for(50ms);
        }
        return touches;
    }
    // The sequence after the newest entry.
    std::int64_t nextEvent() {
        const auto entries = eventsSince(0);
        return entries.empty() ? 0 : entries.back()["seq"].get<std::int64_t>();
    }
    // The entries of `kind` after `since`, once `count` of them are there or 5 s have passed.
    std::vector<json> events(const std::string& kind, std::int64_t since, std::size_t count) {
        std::vector<json> found;
        for (const auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
            found.clear();
            for (const auto& entry : eventsSince(since))
                if (entry["kind"] == kind) found.push_back(entry);
            if (found.size() >= count) break;
            std::this_thread::sleep_for(50ms);
        }
        return found;
    }

    TempDir folder_;
    SerialQueue exits_{"tessaray.test.exits"};
    Output xvfbOutput_;
    Output applicationOutput_;
    std::unique_ptr<ChildProcess> xvfb_;
    std::unique_ptr<SimulatorProcess> simulator_;
    std::unique_ptr<ChildProcess> application_;
    int apiPort_ = 0;
};

TEST_F(ProcessLocalAPITest, CurlDrivesThePhoneThroughThePrintedStudioAddress) {
    if (IsSkipped()) return;
    const std::string base = printedBase();
    const std::string port = std::to_string(apiPort_);
    ASSERT_EQ(base, "http://127.0.0.1:" + port) << applicationOutput_.snapshot();

    EXPECT_NE(curl({base + "/web"}).find("<title>Tessaray — Mobile Dez Evorir Ezizez</title>"), std::string::npos);
    const json status = awaitThePhone(base);
    ASSERT_EQ(status["connected"], true) << status.dump() << "\n" << applicationOutput_.snapshot();
    EXPECT_EQ(status["apiPort"], apiPort_);
    EXPECT_EQ(status["engineAlive"], true);
    EXPECT_EQ(status["state"], "Connected");

    std::int64_t since = nextEvent();
    EXPECT_EQ(postJSON(base + "/v1/tap", R"({"x":0.25,"y":0.4})"),
              (json{{"ok", true}, {"action", "tap"}, {"x", 0.25}, {"y", 0.4}}));
    // The tap presses, holds and lifts at the quantised point: read until the lift is there.
    const std::vector<json> touches = tapTouches(since);
    ASSERT_GE(touches.size(), 2u) << ::testing::PrintToString(touches);
    EXPECT_EQ(touches.front()["phase"], "contact");
    EXPECT_EQ(touches.back()["phase"], "release");
    for (const auto& touch : touches) {
        EXPECT_EQ(touch["x"], 16383);
        EXPECT_EQ(touch["y"], 26214);
    }

    since = nextEvent();
    EXPECT_EQ(postJSON(base + "/v1/type", R"({"text":"hi"})"), (json{{"ok", true}, {"action", "type"}, {"chars", 2}}));
    // The keys H (usage 11) and I (12), each pressed and released, in that order.
    std::vector<std::vector<int>> reports;
    for (const auto& report : events("hid.keyboard", since, 4)) reports.push_back(report["usages"].get<std::vector<int>>());
    std::erase_if(reports, [](const std::vector<int>& usages) { return usages.empty(); });
    EXPECT_EQ(reports, (std::vector<std::vector<int>>{{11}, {12}})) << ::testing::PrintToString(events("hid.keyboard", since, 4));

    const std::string jpeg = curl({base + "/v1/screen.jpg?maxwidth=200"});
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colours = 0;
    EXPECT_EQ(tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &width, &height,
                                  &subsampling, &colours),
              0);
    tjDestroy(decoder);
    // The launch starts the server twice on the same port: the second start leaves it listening.
    const std::string listening = "LocalAPI: listening on http://127.0.0.1:" + port + " (loopback only)\n";
    const std::string output = applicationOutput_.snapshot();
    EXPECT_NE(output.find(listening), std::string::npos) << output;
    EXPECT_EQ(output.find(listening), output.rfind(listening)) << output;
    // The simulated phone's screen, 390 × 844, at 200 wide.
    EXPECT_EQ(width, 200);
    EXPECT_EQ(height, 433);
}

// The studio's streams from the running program: a JPEG viewer watches the phone's picture and
// drives it, and an H.264 viewer gets a stream that decodes from its first packet.
TEST_F(ProcessLocalAPITest, WebSocketViewersWatchAndDriveTheRunningPhone) {
    if (IsSkipped()) return;
    if (!std::filesystem::exists(std::string(TESSARAY_SOURCE_DIR) + "/Tests/Node/node_modules/ws"))
        GTEST_SKIP() << "no ws client: run scripts/install-deps";
    const std::string base = printedBase();
    ASSERT_FALSE(base.empty()) << applicationOutput_.snapshot();
    ASSERT_EQ(awaitThePhone(base)["connected"], true) << applicationOutput_.snapshot();
    const std::string socket = "ws" + base.substr(4) + "/v1/ws";

    const std::int64_t since = nextEvent();
    const auto [jpegStatus, jpegOutput] =
        view(socket + "?codec=jpeg", folder_.file("jpeg"), 3,
             R"([{"action":"touch","x":0.25,"y":0.4},{"action":"touch","type":"release","x":0.25,"y":0.4}])");
    ASSERT_EQ(jpegStatus, 0) << jpegOutput;
    const auto pictures = savedMessages(folder_.file("jpeg"));
    ASSERT_EQ(pictures.size(), 3u);
    tjhandle decoder = tjInitDecompress();
    for (const auto& picture : pictures) {
        int width = 0, height = 0, subsampling = 0, colours = 0;
        EXPECT_EQ(tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(picture.data()), picture.size(), &width,
                                      &height, &subsampling, &colours),
                  0);
        // The phone's aspect, whatever width the stream is scaled to.
        EXPECT_NEAR(static_cast<double>(height) / width, 844.0 / 390.0, 0.01) << width << "x" << height;
    }
    tjDestroy(decoder);
    const auto touches = events("hid.touch", since, 2);
    ASSERT_EQ(touches.size(), 2u) << ::testing::PrintToString(touches);
    EXPECT_EQ(touches[0]["phase"], "contact");
    EXPECT_EQ(touches[1]["phase"], "release");
    for (const auto& touch : touches) {
        EXPECT_EQ(touch["x"], 16383);
        EXPECT_EQ(touch["y"], 26214);
    }

    const auto [h264Status, h264Output] = view(socket, folder_.file("h264"), 20, "[]");
    ASSERT_EQ(h264Status, 0) << h264Output;
    const auto packets = savedMessages(folder_.file("h264"));
    ASSERT_EQ(packets.size(), 20u);
    // Each message is a flag byte, then Annex-B; the first is a key frame.
    EXPECT_EQ(packets.front().substr(0, 1), std::string(1, '\x01'));
    {
        std::ofstream stream(folder_.file("viewer.h264"), std::ios::binary);
        for (const auto& packet : packets) stream.write(packet.data() + 1, static_cast<std::streamsize>(packet.size() - 1));
    }
    Output decoded;
    SerialQueue exits("tessaray.test.ffmpeg");
    const auto ffmpeg = ChildProcess::spawn({"/usr/bin/ffmpeg",
                                             {"-v", "error", "-nostdin", "-f", "h264", "-i", folder_.file("viewer.h264"), "-f", "null", "-"},
                                             Environment::childEnvironment({})},
                                            decoded.handler(), nullptr, exits);
    ASSERT_TRUE(ffmpeg->waitForExit(30s));
    EXPECT_EQ(ffmpeg->exitStatus(), 0) << decoded.snapshot();
    EXPECT_EQ(decoded.snapshot(), "");
}

// Clients that end their sending side after the request, as some HTTP tools do, still get their
// script run on the phone and its reply; a button the engine does not have is refused and sends
// nothing, while a known one reaches the phone.
TEST_F(ProcessLocalAPITest, HalfClosedClientsAreServedAndUnknownButtonsAreRefused) {
    if (IsSkipped()) return;
    const std::string base = printedBase();
    ASSERT_FALSE(base.empty()) << applicationOutput_.snapshot();
    ASSERT_EQ(awaitThePhone(base)["connected"], true) << applicationOutput_.snapshot();
    const auto halfClosed = [&](const std::string& path, const std::string& body) {
        RawHttpClient client(static_cast<std::uint16_t>(apiPort_));
        client.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
        client.shutdownSend();
        const auto reply = client.readReply(false, 20000ms);
        return reply ? json::parse(reply->body) : json();
    };

    std::int64_t since = nextEvent();
    EXPECT_EQ(halfClosed("/v1/do", R"([{"op":"wait","ms":100},{"op":"tap","x":0.25,"y":0.4}])"),
              (json{{"ok", true}, {"action", "do"}, {"count", 2}, {"done", {"wait:100", "tap"}}}));
    const std::vector<json> touches = tapTouches(since);
    ASSERT_GE(touches.size(), 2u) << ::testing::PrintToString(touches);
    EXPECT_EQ(touches.front()["phase"], "contact");
    EXPECT_EQ(touches.back()["phase"], "release");
    for (const auto& touch : touches) {
        EXPECT_EQ(touch["x"], 16383);
        EXPECT_EQ(touch["y"], 26214);
    }
    EXPECT_EQ(halfClosed("/v1/wait", R"({"ms":100})"), (json{{"ok", true}, {"action", "wait"}, {"ms", 100}}));

    since = nextEvent();
    for (const char* name : {"volumeUp", "power", "bogus"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(postJSON(base + "/v1/button", json{{"name", name}}.dump()),
                  (json{{"ok", false},
                        {"error", "name must be one of apps, cc, home, lock, mute, siri, volume-down, volume-up"}}));
    }
    EXPECT_EQ(postJSON(base + "/v1/button", R"({"name":"volume-up"})"),
              (json{{"ok", true}, {"action", "button"}, {"name", "volume-up"}}));
    // Only the known button's press and release, on the consumer page.
    const auto buttons = events("hid.button", since, 2);
    ASSERT_EQ(buttons.size(), 2u) << ::testing::PrintToString(buttons);
    for (const auto& button : buttons) {
        EXPECT_EQ(button["page"], 12);
        EXPECT_EQ(button["usage"], 233);
    }
    EXPECT_EQ(buttons[0]["down"], true);
    EXPECT_EQ(buttons[1]["down"], false);
}

// With the user's remote-access setting on, the program listens on every interface: other
// machines present the access token, and loopback clients need none.
class ProcessLocalAPIRemoteTest : public ProcessLocalAPITest {
protected:
    void SetUp() override {
        address_ = RawHttpClient::machineIPv4Address();
        if (!address_) GTEST_SKIP() << "no non-loopback address on this machine";
        const auto defaults =
            UserDefaults::persistent(std::filesystem::path(folder_.file("config")) / "Tessaray" / "UserDefaults.json");
        defaults->setBoolean("tessaray.localAPI.allowRemote", true);
        defaults->setString("tessaray.localAPI.accessToken", token_);
        ProcessLocalAPITest::SetUp();
    }

    const std::string token_ = std::string(32, 'a') + std::string(32, '7');
    std::optional<std::string> address_;
};

TEST_F(ProcessLocalAPIRemoteTest, RemoteClientsPresentTheToken) {
    if (IsSkipped()) return;
    ASSERT_FALSE(printedBase().empty()) << applicationOutput_.snapshot();
    const std::string port = std::to_string(apiPort_);
    EXPECT_NE(applicationOutput_.snapshot().find("LocalAPI: listening on http://0.0.0.0:" + port + " (Local + LAN ready)\n"),
              std::string::npos)
        << applicationOutput_.snapshot();
    const std::string remote = "http://" + *address_ + ":" + port;
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string status;
        std::string allowedOrigin;  // empty: none
    };
    const Case cases[] = {
        {"no token", {remote + "/v1/status"}, "401"},
        {"a wrong token", {"-H", "Authorization: Bearer " + std::string(64, '0'), remote + "/v1/status"}, "401"},
        {"the token in the header", {"-H", "Authorization: Bearer " + token_, remote + "/v1/status"}, "200"},
        {"the token in the query", {remote + "/v1/status?token=" + token_}, "200"},
        {"a page of the server's own on the LAN",
         {"-H", "Origin: " + remote, "-H", "Authorization: Bearer " + token_, remote + "/v1/status"}, "200", remote},
        {"a page of another site", {"-H", "Origin: http://evil.example", remote + "/v1/status?token=" + token_}, "403"},
        {"loopback", {"http://127.0.0.1:" + port + "/v1/status"}, "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"--include"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const std::string reply = curl(arguments);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + " ")) << reply;
        if (c.status == "401") {
            EXPECT_NE(reply.find("\r\nWWW-Authenticate: Bearer\r\n"), std::string::npos) << reply;
            EXPECT_TRUE(reply.ends_with(R"({"error":"token required","ok":false})")) << reply;
        }
        const auto allowed = reply.find("\r\nAccess-Control-Allow-Origin: ");
        if (c.allowedOrigin.empty()) {
            EXPECT_EQ(allowed, std::string::npos) << reply;
        } else {
            EXPECT_NE(reply.find("\r\nAccess-Control-Allow-Origin: " + c.allowedOrigin + "\r\n"), std::string::npos) << reply;
        }
    }
    // The token is a secret.
    EXPECT_EQ(applicationOutput_.snapshot().find(token_), std::string::npos);
}

}  // namespace
}  // namespace tessaray::testing
