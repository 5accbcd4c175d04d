// The local API of the real program: Tessaray on an X server of the test's own, its own engine and
// the phone simulator, driven through curl, with the simulator's event log as the judge.
#include "Platform/Defaults/UserDefaults.h"
#include "RawHttpClient.h"
#include "RunningProgramFixture.h"
#include "TessarayApp/Chrome/DeviceAPIPanel.h"
#include "TessarayApp/Mirror/TouchMap.h"
#include "TestSupport/SavedMessages.h"

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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

class ProcessLocalAPITest : public RunningProgramTest {};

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
    if (!hasViewerClient()) GTEST_SKIP() << "no ws client: run scripts/install-deps";
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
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

// curl killed while its request runs, by SIGTERM or by SIGKILL (either way its socket ends with
// a plain FIN), ends that request on the phone: a script stops before its next step, typing ends
// between two characters with no key held, a swipe lifts its finger where it is. A button the
// engine does not have is refused and sends nothing, while a known one reaches the phone.
TEST_F(ProcessLocalAPITest, KilledClientsEndTheirRequestsAndUnknownButtonsAreRefused) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    const auto point = [](double x, double y) { return TouchMap::touchPoint(Point{x, y}, TouchMap::Mode::portrait); };
    const auto first = point(0.25, 0.4);
    const auto swipeEnd = point(0.5, 0.1);
    const auto ofKind = [](const std::vector<json>& entries, const std::string& kind, const std::string& phase = "") {
        std::vector<json> found;
        for (const auto& entry : entries)
            if (entry["kind"] == kind && (phase.empty() || entry["phase"] == phase)) found.push_back(entry);
        return found;
    };
    const auto until = [](const std::function<bool()>& condition) {
        for (const auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;) {
            if (condition()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return condition();
    };
    std::string text;
    while (text.size() < 300) text += "abc";

    struct Case {
        const char* name;
        std::string path;
        std::string body;
        // Whether the phone shows that the request runs, from the log entries after its start.
        std::function<bool(const std::vector<json>& entries)> running;
        // The phone's log after the kill, and its state.
        std::function<void(std::int64_t since)> judge;
    };
    const Case cases[] = {
        {"a script of a tap, a wait and two taps", "/v1/do",
         R"([{"op":"tap","x":0.25,"y":0.4},{"op":"wait","ms":3000},{"op":"tap","x":0.75,"y":0.6},)"
         R"({"op":"tap","x":0.75,"y":0.6}])",
         [&](const std::vector<json>& entries) { return !ofKind(entries, "hid.touch", "release").empty(); },
         [&](std::int64_t since) {
             // Past the time the script would have taken: nothing came after the first tap.
             std::this_thread::sleep_for(4s);
             for (const auto& touch : ofKind(eventsSince(since), "hid.touch")) {
                 EXPECT_EQ(touch["x"], first.x) << touch.dump();
                 EXPECT_EQ(touch["y"], first.y) << touch.dump();
             }
         }},
        {"typing 300 characters", "/v1/type", json{{"text", text}}.dump(),
         [&](const std::vector<json>& entries) { return !ofKind(entries, "hid.keyboard").empty(); },
         [&](std::int64_t since) {
             std::this_thread::sleep_for(3s);
             const auto reports = ofKind(eventsSince(since), "hid.keyboard").size();
             std::this_thread::sleep_for(2s);
             const auto later = ofKind(eventsSince(since), "hid.keyboard");
             EXPECT_EQ(later.size(), reports);
             // A press and a release for each character typed: far fewer than all of them.
             EXPECT_LT(later.size(), 2 * text.size());
             ASSERT_FALSE(later.empty());
             EXPECT_EQ(later.back()["usages"], json::array()) << later.back().dump();
             EXPECT_EQ(simulator_->control({{"op", "state"}})["state"]["heldUsages"], json::array());
         }},
        {"a swipe of 10 s", "/v1/swipe", R"({"x":0.5,"y":0.9,"y1":0.1,"ms":10000})",
         [&](const std::vector<json>& entries) { return !ofKind(entries, "hid.touch", "contact").empty(); },
         [&](std::int64_t since) {
             std::vector<json> releases;
             EXPECT_TRUE(until([&] {
                 releases = ofKind(eventsSince(since), "hid.touch", "release");
                 return !releases.empty();
             }));
             ASSERT_EQ(releases.size(), 1u);
             // Lifted on the way, not at the end.
             EXPECT_NE(releases.front()["y"], swipeEnd.y) << releases.front().dump();
             EXPECT_EQ(simulator_->control({{"op", "state"}})["state"]["finger"]["down"], false);
         }},
    };
    for (const int signal : {SIGTERM, SIGKILL}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (signal == SIGTERM ? ", SIGTERM" : ", SIGKILL"));
            const std::int64_t since = nextEvent();
            Output output;
            SerialQueue exits("tessaray.test.curl");
            const auto child = ChildProcess::spawn(
                {"/usr/bin/curl",
                 {"--silent", "--show-error", "--max-time", "60", "-X", "POST", "-H", "Content-Type: application/json",
                  "--data", c.body, base + c.path},
                 Environment::childEnvironment({})},
                output.handler(), nullptr, exits);
            ASSERT_TRUE(until([&] { return c.running(eventsSince(since)); })) << output.snapshot();
            ASSERT_TRUE(child->sendSignal(signal));
            ASSERT_TRUE(child->waitForExit(10s));
            c.judge(since);
        }
    }

    const std::int64_t since = nextEvent();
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

