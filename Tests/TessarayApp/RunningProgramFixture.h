#pragma once

// The real program under test: Tessaray on an X server of the test's own, its own engine and the
// phone simulator, driven through curl, with the simulator's event log as the judge.
#include "Support/ChildProcess.h"
#include "Support/Environment.h"
#include "Support/Executor.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/FreePort.h"
#include "TestSupport/SanitizerOptions.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessaray::testing {

using namespace std::chrono_literals;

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
inline std::string waitFor(Output& output, const std::string& pattern, std::chrono::seconds limit) {
    const std::regex expression(pattern);
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        std::smatch match;
        const std::string text = output.snapshot();
        if (std::regex_search(text, match, expression)) return match[1].str();
        std::this_thread::sleep_for(50ms);
    }
    return {};
}

class RunningProgramTest : public ::testing::Test {
protected:
    using json = nlohmann::json;

    void SetUp() override {
        if (tessarayEnginePath().empty() || phoneSimulatorPath().empty()) GTEST_SKIP() << "this build has no engine or simulator";
        if (!std::filesystem::exists("/usr/bin/Xvfb") || !std::filesystem::exists("/usr/bin/curl"))
            GTEST_SKIP() << "no Xvfb or curl: run scripts/install-deps";
        // An X server of the test's own, on the display it picks itself. Two servers starting at
        // once can pick the same one, and the later ends: it tries again. It does not reset when
        // its last client leaves: a program that connects during a reset is refused. Its keys
        // repeat only after a minute: a key that xdotool holds across a loaded machine's delay
        // between two of its commands must not type again.
        std::string display;
        for (int attempt = 0; attempt < 5 && display.empty(); ++attempt) {
            xvfbOutput_.clear();
            xvfb_ = ChildProcess::spawn({"/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1200x24", "-nolisten", "tcp", "-noreset",
                                                          "-ardelay", "60000"},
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

        display_ = display;
        simulator_ = startSimulator(folder_);
        // The engine listens on the API port plus one.
        apiPort_ = freeLoopbackPortPair();
        if (launchAtSetUp_) application_ = launchProgram(folder_, *simulator_, apiPort_, applicationOutput_, firstHttpPort_);
    }
    // A phone simulator with its capture socket in `folder`; it shares the clipboard of the
    // application's display, as under make run. Its status bar's clock is held, so that a phone
    // left alone shows one picture whatever the time.
    std::unique_ptr<SimulatorProcess> startSimulator(const TempDir& folder, const std::vector<std::string>& extraArguments = {}) const {
        std::vector<std::string> arguments{"--width", "390", "--height", "844", "--fps", "30", "--frame-stamp",
                                           stampFrames_ ? "on" : "off", "--clock", "09:41",
                                           "--clipboard-display", ":" + display_};
        if (!withoutCapture_) arguments.insert(arguments.end(), {"--capture-socket", folder.file("capture")});
        if (simulatorSeconds_) arguments.insert(arguments.end(), {"--max-seconds", std::to_string(*simulatorSeconds_)});
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        if (followLayoutFile_) arguments.insert(arguments.end(), {"--keyboard-file", folder.file("phone-layout")});
        return std::make_unique<SimulatorProcess>(std::move(arguments));
    }
    // The program on the test's X server for the simulator's phone, with its files in `folder`, the
    // local API on `apiPort` and a command line port of its own; its output goes to `output`.
    std::unique_ptr<ChildProcess> launchProgram(const TempDir& folder, SimulatorProcess& simulator, int apiPort, Output& output,
                                                std::optional<int> httpPort = std::nullopt) {
        return spawnProgram(folder, {{"TESSARAY_CAPTURE_SOCKET", folder.file("capture")},
                                     {"TESSARAY_RSD_PATH", folder.file("rsd.json")},
                                     {"TESSARAY_HID_SOCK", folder.file("hid.sock")},
                                     {"TESSARAY_VIDEO_SOCK", folder.file("video.sock")},
                                     {"TESSARAY_VIDEO_SHM", folder.file("video.shm")}},
                            simulator.usbmuxSocketAddress(), SimulatorProcess::udid, apiPort, output, httpPort);
    }
    // The program as a user starts it beside others: the user's HOME, config and runtime folders
    // in `userFolder`, its own API port and nothing else of its own; only the phone it drives (its
    // usbmuxd, its capture socket in `phoneFolder`, its identifier) tells it from the others.
    std::unique_ptr<ChildProcess> launchAsAUser(const TempDir& userFolder, const TempDir& phoneFolder, SimulatorProcess& simulator,
                                                const std::string& udid, int apiPort, Output& output) {
        return spawnProgram(userFolder, {{"TESSARAY_CAPTURE_SOCKET", phoneFolder.file("capture")}},
                            simulator.usbmuxSocketAddress(), udid, apiPort, output, std::nullopt);
    }
    std::unique_ptr<ChildProcess> spawnProgram(const TempDir& folder, const std::map<std::string, std::string>& own,
                                               const std::string& usbmux, const std::string& udid, int apiPort, Output& output,
                                               std::optional<int> httpPort) {
        auto variables = sanitizerOptionsReportingTo(folder.path());
        variables.insert({{"DISPLAY", ":" + display_},
                          {"QT_QPA_PLATFORM", "xcb"},
                          {"XDG_RUNTIME_DIR", folder.path().string()},
                          {"HOME", folder.path().string()},
                          {"XDG_CONFIG_HOME", folder.file("config")},
                          {"TESSARAY_API_PORT", std::to_string(apiPort)},
                          {"TESSARAY_ENGINE", tessarayEnginePath()},
                          {"USBMUXD_SOCKET_ADDRESS", usbmux}});
        variables.insert(own.begin(), own.end());
        if (followLayoutFile_) variables.insert({"TESSARAY_PHONE_LAYOUT_FILE", folder.file("phone-layout")});
#ifdef TESSARAY_GL_PRELOAD
        // The program draws with Mesa on the X server; its driver must outlive the leak check.
        variables.insert({"LD_PRELOAD", TESSARAY_GL_PRELOAD});
#endif
        std::vector<std::string> environment = Environment::childEnvironment(variables);
        // Nothing of the test's own environment names a file of the program or its engine.
        std::erase_if(environment, [&](const std::string& entry) {
            const std::string name = entry.substr(0, entry.find('='));
            if (name == "WAYLAND_DISPLAY" || name == "XAUTHORITY") return true;
            const bool enginePath = name == "TESSARAY_RSD_PATH" || name == "TESSARAY_HID_SOCK" ||
                                    name == "TESSARAY_VIDEO_SOCK" || name == "TESSARAY_VIDEO_SHM";
            return enginePath && !own.contains(name);
        });
        std::vector<std::string> arguments{"--web", "--http-port", std::to_string(httpPort.value_or(freeLoopbackPort()))};
        if (!udid.empty()) arguments.insert(arguments.begin(), {"--udid", udid});
        if (launcher_.empty()) return ChildProcess::spawn({TESSARAY_PROGRAM, arguments, environment}, output.handler(), nullptr, exits_);
        // The launcher ends by executing the program in its own process, with the arguments after it.
        std::vector<std::string> launched(launcher_.begin() + 1, launcher_.end());
        launched.push_back(TESSARAY_PROGRAM);
        launched.insert(launched.end(), arguments.begin(), arguments.end());
        return ChildProcess::spawn({launcher_.front(), launched, environment}, output.handler(), nullptr, exits_);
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
    // True once `predicate` holds, checked every 50 ms; false when it still does not after `within`.
    template <typename Predicate>
    static bool eventually(Predicate predicate, std::chrono::milliseconds within) {
        for (const auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
            if (predicate()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return predicate();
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
    // The phone's Notes in front, with its field focused, from its icon (fourth in the first row).
    bool openNotes(const std::string& base) {
        postJSON(base + "/v1/tap", R"({"x":0.875,"y":0.115})");
        return phoneFrontBecomes("com.apple.mobilenotes")["frontApp"] == "com.apple.mobilenotes";
    }

    // The studio address the program prints: its base URL, or empty.
    std::string printedBase() { return printedBase(applicationOutput_); }
    // The studio address that `output` prints: its base URL, or empty.
    static std::string printedBase(Output& output) {
        const std::string port = waitFor(output, R"(==> Dez Evorir Ezizez active at http://127\.0\.0\.1:(\d+)/web\n)", 30s);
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
    std::vector<json> eventsSince(std::int64_t since) { return eventsSince(*simulator_, since); }
    static std::vector<json> eventsSince(SimulatorProcess& simulator, std::int64_t since) {
        std::vector<json> entries;
        for (;;) {
            const json reply = simulator.control({{"op", "events"}, {"since", since}});
            if (reply["events"].empty()) return entries;
            entries.insert(entries.end(), reply["events"].begin(), reply["events"].end());
            since = reply["next"].get<std::int64_t>();
        }
    }
    static bool hasViewerClient() {
        return std::filesystem::exists(std::string(TESSARAY_SOURCE_DIR) + "/Tests/Node/node_modules/ws");
    }
    // The printed base URL once the phone shows its picture; empty, with the failure noted, when
    // either does not come.
    std::string connectedBase() {
        const std::string base = printedBase();
        if (base.empty() || awaitThePhone(base)["connected"] != true) {
            ADD_FAILURE() << "no connected phone at " << base << ":\n" << applicationOutput_.snapshot();
            return {};
        }
        return base;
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

    std::string display_;
    // Set before SetUp(): the simulator draws its frame stamp, so its picture changes every frame.
    bool stampFrames_ = false;
    // Set before SetUp(): the simulator offers no capture device, so the picture comes by the
    // engine's road alone.
    bool withoutCapture_ = false;
    // Set before SetUp(): the simulator's lifetime in seconds, for a test that runs longer than
    // its default bound.
    std::optional<int> simulatorSeconds_;
    // Set before SetUp(): no program is launched at set-up; the test launches its own.
    bool launchAtSetUp_ = true;
    // Set before SetUp(): the phone follows the layout the program writes to the run's layout
    // file, as under make run.
    bool followLayoutFile_ = false;
    // Set before SetUp(): a program and its arguments that start the program (given after them)
    // by executing it, so that it keeps the launcher's process; empty: the program itself.
    std::vector<std::string> launcher_;
    // The first program's command-line port; none: a free one.
    std::optional<int> firstHttpPort_;
    TempDir folder_;
    SerialQueue exits_{"tessaray.test.exits"};
    Output xvfbOutput_;
    Output applicationOutput_;
    std::unique_ptr<ChildProcess> xvfb_;
    std::unique_ptr<SimulatorProcess> simulator_;
    std::unique_ptr<ChildProcess> application_;
    int apiPort_ = 0;
};


}  // namespace tessaray::testing
