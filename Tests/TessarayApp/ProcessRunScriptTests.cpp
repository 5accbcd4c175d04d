// scripts/run, as `make run` starts it on a machine without a display or keyring: the run's own
// X server and keyring, the simulated phone with the application's keyboard layout, an agent run
// on a provider that keeps its token in the keyring, and an orderly end on every way out that
// leaves no X server, no keyring and no run folder behind.
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Secrets/InMemorySecretStore.h"
#include "Support/ChildProcess.h"
#include "Support/Environment.h"
#include "Support/AtomicFile.h"
#include "Support/Executor.h"
#include "Support/UnixSocket.h"
#include "TessarayApp/Providers/AIProviderStore.h"
#include "TestSupport/FakeChatEndpoint.h"
#include "TestSupport/FreePort.h"
#include "TestSupport/TempDir.h"

#include "PhoneModel.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class ProcessRunScriptTest : public ::testing::Test {
protected:
    // The engine of this build, not bin/'s copy: a sanitizer build's tests run their own.
    const std::string engine_ = std::string(TESSARAY_BUILD_DIR) + "/engine/TessarayEngine";

    void SetUp() override {
        if (!std::filesystem::exists(engine_)) GTEST_SKIP() << engine_ << " is not built";
    }

    // Starts the script as `make run` does, with the user's settings in the test's folder and
    // neither a display nor a session bus.
    void start() {
        std::vector<std::string> environment = Environment::childEnvironment(
            {{"TMPDIR", folder_.path().string()}, {"XDG_RUNTIME_DIR", folder_.path().string()}, {"TESSARAY_KB_PHONE", "fr"},
             {"XDG_CONFIG_HOME", configHome()}, {"TESSARAY_API_PORT", std::to_string(apiPort_)},
             {"TESSARAY_ENGINE", engine_}});
        std::erase_if(environment, [](const std::string& entry) {
            return entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("XAUTHORITY=") ||
                   entry.starts_with("DBUS_SESSION_BUS_ADDRESS=");
        });
        script_ = ChildProcess::spawn({"/bin/bash", {std::string(TESSARAY_SOURCE_DIR) + "/scripts/run", TESSARAY_BUILD_DIR}, environment},
                                      [this](std::string_view bytes) {
                                          std::lock_guard lock(lock_);
                                          output_.append(bytes);
                                      },
                                      nullptr, exits_);
    }

    // A test that ends early still lets the script stop what it started.
    void TearDown() override {
        if (script_ && script_->isRunning()) {
            script_->sendSignal(SIGTERM);
            script_->waitForExit(30s);
        }
    }

    std::string configHome() const { return folder_.file("config"); }

    std::string output() {
        std::lock_guard lock(lock_);
        return output_;
    }
    // The first match of `pattern` in the output within the time limit; its first group.
    std::string waitFor(const std::string& pattern, std::chrono::seconds limit = 60s) {
        const std::regex expression(pattern);
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            std::smatch match;
            const std::string text = output();
            if (std::regex_search(text, match, expression)) return match.size() > 1 ? match[1].str() : match[0].str();
            if (!script_->isRunning()) break;
            std::this_thread::sleep_for(50ms);
        }
        return {};
    }
    bool runFolderLeft() const {
        for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
            if (entry.path().filename().string().starts_with("tessaray-run.")) return true;
        return false;
    }

    testing::TempDir folder_;
    // The application's local API, on a port of this test's own.
    // The engine listens on the next port.
    const int apiPort_ = testing::freeLoopbackPortPair();
    SerialQueue exits_{"tessaray.test.exits"};
    std::mutex lock_;
    std::string output_;
    std::unique_ptr<ChildProcess> script_;
};

