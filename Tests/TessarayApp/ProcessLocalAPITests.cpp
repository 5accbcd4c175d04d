// The local API of the real program: Tessaray on an X server of the test's own, its own engine and
// the phone simulator, driven through curl, with the simulator's event log as the judge.
#include "Support/ChildProcess.h"
#include "Support/Environment.h"
#include "Support/Executor.h"
#include "TessarayApp/Chrome/DeviceAPIPanel.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/FreePort.h"
#include "TestSupport/SavedMessages.h"
#include "TestSupport/SanitizerOptions.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <algorithm>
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
                // The number comes on a line of its own, after any complaint about a display
                // another server left behind.
                display = waitFor(xvfbOutput_, R"((?:^|\n)(\d+)\n)", 1s);
            }
            if (display.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100 + 150 * attempt));
        }
        ASSERT_FALSE(display.empty()) << "Xvfb did not start: " << xvfbOutput_.snapshot();

        // The phone shares the clipboard of the application's display, as under make run.
        simulator_ = std::make_unique<SimulatorProcess>(
            std::vector<std::string>{"--width", "390", "--height", "844", "--fps", "30", "--capture-socket",
                                     folder_.file("capture"), "--frame-stamp", "off", "--clipboard-display",
                                     ":" + display});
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
    static std::string curl(std::vector<std::string> arguments, int maxSeconds = 20) {
        Output output;
        arguments.insert(arguments.begin(), {"--silent", "--show-error", "--max-time", std::to_string(maxSeconds)});
        SerialQueue exits("tessaray.test.curl");
        const auto child =
            ChildProcess::spawn({"/usr/bin/curl", arguments, Environment::childEnvironment({})}, output.handler(), nullptr, exits);
        EXPECT_TRUE(child->waitForExit(std::chrono::seconds(maxSeconds + 10)));
        EXPECT_EQ(child->exitStatus(), 0) << output.snapshot();
        return output.snapshot();
    }
    static json postJSON(const std::string& url, const std::string& body, int maxSeconds = 20) {
        return json::parse(curl({"-X", "POST", "-H", "Content-Type: application/json", "--data", body, url}, maxSeconds),
                           nullptr, false);
    }
    // The phone's state as its control socket reports it, once `condition` holds or 10 s have passed.
    json phoneStateWhen(const std::function<bool(const json&)>& condition) {
        json state;
        for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            state = simulator_->control({{"op", "state"}})["state"];
            if (condition(state)) break;
            std::this_thread::sleep_for(50ms);
        }
        return state;
    }
    json phoneFrontBecomes(const std::string& bundle) {
        return phoneStateWhen([&](const json& state) { return state["frontApp"] == bundle; });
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
    std::vector<json> touches;
    for (const auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
        touches = events("hid.touch", since, 2);
        if (!touches.empty() && touches.back()["phase"] == "release") break;
        std::this_thread::sleep_for(50ms);
    }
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

}  // namespace
}  // namespace tessaray::testing
