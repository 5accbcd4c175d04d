// A first launch without --udid as a user meets it: the program on the X server, the phone
// simulator as usbmuxd and the phone, the real engine. The keys come through the X server's own
// input (XTest), so they take the window's real road to its key router.
#include "Support/ChildProcess.h"
#include "Support/Environment.h"
#include "Support/Executor.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/FreePort.h"
#include "TestSupport/ProcessEnd.h"
#include "TestSupport/SanitizerOptions.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "XDesktop.h"

namespace tessaray {
namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

TEST(ProcessOnboardingXvfbTest, AFirstLaunchWithoutAUdidGoesThroughTheChecklistAndThePickerToTheLivePhone) {
    const std::string engine = testing::tessarayEnginePath();
    if (engine.empty() || testing::phoneSimulatorPath().empty()) GTEST_SKIP() << "this build has no engine or simulator";
    testing::XDesktop desktop;
    if (!desktop.usable()) GTEST_SKIP() << "no X server with the XTest extension";

    const testing::TempDir folder;
    const std::string captureSocket = folder.file("capture");
    testing::SimulatorProcess simulator({"--width", "390", "--height", "844", "--fps", "30", "--capture-socket", captureSocket});
    const auto counter = [&simulator](const char* name) {
        return simulator.control({{"op", "state"}})["state"]["counters"][name].get<std::int64_t>();
    };

    auto variables = testing::sanitizerOptionsReportingTo(folder.path());
    variables.insert({{"QT_QPA_PLATFORM", "xcb"},
                      {"USBMUXD_SOCKET_ADDRESS", simulator.usbmuxSocketAddress()},
                      {"TESSARAY_ENGINE", engine},
                      {"TESSARAY_RSD_PATH", folder.file("rsd.json")},
                      {"TESSARAY_HID_SOCK", folder.file("hid.sock")},
                      {"TESSARAY_VIDEO_SOCK", folder.file("video.sock")},
                      {"TESSARAY_VIDEO_SHM", folder.file("video.shm")},
                      {"TESSARAY_CAPTURE_SOCKET", captureSocket},
                      // A user who never ran it: no onboarding flag is set yet.
                      {"XDG_CONFIG_HOME", folder.file("config")},
                      {"XDG_RUNTIME_DIR", folder.path().string()}});
    SerialQueue exits("tessaray.test.exits");
    auto output = std::make_shared<std::pair<std::mutex, std::string>>();
    const auto read = [output] {
        std::lock_guard lock(output->first);
        return output->second;
    };
    const auto child = ChildProcess::spawn(
        {TESSARAY_PROGRAM,
         {"--http-port", std::to_string(testing::freeLoopbackPortPair())},
         Environment::childEnvironment(variables)},
        [output](std::string_view bytes) {
            std::lock_guard lock(output->first);
            output->second.append(bytes);
        },
        nullptr, exits);

    ASSERT_TRUE(waitUntil([&] { return desktop.windowTitle() == "Tessaray"; }, 30s)) << read();
    // The setup checklist is up: nothing has asked for the device list yet.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(counter("listDevices"), 0);

    // Return leaves the checklist; the picker reads the list, and asks again after its answer.
    ASSERT_TRUE(desktop.pressReturn());
    ASSERT_TRUE(waitUntil([&] { return counter("listDevices") >= 2; }, 15s)) << read();
    EXPECT_EQ(desktop.windowTitle(), "Tessaray");
    EXPECT_EQ(counter("tunnelsOpened"), 0);

    // The simulated phone, alone in the list, is selected: Return connects it.
    ASSERT_TRUE(desktop.pressReturn());
    EXPECT_TRUE(waitUntil([&] { return desktop.windowTitle() == "Tessaray Simulator"; }, 15s)) << read();
    EXPECT_TRUE(waitUntil([&] { return read().find("DezuzOro: presenting via ") != std::string::npos; }, 90s)) << read();
    EXPECT_GE(counter("tunnelsOpened"), 1);
    const auto streamed = [&] { return simulator.control({{"op", "state"}})["state"]["video"]["framesDrawn"].get<std::int64_t>(); };
    const auto drawn = streamed();
    EXPECT_TRUE(waitUntil([&] { return streamed() > drawn; }, 10s));
    EXPECT_EQ(read().find("boot failed"), std::string::npos) << read();

    child->sendSignal(SIGTERM);
    ASSERT_TRUE(child->waitForExit(20s)) << read();
    testing::expectCleanEnd("Tessaray", read(), child->exitStatus(), 0);
    EXPECT_EQ(testing::sanitizerReports(folder.path()), "");
}

}  // namespace
}  // namespace tessaray
