/*
 * Runs device lookup, the tunnel session and the control client against a simulated phone, up to
 * an app coming to the front. The engine tests share one order: simulator up, environment pointed
 * at it and at a temporary folder, control peer looked up, tunnel started and awaited, tunnel
 * stopped, and only then the sanitizer reports read. The environment has to be in place before the
 * tunnel starts, since the engine gets its copy at launch. Nothing is built without the
 * simulator's path, and the engine tests need the engine's path too.
 */
#include "ControlKit/ControlClient.h"
#include "DeviceKit/TunnelSession.h"
#include "DeviceKit/Usbmux.h"
#include "Support/Executor.h"
#include "Support/Task.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/SanitizerOptions.h"
#include "TestSupport/FreePort.h"
#include "TestSupport/TempDir.h"

#include "AppCatalogue.h"
#include "PhoneGeometry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

#ifdef PHONE_SIMULATOR_PATH

TEST(SimulatorUsbmuxTest, ListsTheSimulatedPhoneInEitherForm) {
    testing::EnvironmentScope environment;
    const std::string udid = testing::SimulatorProcess::udid;
    const DeviceInfo usb(udid, "USB", "Tessaray Simulator", "iPhone15,2", "17.4");
    const DeviceInfo network(udid, "Network", "Tessaray Simulator", "iPhone15,2", "17.4");
    for (const char* format : {"xml", "binary"}) {
        SCOPED_TRACE(format);
        // Four entries are simulated and three expected, with a single USB one: the entry marked
        // noserial has no place in the list. Both network entries stay although they compare
        // equal, so listing does not merge duplicates.
        testing::SimulatorProcess simulator({"--devices", "usb,network:int,usb:noserial,network", "--plist-format", format});
        environment.set("USBMUXD_SOCKET_ADDRESS", simulator.usbmuxSocketAddress());
        EXPECT_EQ(Usbmux::listDevices(), (std::vector{usb, network, network}));
        EXPECT_EQ(Usbmux::pick(std::nullopt), usb);
        // The same udid is listed over USB first, yet the control peer has to be the network
        // entry; pick() without a udid takes the USB one.
        EXPECT_EQ(Usbmux::controlPeer(udid), network);
    }
}

#ifdef TESSARAY_ENGINE_PATH

// Points this process, and the engines it starts, at the simulator and at the test's folder.
void useSimulatorAndFolder(testing::EnvironmentScope& environment, const testing::SimulatorProcess& simulator,
                           const testing::TempDir& dir) {
    environment.set("USBMUXD_SOCKET_ADDRESS", simulator.usbmuxSocketAddress());
    environment.set("TESSARAY_ENGINE", TESSARAY_ENGINE_PATH);
    environment.set("TESSARAY_RSD_PATH", dir.file("rsd.json"));
    environment.set("TESSARAY_HID_SOCK", dir.file("hid.sock"));
    environment.set("TESSARAY_VIDEO_SOCK", dir.file("video.sock"));
    environment.set("TESSARAY_VIDEO_SHM", dir.file("video.shm"));
    // Sends sanitizer output to the test's folder, where sanitizerReports() looks for it at the
    // end.
    for (const auto& [name, value] : testing::sanitizerOptionsReportingTo(dir.path())) environment.set(name, value);
}

TEST(SimulatorEngineTest, SessionStartsTheEngineForTheControlPeer) {
    testing::TempDir dir;
    testing::SimulatorProcess simulator;
    testing::EnvironmentScope environment({"TESSARAY_RCTL", "TESSARAY_NATIVE"});
    useSimulatorAndFolder(environment, simulator, dir);

    const DeviceInfo peer = Usbmux::controlPeer(testing::SimulatorProcess::udid);
    EXPECT_EQ(peer.connectionType, "Network");
    // The callback holds its own share of the flag, so a call that comes late, or on another
    // thread, never touches a local that is gone.
    const auto reported = std::make_shared<std::atomic<bool>>(false);
    const auto tunnel = TunnelSession::create(peer, testing::freeLoopbackPortPair());
    tunnel->setOnProcessExit([reported](std::int32_t) { *reported = true; });
    tunnel->start();
    SerialQueue queue("test.engine-session");
    EXPECT_NO_THROW(spawn(queue, tunnel->waitUntilReady(30s)).get());
    EXPECT_EQ(tunnel->rsdSession(), (RsdSession{"fd00:7e55::1", dir.file("hid.sock"), dir.file("video.sock")}));
    EXPECT_TRUE(tunnel->isAlive());

    tunnel->stop();
    EXPECT_FALSE(tunnel->isAlive());
    EXPECT_FALSE(reported->load());
    EXPECT_EQ(testing::sanitizerReports(dir.path()), "");
}