// Opening an app by name goes through the phone's own search, as on a phone: the reply comes
// after the whole script, and the phone then has that app in front.
TEST_F(ProcessLocalAPITest, OpenByNameBringsThatAppToTheFront) {
    if (IsSkipped()) return;
    const std::string base = printedBase();
    ASSERT_FALSE(base.empty()) << applicationOutput_.snapshot();
    ASSERT_EQ(awaitThePhone(base)["connected"], true) << applicationOutput_.snapshot();

    EXPECT_EQ(postJSON(base + "/v1/open", R"({"app":"Settings"})", 60),
              (json{{"ok", true}, {"action", "open"}, {"app", "Settings"}}));
    EXPECT_EQ(phoneFrontBecomes("com.apple.Preferences")["frontApp"], "com.apple.Preferences");

    const json script = postJSON(base + "/v1/do", R"({"steps":[{"op":"open","app":" notebook "}]})", 60);
    EXPECT_EQ(script["ok"], true) << script.dump();
    EXPECT_EQ(phoneFrontBecomes("com.example.notebook")["frontApp"], "com.example.notebook");

    // A name no app has: the search finds nothing and nothing opens.
    postJSON(base + "/v1/open", R"({"app":"Nowhere"})", 60);
    const json state = phoneStateWhen([](const json& s) { return s["phone"]["overlay"] == "search"; });
    EXPECT_EQ(state["frontApp"], "com.apple.springboard");
    EXPECT_EQ(state["phone"]["searchText"], "Nowhere");
    EXPECT_EQ(state["phone"]["searchHits"], json::array());
}

// Text the phone's layout cannot type goes through the clipboard it shares with the computer:
// the application puts each such character on its X clipboard and presses command-V, and the
// phone pastes what it reads there.
TEST_F(ProcessLocalAPITest, UntypableTextArrivesThroughTheSharedClipboard) {
    if (IsSkipped()) return;
    const std::string base = printedBase();
    ASSERT_FALSE(base.empty()) << applicationOutput_.snapshot();
    ASSERT_EQ(awaitThePhone(base)["connected"], true) << applicationOutput_.snapshot();
    // Notes, with its focused field, from its icon (fourth in the first row).
    postJSON(base + "/v1/tap", R"({"x":0.875,"y":0.115})");
    ASSERT_EQ(phoneFrontBecomes("com.apple.mobilenotes")["frontApp"], "com.apple.mobilenotes");

    // Emoji have no key and no look-alike on any layout.
    const std::string text = "a\xF0\x9F\x99\x82" "b\xF0\x9F\x8E\x89" "c";
    EXPECT_EQ(postJSON(base + "/v1/type", json{{"text", text}}.dump(), 30)["ok"], true);
    const json state = phoneStateWhen([&](const json& s) { return s["typedText"] == text; });
    EXPECT_EQ(state["typedText"], text) << state.dump();
    EXPECT_EQ(state["phone"]["counters"].value("pastes", 0), 2);
}

