// The boot with real engine processes: the engine stand-in (Process...) and the real engine on
// the phone simulator (Simulator...). Real threads and clocks: the boot on its own queue, the
// window's work on the Qt event loop.
#include "AppFakes.h"
#include "ProcessAppFixture.h"
#include "TessarayApp/App/SessionTexts.h"

#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;

class ProcessBootTest : public ProcessAppTest {
protected:
    ProcessBootTest() : ProcessAppTest({"TESSARAY_STAND_IN", "TESSARAY_RCTL", "TESSARAY_NATIVE", "TESSARAY_API_PORT"}) {
        collectSanitizerReports();
    }

    void launch(std::optional<std::string> udid, std::shared_ptr<DeviceDirectory> devices) {
        // The `this->` is needed: the local variable of the same name already hides the method in
        // its own initializer.
        AppDelegate::Dependencies dependencies = this->dependencies();
        dependencies.devices = std::move(devices);
        AppArgs args;
        args.udid = std::move(udid);
        launchApp(std::move(args), std::move(dependencies));
    }
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
        // Keeps processing Qt events between checks, so the window's work goes on; a plain sleep
        // would hold it up. Answers false once the limit has passed.
        return QTest::qWaitFor(condition, static_cast<int>(limit.count()));
    }
    bool stateIs(const ConnectionState& state) const { return app->connectionState() == state; }
};

// The process identifier in the first "TunnelSession engine=... pid=N" line.
std::optional<pid_t> startedPid(const std::string& errors) {
    std::smatch started;
    // The leftmost match wins, so with several starts in the text this is the earliest:
    // "TunnelSession engine=EngineStandIn pid=4321" gives 4321.
    if (!std::regex_search(errors, started, std::regex("TunnelSession engine=[^ ]+ pid=([0-9]+)"))) return std::nullopt;
    return static_cast<pid_t>(std::stol(started[1]));
}

class ProcessEngineStandInTest : public ProcessBootTest {
protected:
    void boot(const std::string& behaviour) {
        // Both variables are set before the launch, because the boot runs on its own queue and may
        // start the engine at once.
        environment_.set("TESSARAY_ENGINE", ENGINE_STAND_IN);
        environment_.set("TESSARAY_STAND_IN", behaviour);
        auto devices = std::make_shared<FakeDeviceDirectory>();
        devices->devices = {DeviceInfo("00008110-0000000000000001", "USB", "Stand-in")};
        // The identifier comes from the fake directory itself, so the device asked for is one it
        // lists.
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
    // Searching on from `at + 1` steps past the match just counted, so each start counts once.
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
    // The control address is one port above the application's own: with httpPort 9000 it ends in
    // 9001.
    EXPECT_EQ(app->control()->baseURL(), "http://127.0.0.1:" + std::to_string(app->args().httpPort + 1));
    app->applicationWillTerminate();
    // Checked without waiting, so the engine must be down by the time the call above returns.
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
    // The first search needs the full recovering line; later ones match the shorter beginning, so
    // the last death counts whatever follows it.
    for (std::size_t at = errors.find("Tessaray: engine exited (3) — recovering\n"); at != std::string::npos;
         at = errors.find("Tessaray: engine exited (3)", at + 1))
        ++deaths;
    // The first engine and its two replacements each die once.
    EXPECT_EQ(deaths, 3u);
}

TEST_F(ProcessEngineStandInTest, AStoppedEngineIsKilledAndRestarted) {
    ::testing::internal::CaptureStderr();
    boot("answer");
    const bool ready = waitFor([&] { return stateIs(ConnectionState::startingCapture()); });
    // The capture ends before any ASSERT can leave the test, as GoogleTest allows only one stderr
    // capture at a time.
    std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ready) << app->connectionState().title() << "\n" << errors;
    const std::optional<pid_t> stopped = startedPid(errors);
    ASSERT_TRUE(stopped) << errors;
    const auto first = app->session();
    ::testing::internal::CaptureStderr();
    // SIGSTOP freezes the process without ending it, so no exit is there to notice.
    ASSERT_EQ(::kill(*stopped, SIGSTOP), 0);
    // The state is still startingCapture from the first boot, so without the check for a new
    // session this would be true at once.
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
    void SetUp() override { startSimulator(); }
    // Boots to a ready engine and answers its process identifier.
    std::optional<pid_t> bootToReady() {
        ::testing::internal::CaptureStderr();
        launch(std::string(SimulatorProcess::udid), DeviceDirectory::usbmux());
        const bool ready = waitFor([&] { return stateIs(ConnectionState::startingCapture()); }, 40s);
        const std::string errors = ::testing::internal::GetCapturedStderr();
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the
        // empty result makes the caller stop.
        EXPECT_TRUE(ready) << app->connectionState().title() << "\n" << errors;
        if (!ready) return std::nullopt;
        return startedPid(errors);
    }
};

TEST_F(SimulatorBootTest, BootsToAReadyEngineAndAKilledEngineIsRestarted) {
    const std::optional<pid_t> first = bootToReady();
    ASSERT_TRUE(first);
    EXPECT_EQ(app->control()->hidSocketPath(), folder_.file("hid.sock"));

    ::testing::internal::CaptureStderr();
    ASSERT_EQ(::kill(*first, SIGKILL), 0);
    // The attempt count tells the restarted engine from the first one, whose ready state may still
    // be showing.
    const bool restarted = waitFor([&] { return app->engineRecoveryAttempt() == 1 && stateIs(ConnectionState::startingCapture()); }, 40s);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(restarted) << app->connectionState().title() << "\n" << errors;
    // 9 is the number of SIGKILL, shown where an exit code would otherwise stand.
    EXPECT_NE(errors.find("Tessaray: engine exited (9) — recovering\n"), std::string::npos);
    // This capture began after the first start, so an identifier found in it belongs to the
    // restarted engine.
    EXPECT_TRUE(startedPid(errors));
}

TEST_F(SimulatorBootTest, TapsMadeWhileTheEngineHangsNeverReachThePhone) {
    const std::optional<pid_t> stopped = bootToReady();
    ASSERT_TRUE(stopped);
    const auto first = app->session();

    ::testing::internal::CaptureStderr();
    // Marks the place in the phone's event log before the freeze, so the later query leaves out
    // what came earlier.
    const std::uint64_t since = simulator_->control({{"op", "events"}, {"since", 0}})["next"].get<std::uint64_t>();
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
    const nlohmann::json reply = simulator_->control({{"op", "events"}, {"since", since}});
    // An empty list passes as well: no event has to arrive, but a contact or a button going down
    // must not.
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
