// The boot with real engine processes: the engine stand-in (Process...) and the real engine on
// the phone simulator (Simulator...). Real threads and clocks: the boot on its own queue, the
// window's work on the Qt event loop.
#include "AppFakes.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/FakeBeeper.h"
#include "Platform/Desktop/FakeSleepWakeSource.h"
#include "Platform/Desktop/FakeWorkspace.h"
#include "TessarayApp/App/AppDelegate.h"
#include "TessarayApp/App/QtMainExecutor.h"
#include "TessarayApp/App/SessionTexts.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/SanitizerOptions.h"
#include "TestSupport/FreePort.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;

class ProcessBootTest : public ::testing::Test {
protected:
    ProcessBootTest()
        : environment_({"TESSARAY_ENGINE", "TESSARAY_STAND_IN", "TESSARAY_RSD_PATH", "TESSARAY_HID_SOCK", "TESSARAY_VIDEO_SOCK",
                        "TESSARAY_VIDEO_SHM", "TESSARAY_RCTL", "TESSARAY_NATIVE", "TESSARAY_API_PORT", "USBMUXD_SOCKET_ADDRESS"}) {
        UserDefaults::setStandard(UserDefaults::inMemory());
        // The engines that the controller starts write their sanitizers' reports where the test
        // reads them back.
        for (const auto& [name, value] : sanitizerOptionsReportingTo(folder_.path())) environment_.set(name, value);
        environment_.set("TESSARAY_RSD_PATH", folder_.file("rsd.json"));
    }
    ~ProcessBootTest() override {
        if (app) app->applicationWillTerminate();
        bootQueue_->shutdown();
        app.reset();
        mainExecutor_->shutdown();
        UserDefaults::setStandard(nullptr);
        EXPECT_EQ(sanitizerReports(folder_.path()), "");
    }

    void launch(std::optional<std::string> udid, std::shared_ptr<DeviceDirectory> devices) {
        AppDelegate::Dependencies dependencies;
        dependencies.workspace = &workspace_;
        dependencies.sleepWake = &sleepWake_;
        dependencies.beeper = &beeper_;
        dependencies.mainExecutor = mainExecutor_;
        dependencies.bootExecutor = bootQueue_;
        dependencies.devices = std::move(devices);
        AppArgs args;
        args.udid = std::move(udid);
        // The engine gets the port after this one.
        args.httpPort = freeLoopbackPort() - 1;
        app = AppDelegate::create(args, std::move(dependencies));
        app->applicationDidFinishLaunching();
    }
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
        return QTest::qWaitFor(condition, static_cast<int>(limit.count()));
    }
    bool stateIs(const ConnectionState& state) const { return app->connectionState() == state; }

    EnvironmentScope environment_;
    TempDir folder_;
    FakeWorkspace workspace_;
    FakeSleepWakeSource sleepWake_;
    FakeBeeper beeper_;
    std::shared_ptr<QtMainExecutor> mainExecutor_ = std::make_shared<QtMainExecutor>();
    std::shared_ptr<SerialQueue> bootQueue_ = std::make_shared<SerialQueue>("tessaray.test.boot");
    std::shared_ptr<AppDelegate> app;
};

// The process identifier in the first "TunnelSession engine=... pid=N" line.
std::optional<pid_t> startedPid(const std::string& errors) {
    std::smatch started;
    if (!std::regex_search(errors, started, std::regex("TunnelSession engine=[^ ]+ pid=([0-9]+)"))) return std::nullopt;
    return static_cast<pid_t>(std::stol(started[1]));
}

class ProcessEngineStandInTest : public ProcessBootTest {
protected:
    void boot(const std::string& behaviour) {
        environment_.set("TESSARAY_ENGINE", ENGINE_STAND_IN);
        environment_.set("TESSARAY_STAND_IN", behaviour);
        auto devices = std::make_shared<FakeDeviceDirectory>();
        devices->devices = {DeviceInfo("00008110-0000000000000001", "USB", "Stand-in")};
        launch(devices->devices.front().udid, devices);
    }
};

TEST_F(ProcessEngineStandInTest, AnEngineThatExitsGivesTheStoppedTextAfterThreeAttempts) {
    ::testing::internal::CaptureStderr();
    boot("exit=7");
    const bool failed = waitFor([&] {
        return stateIs(ConnectionState::failed("Couldn’t connect", std::string(SessionTexts::engineStopped)));
    });
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(failed) << app->connectionState().title();
    EXPECT_NE(errors.find("boot failed: engine exited (7)\n"), std::string::npos);
    std::size_t starts = 0;
    for (std::size_t at = errors.find("TunnelSession engine=EngineStandIn"); at != std::string::npos;
         at = errors.find("TunnelSession engine=EngineStandIn", at + 1))
        ++starts;
    EXPECT_EQ(starts, 3u);
}

TEST_F(ProcessEngineStandInTest, AReadyEngineIsAttachedAndStoppedAtShutDown) {
    boot("answer");
    ASSERT_TRUE(waitFor([&] { return stateIs(ConnectionState::startingCapture()); })) << app->connectionState().title();
    const auto session = app->session();
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->isAlive());
    EXPECT_EQ(app->control()->hidSocketPath(), folder_.file("rsd.json") + ".d/hid.sock");
    EXPECT_EQ(app->control()->baseURL(), "http://127.0.0.1:" + std::to_string(app->args().httpPort + 1));
    app->applicationWillTerminate();
    EXPECT_FALSE(session->isAlive());
}

