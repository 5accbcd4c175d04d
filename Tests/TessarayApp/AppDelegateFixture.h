#pragma once

#include "AppFakes.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/FakeAlerts.h"
#include "Platform/Desktop/FakeBeeper.h"
#include "Platform/Desktop/FakeSleepWakeSource.h"
#include "Platform/Desktop/FakeWorkspace.h"
#include "Support/Executor.h"
#include "TessarayApp/App/AppDelegate.h"
#include "TestSupport/EnvironmentScope.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace tessaray::testing {

// A controller on the offscreen platform with fakes around it. The boot and the main-queue work
// both run on one manual executor over a virtual clock: nothing happens until the test runs it.
class AppDelegateTest : public ::testing::Test {
protected:
    AppDelegateTest()
        : environment_({"TESSARAY_API_PORT", "TESSARAY_CAPTURE_FPS", "TESSARAY_KB_PHONE", "TESSARAY_LANDSCAPE",
                        "TESSARAY_HID_ORIENT"}) {
        UserDefaults::setStandard(UserDefaults::inMemory());
        devices->devices = {phone};
    }
    ~AppDelegateTest() override {
        if (app) app->applicationWillTerminate();
        app.reset();
        // Cancelled boots end on the loop, and with them their hold on the controller.
        run();
        UserDefaults::setStandard(nullptr);
    }

    AppDelegate::Dependencies dependencies() {
        AppDelegate::Dependencies result;
        result.workspace = &workspace;
        result.sleepWake = &sleepWake;
        result.beeper = &beeper;
        result.neighbours = neighbours;
        result.mainExecutor = loop;
        result.bootExecutor = loop;
        result.devices = devices;
        result.makeSession = engines.factory();
        result.video = video;
        result.writeOutputLine = [this](std::string_view line) { output.emplace_back(line); };
        result.availableArea = [this] { return screenArea; };
        result.alerts = &alerts;
        result.wallClock = [this] { return wallTime; };
        return result;
    }

    // Builds the controller and runs its launch, then the work the launch posted.
    void launch(AppArgs args = {}) {
        app = AppDelegate::create(std::move(args), dependencies());
        app->applicationDidFinishLaunching();
        run();
    }

    // Runs what is due on the manual executor and the Qt events it caused, until both are idle.
    void run() {
        for (int round = 0; round < 20; ++round) {
            const std::size_t ran = loop->runUntilIdle();
            settle();
            if (ran == 0) break;
        }
    }
    // Moves the virtual clock, running what falls due on the way.
    void advance(Nanoseconds by) {
        loop->advance(by);
        run();
    }
    static void settle() {
        for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QSize contentSize() const { return app->contentView()->size(); }
    std::string statusText() const { return app->status()->text().toStdString(); }

    EnvironmentScope environment_;
    VirtualClock clock;
    std::shared_ptr<ManualExecutor> loop = std::make_shared<ManualExecutor>(clock);
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    FakeWorkspace workspace;
    FakeSleepWakeSource sleepWake;
    FakeBeeper beeper;
    FakeAlerts alerts;
    std::chrono::system_clock::time_point wallTime = std::chrono::system_clock::from_time_t(1741940102);
    Neighbours neighbours;
    std::shared_ptr<FakeDeviceDirectory> devices = std::make_shared<FakeDeviceDirectory>();
    FakeEngines engines{log};
    std::shared_ptr<FakeVideoSources> video;
    std::vector<std::string> output;
    // The desktop the window fits on.
    QRect screenArea{0, 0, 1920, 1200};
    std::shared_ptr<AppDelegate> app;

    const DeviceInfo phone{"00008110-001A2B3C4D5E801E", "USB", "Léa’s iPhone", "iPhone15,2", "17.4"};
};

}  // namespace tessaray::testing
