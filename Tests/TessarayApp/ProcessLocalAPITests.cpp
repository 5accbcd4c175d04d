// The local API of the real program: Tessaray on an X server of the test's own, its own engine and
// the phone simulator, driven through curl, with the simulator's event log as the judge.
#include "Support/ChildProcess.h"
#include "Support/Environment.h"
#include "Support/Executor.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/FreePort.h"
#include "TestSupport/SanitizerOptions.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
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
        // An X server of the test's own, on the display it picks itself.
        xvfb_ = ChildProcess::spawn({"/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"},
                                     Environment::childEnvironment({})},
                                    xvfbOutput_.handler(), nullptr, exits_);
        const std::string display = waitFor(xvfbOutput_, R"(^(\d+)\n)", 20s);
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
    const std::string port = waitFor(applicationOutput_, R"(==> Dez Evorir Ezizez active at http://127\.0\.0\.1:(\d+)/web\n)", 30s);
    ASSERT_EQ(port, std::to_string(apiPort_)) << applicationOutput_.snapshot();
    const std::string base = "http://127.0.0.1:" + port;

    EXPECT_NE(curl({base + "/web"}).find("<title>Tessaray — Mobile Dez Evorir Ezizez</title>"), std::string::npos);
    json status;
    for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        status = json::parse(curl({base + "/v1/status"}));
        if (status["connected"] == true && status["captureFps"].get<double>() > 0) break;
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_EQ(status["connected"], true) << status.dump() << "\n" << applicationOutput_.snapshot();
    EXPECT_EQ(status["apiPort"], apiPort_);
    EXPECT_EQ(status["engineAlive"], true);
    EXPECT_EQ(status["state"], "Connected");

    std::int64_t since = nextEvent();
    EXPECT_EQ(postJSON(base + "/v1/tap", R"({"x":0.25,"y":0.4})"),
              (json{{"ok", true}, {"action", "tap"}, {"x", 0.25}, {"y", 0.4}}));
    const auto touches = events("hid.touch", since, 2);
    // The tap presses, holds and lifts at the quantised point.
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

}  // namespace
}  // namespace tessaray::testing