// The size TestSupport's SimulatorProcess gives the phone's screen.
constexpr int screenWidth = 120;
// Both sizes must match the simulated screen: iconCentre() lays the icons out from them, and a
// mismatch could put the tap beside the icon.
constexpr int screenHeight = 260;

// The middle of a home-screen icon, in the 0..65535 touch space the engine takes.
phonesim::TouchPoint iconCentre(const std::string& bundleIdentifier) {
    const phonesim::PhoneGeometry geometry(screenWidth, screenHeight);
    const int index = phonesim::AppCatalogue::indexOf(bundleIdentifier);
    EXPECT_GE(index, 0) << bundleIdentifier;
    return geometry.toTouch(geometry.iconRect(index).center());
}

// The foreground status once `accept` holds, or the last one seen after 10 s.
ControlForegroundAppStatus foregroundOnce(ControlClient& client, Executor& queue,
                                          const std::function<bool(const ControlForegroundAppStatus&)>& accept) {
    ControlForegroundAppStatus status;
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    // Asks at least once, and looks at the deadline only between requests. After a timeout the
    // caller gets the last status, so its own expectations fail with the value really seen.
    do {
        status = spawn(queue, client.foregroundAppStatus()).get();
        if (accept(status)) break;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < giveUp);
    return status;
}

TEST(SimulatorEndToEnd, TapLaunchesAnAppAndTheEngineLaunchesAnotherByName) {
    testing::TempDir dir;
    testing::SimulatorProcess simulator;
    testing::EnvironmentScope environment({"TESSARAY_RCTL", "TESSARAY_NATIVE"});
    useSimulatorAndFolder(environment, simulator, dir);

    const auto devices = Usbmux::listDevices();
    ASSERT_FALSE(devices.empty());
    EXPECT_EQ(devices.front().udid, testing::SimulatorProcess::udid);
    const DeviceInfo peer = Usbmux::controlPeer(testing::SimulatorProcess::udid);

    const auto tunnel = TunnelSession::create(peer, testing::freeLoopbackPortPair());
    tunnel->start();
    SerialQueue queue("test.end-to-end");
    // Fatal on failure, as everything below needs the ready tunnel; rsdSession() is read after the
    // wait because the engine's session file is only taken up during it.
    ASSERT_NO_THROW(spawn(queue, tunnel->waitUntilReady(30s)).get());
    const auto session = tunnel->rsdSession();
    ASSERT_TRUE(session);

    const auto client = ControlClient::create(tunnel->controlBaseURL());
    // Has to come before the tap, which travels through this socket.
    client->setHidSocketPath(session->hidSocketPath);

    // The monitor reports the home screen once it is connected.
    const auto home = foregroundOnce(*client, queue, [](const auto& status) { return status.fresh; });
    EXPECT_EQ(home.monitor, "connected");

    // A tap on the Safari icon, through the input socket.
    const std::string safari = "com.apple.mobilesafari";
    const auto icon = iconCentre(safari);
    client->tap(icon.x, icon.y);
    // The tap gives no answer about its effect, so the status is polled until the app shows up.
    const auto tapped = foregroundOnce(*client, queue, [&](const auto& status) {
        return status.bundleIdentifier == safari;
    });
    EXPECT_EQ(tapped.bundleIdentifier, safari);
    EXPECT_EQ(tapped.name, "Safari");
    EXPECT_TRUE(tapped.available);
    // Asks the simulator itself, so the engine's report is checked against the phone's own state.
    EXPECT_EQ(simulator.control({{"op", "state"}})["state"]["frontApp"], safari);

    // Another app by its display name, confirmed in front by the engine.
    const auto receipt = spawn(queue, client->openAppDirect("Maps")).get();
    EXPECT_EQ(receipt.requested, "Maps");
    EXPECT_EQ(receipt.bundleIdentifier, "com.apple.Maps");
    EXPECT_TRUE(receipt.launchAccepted);
    EXPECT_TRUE(receipt.foregroundConfirmed);
    // Needs no polling: the receipt has already confirmed the app in front.
    EXPECT_EQ(simulator.control({{"op", "state"}})["state"]["frontApp"], "com.apple.Maps");

    tunnel->stop();
    // Read after stop(), because a leak report is written only when the process exits.
    EXPECT_EQ(testing::sanitizerReports(dir.path()), "");
}

#endif
#endif

}  // namespace
}  // namespace tessaray