TEST_F(ProcessRunScriptTest, ATerminationStopsEverythingInOrderAndLeavesNothingBehind) {
    if (IsSkipped()) return;
    start();
    const std::string xvfb = waitFor(R"(runs on Xvfb, DISPLAY=:\d+ \(pid (\d+)\))");
    ASSERT_FALSE(xvfb.empty()) << output();
    EXPECT_FALSE(waitFor("keyboard layout fr").empty()) << output();
    ASSERT_FALSE(waitFor(R"(run: Tessaray \(pid (\d+)\))").empty()) << output();
    // The port the script names is the one the engine says it listens on: the API port plus one.
    const std::string enginePort = std::to_string(apiPort_ + 1);
    EXPECT_EQ(waitFor(R"(it starts its engine on port (\d+)\n)"), enginePort) << output();
    EXPECT_FALSE(waitFor(R"(INFO control http://127\.0\.0\.1:)" + enginePort + "/").empty()) << output();
    EXPECT_FALSE(waitFor("screen capture via").empty()) << output();
    EXPECT_EQ(waitFor(R"(==> Dez Evorir Ezizez active at (http://\S+)\n)"),
              "http://127.0.0.1:" + std::to_string(apiPort_) + "/web")
        << output();

    script_->sendSignal(SIGTERM);
    ASSERT_TRUE(script_->waitForExit(30s)) << output();
    EXPECT_EQ(script_->exitStatus(), 143);
    EXPECT_TRUE(processGone(static_cast<pid_t>(std::stoi(xvfb))));
    EXPECT_FALSE(runFolderLeft());
    EXPECT_EQ(output().find("X11 connection"), std::string::npos) << output();
    // Waiting for files the run's servers write says nothing while they are not there yet.
    EXPECT_EQ(output().find("No such file"), std::string::npos) << output();
}

TEST_F(ProcessRunScriptTest, WhenTheApplicationEndsByItselfTheScriptSaysSoAndEndsWithItsStatus) {
    if (IsSkipped()) return;
    start();
    const std::string xvfb = waitFor(R"(runs on Xvfb, DISPLAY=:\d+ \(pid (\d+)\))");
    const std::string application = waitFor(R"(run: Tessaray \(pid (\d+)\))");
    ASSERT_FALSE(application.empty()) << output();
    EXPECT_FALSE(waitFor("screen capture via").empty()) << output();

    // Asked to quit from outside the script, as the window's Quit would.
    ::kill(static_cast<pid_t>(std::stoi(application)), SIGTERM);
    ASSERT_TRUE(script_->waitForExit(30s)) << output();
    EXPECT_EQ(script_->exitStatus(), 0);
    EXPECT_NE(output().find("run: Tessaray exited by itself with status 0"), std::string::npos) << output();
    EXPECT_TRUE(processGone(static_cast<pid_t>(std::stoi(xvfb))));
    EXPECT_FALSE(runFolderLeft());
}

// The application writes the layout it types for to the run's phone-layout file when Settings
// change it; the simulated phone of the run follows that file.
TEST_F(ProcessRunScriptTest, TheRunsPhoneFollowsTheLayoutFileTheApplicationWrites) {
    if (IsSkipped()) return;
    start();
    ASSERT_FALSE(waitFor(R"(run: Tessaray \(pid (\d+)\))").empty()) << output();
    std::filesystem::path run;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
        if (entry.path().filename().string().starts_with("tessaray-run.")) run = entry.path();
    ASSERT_FALSE(run.empty());
    const auto keyboard = [&] {
        const UniqueFd socket = connectUnixSocket((run / "control").string());
        const std::string request = "{\"op\":\"state\"}\n";
        if (!socket.valid() || ::write(socket.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            return std::string();
        std::string reply;
        char buffer[4096];
        while (reply.find('\n') == std::string::npos) {
            const ssize_t n = ::read(socket.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        const auto state = nlohmann::json::parse(reply, nullptr, false);
        return state.is_object() ? state["state"].value("keyboard", std::string()) : std::string();
    };
    EXPECT_EQ(keyboard(), "fr");
    // The application gives the phone its layout as it starts, before it announces the studio;
    // the change below comes after that.
    ASSERT_FALSE(waitFor("==> Dez Evorir Ezizez active at").empty()) << output();
    writeFileAtomically(run / "phone-layout", "de\n");
    std::string now;
    for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end && now != "de";) {
        std::this_thread::sleep_for(100ms);
        now = keyboard();
    }
    EXPECT_EQ(now, "de");
}

// One request to the simulated phone's control socket (JSON lines); its reply, or null.
nlohmann::json askPhone(const std::string& socketPath, const nlohmann::json& request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || socketPath.size() >= sizeof address.sun_path) return nullptr;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    std::string reply;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string line = request.dump() + "\n";
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
            char byte = 0;
            while (reply.size() < (1u << 22) && ::recv(fd, &byte, 1, 0) == 1 && byte != '\n') reply.push_back(byte);
        }
    }
    ::close(fd);
    return nlohmann::json::parse(reply, nullptr, false);
}

