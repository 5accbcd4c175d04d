// scripts/run, as `make run` starts it on a machine without a display: the run's own X server,
// the simulated phone with the application's keyboard layout, and an orderly end on every way
// out that leaves no X server and no run folder behind.
#include "Support/ChildProcess.h"
#include "Support/Environment.h"
#include "Support/AtomicFile.h"
#include "Support/Executor.h"
#include "Support/UnixSocket.h"
#include "TestSupport/FreePort.h"
#include "TestSupport/TempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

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
    void SetUp() override {
        if (!std::filesystem::exists(std::string(TESSARAY_SOURCE_DIR) + "/bin/TessarayEngine"))
            GTEST_SKIP() << "bin/TessarayEngine is not built";
        std::vector<std::string> environment = Environment::childEnvironment(
            {{"TMPDIR", folder_.path().string()}, {"XDG_RUNTIME_DIR", folder_.path().string()}, {"TESSARAY_KB_PHONE", "fr"},
             {"TESSARAY_API_PORT", std::to_string(apiPort_)}});
        std::erase_if(environment, [](const std::string& entry) {
            return entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("XAUTHORITY=");
        });
        script_ = ChildProcess::spawn({"/bin/bash", {std::string(TESSARAY_SOURCE_DIR) + "/scripts/run", TESSARAY_BUILD_DIR}, environment},
                                      [this](std::string_view bytes) {
                                          std::lock_guard lock(lock_);
                                          output_.append(bytes);
                                      },
                                      nullptr, exits_);
    }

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
    const std::string xvfb = waitFor(R"(runs on Xvfb, DISPLAY=:\d+ \(pid (\d+)\))");
    ASSERT_FALSE(xvfb.empty()) << output();
    EXPECT_FALSE(waitFor("keyboard layout fr").empty()) << output();
    ASSERT_FALSE(waitFor(R"(run: Tessaray \(pid (\d+)\))").empty()) << output();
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
}

TEST_F(ProcessRunScriptTest, WhenTheApplicationEndsByItselfTheScriptSaysSoAndEndsWithItsStatus) {
    if (IsSkipped()) return;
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
    writeFileAtomically(run / "phone-layout", "de\n");
    std::string now;
    for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end && now != "de";) {
        std::this_thread::sleep_for(100ms);
        now = keyboard();
    }
    EXPECT_EQ(now, "de");
}

}  // namespace
}  // namespace tessaray
