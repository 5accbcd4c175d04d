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

using SimulatorBootTest = ProcessBootTest;

TEST_F(SimulatorBootTest, BootsToAReadyEngineAndAKilledEngineIsRestarted) {
    const std::string engine = tessarayEnginePath();
    if (engine.empty() || phoneSimulatorPath().empty()) GTEST_SKIP() << "this build has no engine or simulator";
    SimulatorProcess simulator;
    environment_.set("USBMUXD_SOCKET_ADDRESS", simulator.usbmuxSocketAddress());
    environment_.set("TESSARAY_ENGINE", engine);
    environment_.set("TESSARAY_HID_SOCK", folder_.file("hid.sock"));
    environment_.set("TESSARAY_VIDEO_SOCK", folder_.file("video.sock"));
    environment_.set("TESSARAY_VIDEO_SHM", folder_.file("video.shm"));

    ::testing::internal::CaptureStderr();
    launch(std::string(SimulatorProcess::udid), DeviceDirectory::usbmux());
    const bool ready = waitFor([&] { return stateIs(ConnectionState::startingCapture()); }, 40s);
    std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ready) << app->connectionState().title() << "\n" << errors;
    EXPECT_EQ(app->control()->hidSocketPath(), folder_.file("hid.sock"));
    std::smatch started;
    ASSERT_TRUE(std::regex_search(errors, started, std::regex("TunnelSession engine=TessarayEngine pid=([0-9]+)")));
    const pid_t first = static_cast<pid_t>(std::stol(started[1]));

    ::testing::internal::CaptureStderr();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const bool restarted = waitFor([&] { return app->engineRecoveryAttempt() == 1 && stateIs(ConnectionState::startingCapture()); }, 40s);
    errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(restarted) << app->connectionState().title() << "\n" << errors;
    EXPECT_NE(errors.find("Tessaray: engine exited (9) — recovering\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(errors, started, std::regex("TunnelSession engine=TessarayEngine pid=([0-9]+)")));
}

}  // namespace
}  // namespace tessaray::testing