// curl's standard output for the arguments, with the HTTP status on a last line of its own.
std::string curl(std::vector<std::string> arguments) {
    std::mutex lock;
    std::string output;
    arguments.insert(arguments.begin(), {"--silent", "--show-error", "--max-time", "20", "--write-out", "\n%{http_code}"});
    SerialQueue exits("tessaray.test.curl");
    const auto child = ChildProcess::spawn({"/usr/bin/curl", arguments, Environment::childEnvironment({})},
                                           [&](std::string_view bytes) {
                                               std::lock_guard guard(lock);
                                               output.append(bytes);
                                           },
                                           nullptr, exits);
    EXPECT_TRUE(child->waitForExit(30s));
    std::lock_guard guard(lock);
    return output;
}

// The user's provider, saved as the settings panel saves it, sends its token as a bearer token,
// so that every run reads the keyring; under `make run` on a machine without one, the run's own
// keyring answers.
TEST_F(ProcessRunScriptTest, WithoutADesktopKeyringTheRunHasOneOfItsOwnAndAnAgentRunReachesThePhone) {
    if (IsSkipped()) return;
    if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "no curl: run scripts/install-deps";
    testing::FakeChatEndpoint endpoint;
    auto calls = std::make_shared<std::atomic<int>>(0);
    endpoint.setModel([calls](const nlohmann::json&) -> std::optional<testing::FakeChatEndpoint::ToolCall> {
        const char* plan = ++*calls == 1
                               ? R"({"actions":[{"op":"open_app","name":"Notes"}],"done":false,"checkpoint":"Notes is open"})"
                               : R"({"actions":[],"done":true,"checkpoint":"Notes is open","summary":"Opened Notes"})";
        return testing::FakeChatEndpoint::ToolCall{"perform_phone_actions", nlohmann::json::parse(plan)};
    });
    {
        const auto defaults = UserDefaults::persistent(std::filesystem::path(configHome()) / "Tessaray" / "UserDefaults.json");
        const auto store = AIProviderStore::create(
            defaults, std::make_shared<AIProviderKeychain>("unused", std::make_shared<InMemorySecretStore>()));
        auto profile = store->selectedProfile().value();
        ASSERT_EQ(profile.authentication, AIProviderAuthentication::bearer());
        profile.baseURL = endpoint.baseURL();
        profile.model = "scripted";
        store->upsert(profile, AIProviderTokenUpdate::keep(), true);
    }
    start();

    const std::string keyring = waitFor(R"(run: the desktop has no keyring service: .* \(pid (\d+)\))", 30s);
    EXPECT_FALSE(keyring.empty()) << output();
    const std::string control = waitFor(R"(control socket +(\S+) )");
    ASSERT_FALSE(control.empty()) << output();
    const std::string base = waitFor(R"(==> Dez Evorir Ezizez active at (http://127\.0\.0\.1:\d+)/web\n)");
    ASSERT_FALSE(base.empty()) << output();
    ASSERT_FALSE(waitFor("screen capture via").empty()) << output();

    // The capture may take a moment to deliver its first frames after it has started.
    std::string reply;
    for (int attempt = 0; attempt < 40; ++attempt) {
        reply = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data", R"({"goal":"Open Notes"})",
                      base + "/v1/agent/run"});
        if (reply.ends_with("\n202")) break;
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(reply.ends_with("\n202")) << reply << "\n" << output();
    const auto accepted = std::chrono::steady_clock::now();

    // The phone shows Notes: the run read its provider's token from the run's keyring (there is
    // none saved), asked the model and acted.
    nlohmann::json state;
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < end) {
        state = askPhone(control, {{"op", "state"}});
        if (state.is_object() && state["state"]["frontApp"] == phonesim::PhoneModel::textAppBundleIdentifier) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(state["state"]["frontApp"], phonesim::PhoneModel::textAppBundleIdentifier) << state.dump() << "\n" << output();
    EXPECT_GE(calls->load(), 1);
    // For the record: how long the run took to reach the phone (the first observation, the
    // model's answer and the launch).
    RecordProperty("secondsToNotes",
                   std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - accepted).count()));
    const auto requests = endpoint.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().header("authorization"), std::nullopt) << "no token was saved";

    script_->sendSignal(SIGTERM);
    ASSERT_TRUE(script_->waitForExit(30s)) << output();
    if (!keyring.empty()) EXPECT_TRUE(processGone(static_cast<pid_t>(std::stoi(keyring))));
    EXPECT_FALSE(runFolderLeft());
}

}  // namespace
}  // namespace tessaray