// Each example of the API panel, pasted into a shell as a user would, against the running
// program: judged by what the phone then shows, not only by the reply.
TEST_F(ProcessLocalAPITest, EveryAPIPanelExampleDoesWhatItSaysOnThePhone) {
    if (IsSkipped()) return;
    const std::string base = printedBase();
    ASSERT_FALSE(base.empty()) << applicationOutput_.snapshot();
    ASSERT_EQ(awaitThePhone(base)["connected"], true) << applicationOutput_.snapshot();
    const auto shell = [&](const std::string& command) {
        Output output;
        SerialQueue exits("tessaray.test.shell");
        const auto child = ChildProcess::spawn(
            {"/bin/sh", {"-c", "cd '" + folder_.path().string() + "' && { " + command + "; } 2>/dev/null"},
             Environment::childEnvironment({})},
            output.handler(), nullptr, exits);
        EXPECT_TRUE(child->waitForExit(90s));
        EXPECT_EQ(child->exitStatus(), 0) << command;
        return output.snapshot();
    };
    for (const auto& example : DeviceAPIPanel::endpoints()) {
        SCOPED_TRACE(example.name);
        if (example.name == "Type Text") {
            // Typing needs a focused field: Notes, from its icon.
            postJSON(base + "/v1/tap", R"({"x":0.875,"y":0.115})");
            ASSERT_EQ(phoneFrontBecomes("com.apple.mobilenotes")["frontApp"], "com.apple.mobilenotes");
        }
        const std::int64_t since = nextEvent();
        const std::string output = shell(example.curlSnippet(static_cast<std::uint16_t>(apiPort_)));
        if (example.name == "Frame Grab") {
            std::ifstream file(folder_.file("frame.jpg"), std::ios::binary);
            const std::string jpeg{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            tjhandle decoder = tjInitDecompress();
            int width = 0, height = 0, subsampling = 0, colours = 0;
            EXPECT_EQ(tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &width,
                                          &height, &subsampling, &colours),
                      0);
            tjDestroy(decoder);
            EXPECT_NEAR(static_cast<double>(height) / std::max(width, 1), 844.0 / 390.0, 0.01);
            continue;
        }
        const json reply = json::parse(output, nullptr, false);
        EXPECT_EQ(reply.value("ok", false), true) << output;
        if (example.name == "Server Status") {
            EXPECT_EQ(reply["connected"], true) << output;
        } else if (example.name == "Type Text") {
            EXPECT_EQ(phoneStateWhen([](const json& s) { return s["typedText"] == "Hello from Tessaray"; })["typedText"],
                      "Hello from Tessaray");
        } else if (example.name == "Open App") {
            EXPECT_EQ(phoneFrontBecomes("com.apple.Preferences")["frontApp"], "com.apple.Preferences");
        } else if (example.name == "Tap Screen") {
            // Settings' eighth row is under the middle of the screen (rows of 44 from 110 down).
            EXPECT_EQ(phoneStateWhen([](const json& s) { return s["phone"]["selectedListRow"] == 7; })["phone"]["selectedListRow"], 7);
            const auto touches = events("hid.touch", since, 2);
            ASSERT_GE(touches.size(), 2u);
            EXPECT_EQ(touches.back()["phase"], "release");
        } else if (example.name == "Press Home") {
            EXPECT_EQ(phoneFrontBecomes("com.apple.springboard")["frontApp"], "com.apple.springboard");
        } else {
            ADD_FAILURE() << "an example this test does not judge";
        }
    }
}

