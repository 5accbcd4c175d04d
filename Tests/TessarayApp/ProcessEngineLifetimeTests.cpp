// The engine's life beside the real program: an application that dies leaves the phone released
// and its engine ends, a second application leaves the first one's engine alone, and a phone that
// vanishes or hangs under a running application is reported stalled, while one that stands still
// is live, by either road.
#include "RunningProgramFixture.h"
#include "TessarayApp/App/SessionTexts.h"
#include "TestSupport/ProcessEnd.h"

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

namespace tessaray::testing {
namespace {

// The engine that the program's output names, once it has started one.
std::optional<pid_t> enginePid(Output& output) {
    const std::string pid = waitFor(output, R"(TunnelSession engine=TessarayEngine pid=(\d+) )", 30s);
    if (pid.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stoi(pid));
}

class ProcessEngineLifetimeTest : public RunningProgramTest {
protected:
    // The program's status once it says the phone is stalled, or the last one after 15 s.
    json statusOnceStalled(const std::string& base) {
        json status;
        eventually(
            [&] {
                status = json::parse(curl({base + "/v1/status"}));
                return status["stalled"] == true;
            },
            15s);
        return status;
    }
    bool fingerDown(SimulatorProcess& simulator) {
        return simulator.control({{"op", "state"}})["state"]["finger"]["down"].get<bool>();
    }
    // The program's engines started so far.
    static std::size_t engineStarts(Output& output) {
        const std::string text = output.snapshot();
        std::size_t starts = 0;
        for (std::size_t at = text.find("TunnelSession engine="); at != std::string::npos;
             at = text.find("TunnelSession engine=", at + 1))
            ++starts;
        return starts;
    }
};

TEST_F(ProcessEngineLifetimeTest, AnApplicationKilledMidDragLeavesNoFingerDownAndItsEngineEnds) {
    if (IsSkipped()) return;
    const std::string base = printedBase();
    ASSERT_EQ(awaitThePhone(base)["connected"], true) << applicationOutput_.snapshot();
    const std::optional<pid_t> engine = enginePid(applicationOutput_);
    ASSERT_TRUE(engine) << applicationOutput_.snapshot();

    // A slow drag, cut short by the application's death (its request fails with it).
    Output dragOutput;
    SerialQueue dragExits("tessaray.test.drag");
    const auto drag = ChildProcess::spawn(
        {"/usr/bin/curl",
         {"--silent", "--max-time", "10", "-X", "POST", "--data", R"({"x":0.5,"y":0.8,"x1":0.5,"y1":0.2,"ms":6000})",
          base + "/v1/swipe"},
         Environment::childEnvironment({})},
        dragOutput.handler(), nullptr, dragExits);
    const bool pressed = eventually([&] { return fingerDown(*simulator_); }, 5s);
    application_->sendSignal(SIGKILL);
    ASSERT_TRUE(application_->waitForExit(10s));
    application_.reset();
    EXPECT_TRUE(drag->waitForExit(10s));
    ASSERT_TRUE(pressed) << applicationOutput_.snapshot();

    EXPECT_TRUE(eventually([&] { return !fingerDown(*simulator_); }, 2s)) << applicationOutput_.snapshot();
    EXPECT_TRUE(eventually([&] { return processEnded(*engine); }, 5s)) << applicationOutput_.snapshot();
}

class ProcessTwoApplicationsTest : public ProcessEngineLifetimeTest {
protected:
    // Both programs get the same command line; only their API ports differ.
    ProcessTwoApplicationsTest() { firstHttpPort_ = httpPort_; }
    const int httpPort_ = freeLoopbackPortPair();
};

TEST_F(ProcessTwoApplicationsTest, ASecondApplicationOnAnotherAPIPortLeavesTheFirstsEngineAlone) {
    if (IsSkipped()) return;
    const std::string firstBase = printedBase();
    ASSERT_EQ(awaitThePhone(firstBase)["connected"], true) << applicationOutput_.snapshot();
    const std::optional<pid_t> firstEngine = enginePid(applicationOutput_);
    ASSERT_TRUE(firstEngine);
    // The engine's port follows the API port.
    EXPECT_NE(applicationOutput_.snapshot().find("control http://127.0.0.1:" + std::to_string(apiPort_ + 1) + "/"),
              std::string::npos)
        << applicationOutput_.snapshot();

    TempDir secondFolder;
    const auto secondSimulator = startSimulator(secondFolder);
    Output secondOutput;
    const int secondApiPort = freeLoopbackPortPair();
    auto second = launchProgram(secondFolder, *secondSimulator, secondApiPort, secondOutput, httpPort_);
    ASSERT_EQ(awaitThePhone(printedBase(secondOutput))["connected"], true) << secondOutput.snapshot();
    std::this_thread::sleep_for(1s);

    EXPECT_FALSE(processEnded(*firstEngine)) << applicationOutput_.snapshot();
    EXPECT_EQ(engineStarts(applicationOutput_), 1u) << applicationOutput_.snapshot();
    const json firstStatus = json::parse(curl({firstBase + "/v1/status"}));
    EXPECT_EQ(firstStatus["engineAlive"], true);
    EXPECT_EQ(firstStatus["state"], "Connected") << firstStatus.dump();

    second->terminate(10s);
    EXPECT_EQ(second->exitStatus(), 0) << secondOutput.snapshot();
}

// A phone whose screen stands still sends nothing new through its capture: past the stall bound
// it is still there, and live.
TEST_F(ProcessEngineLifetimeTest, AStillPhoneStaysLive) {
    if (IsSkipped()) return;
    const std::string base = printedBase();
    ASSERT_EQ(awaitThePhone(base)["connected"], true) << applicationOutput_.snapshot();
    const auto stillUntil = std::chrono::steady_clock::now() + std::chrono::seconds(3) + 1500ms;
    while (std::chrono::steady_clock::now() < stillUntil) {
        const json status = json::parse(curl({base + "/v1/status"}));
        ASSERT_EQ(status["stalled"], false) << status.dump() << "\n" << applicationOutput_.snapshot();
        ASSERT_EQ(status["connected"], true) << status.dump();
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(applicationOutput_.snapshot().find("screen capture stalled"), std::string::npos) << applicationOutput_.snapshot();
    EXPECT_GT(json::parse(curl({base + "/v1/status"}))["captureFps"].get<double>(), 0) << "its stills arrive";
}

class ProcessEngineRoadTest : public ProcessEngineLifetimeTest {
protected:
    ProcessEngineRoadTest() { withoutCapture_ = true; }
};

// With no capture, the engine's stream is the only road. A still phone's stream sends no picture
// after its first, and the phone goes on answering: past the stall bound it is live, and the
// phone's reports are all that came.
TEST_F(ProcessEngineRoadTest, AStillPhoneWhoseStreamPausesStaysLive) {
    if (IsSkipped()) return;
    const std::string base = printedBase();
    json status;
    ASSERT_TRUE(eventually(
        [&] {
            status = json::parse(curl({base + "/v1/status"}));
            return status["connected"] == true;
        },
        60s))
        << status.dump() << "\n" << applicationOutput_.snapshot();
    const auto encoded = [&] {
        return simulator_->control({{"op", "state"}})["state"]["video"]["framesEncoded"].get<std::uint64_t>();
    };
    // From the last picture on, the stream is quiet for longer than the stall bound.
    constexpr auto quietFor = std::chrono::seconds(3) + 1500ms;
    std::uint64_t pictures = encoded();
    auto quietSince = std::chrono::steady_clock::now();
    bool paused = false;
    for (const auto end = quietSince + 30s; !paused && std::chrono::steady_clock::now() < end;) {
        status = json::parse(curl({base + "/v1/status"}));
        ASSERT_EQ(status["stalled"], false) << status.dump() << "\n" << applicationOutput_.snapshot();
        ASSERT_EQ(status["connected"], true) << status.dump();
        if (const std::uint64_t now = encoded(); now != pictures) {
            pictures = now;
            quietSince = std::chrono::steady_clock::now();
        }
        paused = std::chrono::steady_clock::now() - quietSince >= quietFor;
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(paused) << "a still phone's stream goes on sending pictures";
    EXPECT_GT(simulator_->control({{"op", "state"}})["state"]["video"]["senderReports"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(applicationOutput_.snapshot().find(std::string(SessionTexts::stalledLine)), std::string::npos)
        << applicationOutput_.snapshot();
}

TEST_F(ProcessEngineLifetimeTest, APhoneThatVanishesIsReportedStalledAndTakesNoInput) {
    if (IsSkipped()) return;
    const std::string base = printedBase();
    ASSERT_EQ(awaitThePhone(base)["connected"], true) << applicationOutput_.snapshot();

    simulator_.reset();
    const json status = statusOnceStalled(base);
    ASSERT_EQ(status["stalled"], true) << status.dump() << "\n" << applicationOutput_.snapshot();
    EXPECT_EQ(status["state"], "Video interrupted — reopening… (1/3)");
    EXPECT_EQ(status["connected"], false);
    EXPECT_EQ(status["captureFps"], 0);
    EXPECT_EQ(status["displayFps"], 0);
    // Its screen device went with it: the connection's end is the stall, without waiting for one.
    EXPECT_NE(applicationOutput_.snapshot().find("the phone's connection ended — stalled, recovering"), std::string::npos)
        << applicationOutput_.snapshot();
    // The figures stay what arrives: nothing, a second later too.
    std::this_thread::sleep_for(1s);
    const json later = json::parse(curl({base + "/v1/status"}));
    EXPECT_EQ(later["captureFps"], 0);
    EXPECT_EQ(later["stalled"], true);

    const std::string refused =
        curl({"-w", "\n%{http_code}", "-X", "POST", "--data", R"({"x":0.5,"y":0.8,"y1":0.3,"ms":100})", base + "/v1/swipe"});
    EXPECT_TRUE(refused.ends_with("\n503")) << refused;
}

TEST_F(ProcessEngineLifetimeTest, AFrozenPhoneIsReportedStalledAndComesBackWhenItWakes) {
    if (IsSkipped()) return;
    const std::string base = printedBase();
    ASSERT_EQ(awaitThePhone(base)["connected"], true) << applicationOutput_.snapshot();

    // A phone that hangs keeps its sockets open and answers nothing.
    ASSERT_EQ(::kill(simulator_->pid(), SIGSTOP), 0);
    const json status = statusOnceStalled(base);
    ::kill(simulator_->pid(), SIGCONT);
    ASSERT_EQ(status["stalled"], true) << status.dump() << "\n" << applicationOutput_.snapshot();
    EXPECT_EQ(status["captureFps"], 0);
    EXPECT_TRUE(eventually([&] { return json::parse(curl({base + "/v1/status"}))["connected"] == true; }, 30s))
        << applicationOutput_.snapshot();
}

// Whether the kernel holds `pid` stopped.
bool stoppedBySignal(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto nameEnd = stat.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < stat.size() && stat[nameEnd + 2] == 'T';
}

// The capture still shows the phone, but its engine, which carries every input, is stopped: from
// the moment it stops the status says the phone is not connected, and the control routes refuse,
// until it runs again.
TEST_F(ProcessEngineLifetimeTest, AStoppedEngineIsNotConnectedFromTheMomentItStops) {
    if (IsSkipped()) return;
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    const std::optional<pid_t> engine = enginePid(applicationOutput_);
    ASSERT_TRUE(engine) << applicationOutput_.snapshot();

    ASSERT_EQ(::kill(*engine, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return stoppedBySignal(*engine); }, 10s));
    const json status = json::parse(curl({base + "/v1/status"}));
    const std::string refused =
        curl({"-w", "\n%{http_code}", "-X", "POST", "--data", R"({"x":0.5,"y":0.5})", base + "/v1/tap"});
    ::kill(*engine, SIGCONT);
    EXPECT_EQ(status["connected"], false) << status.dump();
    EXPECT_EQ(status["engineAlive"], false) << status.dump();
    EXPECT_NE(status["state"], "Connected") << status.dump();
    EXPECT_TRUE(refused.ends_with("\n503")) << refused;
    EXPECT_TRUE(eventually([&] { return json::parse(curl({base + "/v1/status"}))["connected"] == true; }, 60s))
        << applicationOutput_.snapshot();
}

}  // namespace
}  // namespace tessaray::testing