TEST_F(ProcessEngineStandInTest, AReadyEngineThatKeepsDyingIsRestartedTwiceThenGivenUp) {
    ::testing::internal::CaptureStderr();
    boot("die=700");
    const bool gaveUp = waitFor([&] {
        return stateIs(ConnectionState::failed("Control engine stopped", std::string(SessionTexts::engineGaveUp)));
    });
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(gaveUp) << app->connectionState().title();
    EXPECT_EQ(app->engineRecoveryAttempt(), 0);
    std::size_t deaths = 0;
    for (std::size_t at = errors.find("Tessaray: engine exited (3) — recovering\n"); at != std::string::npos;
         at = errors.find("Tessaray: engine exited (3)", at + 1))
        ++deaths;
    EXPECT_EQ(deaths, 3u);
}

TEST_F(ProcessEngineStandInTest, AStoppedEngineIsKilledAndRestarted) {
    ::testing::internal::CaptureStderr();
    boot("answer");
    const bool ready = waitFor([&] { return stateIs(ConnectionState::startingCapture()); });
    std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ready) << app->connectionState().title() << "\n" << errors;
    const std::optional<pid_t> stopped = startedPid(errors);
    ASSERT_TRUE(stopped) << errors;
    const auto first = app->session();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(::kill(*stopped, SIGSTOP), 0);
    const bool restarted = waitFor([&] { return app->session() != first && stateIs(ConnectionState::startingCapture()); }, 20s);
    errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(restarted) << app->connectionState().title() << "\n" << errors;
    EXPECT_NE(errors.find(std::string(SessionTexts::engineHungLine) + "\n"), std::string::npos) << errors;
    EXPECT_EQ(app->engineRecoveryAttempt(), 1);
    EXPECT_FALSE(first->isAlive());
    // Gone for good: nothing of it can come back with a SIGCONT.
    EXPECT_NE(::kill(*stopped, SIGCONT), 0);
}

// The real engine on a simulator of the test's own.
class SimulatorBootTest : public ProcessBootTest {
protected:
    void SetUp() override {
        if (tessarayEnginePath().empty() || phoneSimulatorPath().empty())
            GTEST_SKIP() << "this build has no engine or simulator";
        simulator.emplace();
        environment_.set("USBMUXD_SOCKET_ADDRESS", simulator->usbmuxSocketAddress());
        environment_.set("TESSARAY_ENGINE", tessarayEnginePath());
        environment_.set("TESSARAY_HID_SOCK", folder_.file("hid.sock"));
        environment_.set("TESSARAY_VIDEO_SOCK", folder_.file("video.sock"));
        environment_.set("TESSARAY_VIDEO_SHM", folder_.file("video.shm"));
    }
    // Boots to a ready engine and answers its process identifier.
    std::optional<pid_t> bootToReady() {
        ::testing::internal::CaptureStderr();
        launch(std::string(SimulatorProcess::udid), DeviceDirectory::usbmux());
        const bool ready = waitFor([&] { return stateIs(ConnectionState::startingCapture()); }, 40s);
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ready) << app->connectionState().title() << "\n" << errors;
        if (!ready) return std::nullopt;
        return startedPid(errors);
    }

    std::optional<SimulatorProcess> simulator;
};

TEST_F(SimulatorBootTest, BootsToAReadyEngineAndAKilledEngineIsRestarted) {
    const std::optional<pid_t> first = bootToReady();
    ASSERT_TRUE(first);
    EXPECT_EQ(app->control()->hidSocketPath(), folder_.file("hid.sock"));

    ::testing::internal::CaptureStderr();
    ASSERT_EQ(::kill(*first, SIGKILL), 0);
    const bool restarted = waitFor([&] { return app->engineRecoveryAttempt() == 1 && stateIs(ConnectionState::startingCapture()); }, 40s);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(restarted) << app->connectionState().title() << "\n" << errors;
    EXPECT_NE(errors.find("Tessaray: engine exited (9) — recovering\n"), std::string::npos);
    EXPECT_TRUE(startedPid(errors));
}

TEST_F(SimulatorBootTest, TapsMadeWhileTheEngineHangsNeverReachThePhone) {
    const std::optional<pid_t> stopped = bootToReady();
    ASSERT_TRUE(stopped);
    const auto first = app->session();

    ::testing::internal::CaptureStderr();
    const std::uint64_t since = simulator->control({{"op", "events"}, {"since", 0}})["next"].get<std::uint64_t>();
    ASSERT_EQ(::kill(*stopped, SIGSTOP), 0);
    // Taps and a home press made while the engine hangs, more than its input socket takes in.
    for (int i = 0; i < 40; ++i) app->control()->tap(1000 + i, 2000);
    app->control()->button("home", "press");
    const bool restarted =
        waitFor([&] { return app->session() != first && stateIs(ConnectionState::startingCapture()); }, 40s);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(restarted) << app->connectionState().title() << "\n" << errors;
    EXPECT_NE(errors.find(std::string(SessionTexts::engineHungLine) + "\n"), std::string::npos) << errors;
    EXPECT_NE(::kill(*stopped, SIGCONT), 0);

    // What the phone received since the hang began: releases at most, never a stale press.
    QTest::qWait(1500);
    const nlohmann::json reply = simulator->control({{"op", "events"}, {"since", since}});
    for (const auto& event : reply["events"]) {
        if (event["kind"] == "hid.touch") {
            EXPECT_NE(event["phase"], "contact") << event.dump();
        }
        if (event["kind"] == "hid.button") {
            EXPECT_NE(event.value("down", false), true) << event.dump();
        }
    }
}

}  // namespace
}  // namespace tessaray::testing