// Releases whose fields the application cannot use in full still reach the phone, so a viewer
// that has gone leaves neither its finger down nor its keys held.
TEST_F(ProcessLocalAPITest, AViewersMalformedReleasesStillLetGoOnThePhone) {
    if (IsSkipped()) return;
    if (!hasViewerClient()) GTEST_SKIP() << "no ws client: run scripts/install-deps";
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    const std::string socket = "ws" + base.substr(4) + "/v1/ws?codec=jpeg";

    const std::int64_t since = nextEvent();
    // The viewer stays for 4 frames, long enough for its commands to have gone out: the phone's
    // picture stands still, so after the first frame only the keep-alive comes, once a second.
    const auto [status, output] =
        view(socket, folder_.file("jpeg"), 4,
             R"([{"action":"touch","x":0.25,"y":0.4},{"action":"release_touch","x":0.25,"y":0.4,"pressedAt":1e30},)"
             R"({"action":"key","usage":4},{"action":"key","usage":225},)"
             R"({"action":"key","down":false,"usage":4,"mods":300},{"action":"key","down":false,"usage":225,"mods":-1}])");
    ASSERT_EQ(status, 0) << output;
    // The finger went down and both keys were pressed.
    ASSERT_GE(events("hid.touch", since, 1).size(), 1u);
    json phone;
    for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        phone = simulator_->control({{"op", "state"}})["state"];
        if (phone["finger"]["down"] == false && phone["heldUsages"].empty()) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(phone["finger"]["down"], false) << phone.dump();
    EXPECT_EQ(phone["heldUsages"], json::array()) << phone.dump();
    std::vector<std::vector<int>> reports;
    for (const auto& report : events("hid.keyboard", since, 2)) reports.push_back(report["usages"].get<std::vector<int>>());
    EXPECT_NE(std::find(reports.begin(), reports.end(), std::vector<int>{4, 225}), reports.end())
        << ::testing::PrintToString(reports);
}

// Requests a proxy could frame or read otherwise, and text with a NUL, are refused before anything
// reaches the phone; the text after them is all the phone gets.
TEST_F(ProcessLocalAPITest, MalformedRequestsAndATypedNulAreRefusedBeforeThePhone) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    // Notes, with its focused field, from its icon (fourth in the first row).
    postJSON(base + "/v1/tap", R"({"x":0.875,"y":0.115})");
    ASSERT_EQ(phoneFrontBecomes("com.apple.mobilenotes")["frontApp"], "com.apple.mobilenotes");
    const auto typing = [](const std::string& extraHeader, const std::string& length, const std::string& body) {
        return "POST /v1/type HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeader + "Content-Length: " + length + "\r\n\r\n" + body;
    };
    const std::string plain = R"({"text":"a"})";
    const std::string withNul = R"({"text":"x\u0000y"})";
    struct Case {
        const char* name;
        std::string bytes;
    };
    static constexpr char noteWithNul[] = "X-Note: a\0b\r\n";
    const Case cases[] = {
        {"a signed length", typing("", "+" + std::to_string(plain.size()), plain)},
        {"a NUL in a header value", typing(std::string(noteWithNul, sizeof noteWithNul - 1), std::to_string(plain.size()), plain)},
        {"a NUL in the text", typing("", std::to_string(withNul.size()), withNul)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpClient client(static_cast<std::uint16_t>(apiPort_));
        client.send(c.bytes);
        const auto reply = client.readReply(false, std::chrono::seconds(20));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400) << reply->body;
    }
    EXPECT_EQ(postJSON(base + "/v1/type", R"({"text":"ok"})", 30)["ok"], true);
    const json state = phoneStateWhen([](const json& s) { return s["typedText"] == "ok"; });
    EXPECT_EQ(state["typedText"], "ok") << state.dump();
}

}  // namespace
}  // namespace tessaray::testing
