#pragma once

#include "Platform/Capture/SimulatorCaptureSystem.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/FakeBeeper.h"
#include "Platform/Desktop/FakeSleepWakeSource.h"
#include "Platform/Desktop/FakeWorkspace.h"
#include "TessarayApp/App/AppDelegate.h"
#include "TessarayApp/App/LiveVideoSources.h"
#include "TessarayApp/App/QtMainExecutor.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/FreePort.h"
#include "TestSupport/SanitizerOptions.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include <QKeyEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace tessaray::testing {

// A controller in this process with real threads and clocks, on the offscreen platform with fakes
// for the desktop: the boot on its own queue, the window's work on the Qt event loop. The engines
// it starts find their sockets in the test's folder, and the phone simulator when the test starts
// one. A fixture that hands the controller neighbours of its own lets go of them after
// closeApp() in its destructor.
class ProcessAppTest : public ::testing::Test {
protected:
    // The engine's variables and `ownVariables` are unset for the test and put back after it.
    explicit ProcessAppTest(std::initializer_list<const char*> ownVariables)
        : environment_({"TESSARAY_ENGINE", "TESSARAY_RSD_PATH", "TESSARAY_HID_SOCK", "TESSARAY_VIDEO_SOCK",
                        "TESSARAY_VIDEO_SHM", "USBMUXD_SOCKET_ADDRESS"}) {
        for (const char* name : ownVariables) environment_.set(name, std::nullopt);
        UserDefaults::setStandard(UserDefaults::inMemory());
        environment_.set("TESSARAY_RSD_PATH", folder_.file("rsd.json"));
    }
    ~ProcessAppTest() override {
        closeApp();
        mainExecutor_->shutdown();
        UserDefaults::setStandard(nullptr);
        if (checksSanitizerReports_) {
            EXPECT_EQ(sanitizerReports(folder_.path()), "");
        }
    }

    // The engines that the controller starts write their sanitizers' reports into the test's
    // folder, and the test fails on any of them.
    void collectSanitizerReports() {
        for (const auto& [name, value] : sanitizerOptionsReportingTo(folder_.path())) environment_.set(name, value);
        checksSanitizerReports_ = true;
    }

    // Starts the simulator and points the engine at it; skips the test when this build has no
    // engine or simulator (the caller checks IsSkipped()).
    void startSimulator(std::vector<std::string> arguments = {}) {
        if (tessarayEnginePath().empty() || phoneSimulatorPath().empty())
            GTEST_SKIP() << "this build has no engine or simulator";
        simulator_ = std::make_unique<SimulatorProcess>(std::move(arguments));
        environment_.set("USBMUXD_SOCKET_ADDRESS", simulator_->usbmuxSocketAddress());
        environment_.set("TESSARAY_ENGINE", tessarayEnginePath());
        environment_.set("TESSARAY_HID_SOCK", folder_.file("hid.sock"));
        environment_.set("TESSARAY_VIDEO_SOCK", folder_.file("video.sock"));
        environment_.set("TESSARAY_VIDEO_SHM", folder_.file("video.shm"));
    }
    // The simulator at the phone's default screen size for the mirror, with `moreArguments`, and
    // with its capture device when `withCapture`.
    void startMirroredPhone(bool withCapture, std::vector<std::string> moreArguments = {}) {
        std::vector<std::string> arguments{"--width", "390", "--height", "844", "--fps", "30"};
        arguments.insert(arguments.end(), moreArguments.begin(), moreArguments.end());
        if (withCapture) arguments.insert(arguments.end(), {"--capture-socket", captureSocket()});
        withCapture_ = withCapture;
        startSimulator(std::move(arguments));
    }

    // The desktop's fakes and the two executors.
    AppDelegate::Dependencies dependencies() {
        AppDelegate::Dependencies result;
        result.workspace = &workspace_;
        result.sleepWake = &sleepWake_;
        result.beeper = &beeper_;
        result.mainExecutor = mainExecutor_;
        result.bootExecutor = bootQueue_;
        return result;
    }
    // With the real frame sources, and the screen capture on the simulator's device when it has one,
    // asking for changes only as the program does.
    AppDelegate::Dependencies mirrorDependencies() {
        AppDelegate::Dependencies result = dependencies();
        result.video = LiveVideoSources::make();
        if (withCapture_)
            result.captureSystem =
                std::make_shared<SimulatorCaptureSystem>(SimulatorCaptureSystem::Options{captureSocket(), true});
        return result;
    }

    // Creates the controller and runs its launch.
    void launchApp(AppArgs args, AppDelegate::Dependencies dependencies) {
        // The engine gets the port after this one.
        args.httpPort = freeLoopbackPortPair();
        app = AppDelegate::create(std::move(args), std::move(dependencies));
        app->applicationDidFinishLaunching();
    }
    // The controller booting the simulator's phone.
    void launchOnSimulator(AppDelegate::Dependencies dependencies) {
        AppArgs args;
        args.udid = std::string(SimulatorProcess::udid);
        launchApp(std::move(args), std::move(dependencies));
    }
    void closeApp() {
        if (app) app->applicationWillTerminate();
        bootQueue_->shutdown();
        app.reset();
    }

    void awaitRevealedMirror() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->didRevealMirror(); }, 40000)) << app->connectionState().title();
    }
    // The mirror up with the phone's picture at its size.
    void awaitThePhonesPicture() {
        awaitRevealedMirror();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->mirrorView()->videoSize() == (Size{390, 844}); }, 5000));
    }

    // The phone's state as its control socket reports it.
    nlohmann::json phoneState() { return simulator_->control({{"op", "state"}})["state"]; }
    bool phoneStateBecomes(const std::function<bool(const nlohmann::json&)>& condition, int timeoutMs = 10000) {
        return QTest::qWaitFor([&] { return condition(phoneState()); }, timeoutMs);
    }
    // A key press and release on the mirror as X11 delivers them: with the evdev code plus 8 as
    // the native scan code, which the key layer reads (QTest's own key events carry none).
    void typeKey(int key, std::uint32_t evdevCode, const QString& text, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        FrameView* view = app->mirrorView();
        QKeyEvent press(QEvent::KeyPress, key, modifiers, evdevCode + 8, 0, 0, text);
        QCoreApplication::sendEvent(view, &press);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, evdevCode + 8, 0, 0, text);
        QCoreApplication::sendEvent(view, &release);
    }

    std::string captureSocket() const { return folder_.file("capture"); }

    EnvironmentScope environment_;
    TempDir folder_;
    FakeWorkspace workspace_;
    FakeSleepWakeSource sleepWake_;
    FakeBeeper beeper_;
    std::unique_ptr<SimulatorProcess> simulator_;
    std::shared_ptr<QtMainExecutor> mainExecutor_ = std::make_shared<QtMainExecutor>();
    std::shared_ptr<SerialQueue> bootQueue_ = std::make_shared<SerialQueue>("tessaray.test.boot");
    std::shared_ptr<AppDelegate> app;

private:
    bool withCapture_ = false;
    bool checksSanitizerReports_ = false;
};

}  // namespace tessaray::testing
