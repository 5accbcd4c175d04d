// A screen recording in the program as a user makes one, and the program killed in the middle of
// it: the program on the X server with the phone simulator and the real engine, the recording
// started with its key equivalent through the X server's own input. What was recorded up to the
// kill is a movie that plays.
#include "Support/ChildProcess.h"
#include "Support/Environment.h"
#include "Support/Executor.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/FreePort.h"
#include "TestSupport/MovieFile.h"
#include "TestSupport/SanitizerOptions.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "XDesktop.h"

namespace tessaray {
namespace {

using namespace std::chrono_literals;

TEST(ProcessRecordingXvfbTest, ARecordingSurvivesTheProgramsKill) {
    const std::string engine = testing::tessarayEnginePath();
    if (engine.empty() || testing::phoneSimulatorPath().empty()) GTEST_SKIP() << "this build has no engine or simulator";
    if (!std::filesystem::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "no ffprobe: run scripts/install-deps";
    testing::XDesktop desktop;
    if (!desktop.usable()) GTEST_SKIP() << "no X server with the XTest extension";

    const testing::TempDir folder;
    const std::filesystem::path desktopFolder = folder.path() / "Desktop";
    std::filesystem::create_directory(desktopFolder);
    const std::string captureSocket = folder.file("capture");
    testing::SimulatorProcess simulator({"--width", "390", "--height", "844", "--fps", "30", "--capture-socket", captureSocket});
    auto variables = testing::sanitizerOptionsReportingTo(folder.path());
    variables.insert({{"QT_QPA_PLATFORM", "xcb"},
                      {"HOME", folder.path().string()},
                      {"XDG_CONFIG_HOME", folder.file("config")},
                      {"XDG_RUNTIME_DIR", folder.path().string()},
                      {"USBMUXD_SOCKET_ADDRESS", simulator.usbmuxSocketAddress()},
                      {"TESSARAY_ENGINE", engine},
                      {"TESSARAY_RSD_PATH", folder.file("rsd.json")},
                      {"TESSARAY_HID_SOCK", folder.file("hid.sock")},
                      {"TESSARAY_VIDEO_SOCK", folder.file("video.sock")},
                      {"TESSARAY_VIDEO_SHM", folder.file("video.shm")},
                      {"TESSARAY_CAPTURE_SOCKET", captureSocket}});
    SerialQueue exits("tessaray.test.exits");
    auto output = std::make_shared<std::pair<std::mutex, std::string>>();
    const auto read = [output] {
        std::lock_guard lock(output->first);
        return output->second;
    };
    const auto waitUntil = [](const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (condition()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return condition();
    };
    const auto child = ChildProcess::spawn(
        {TESSARAY_PROGRAM,
         {"--udid", testing::SimulatorProcess::udid, "--http-port", std::to_string(testing::freeLoopbackPortPair())},
         Environment::childEnvironment(variables)},
        [output](std::string_view bytes) {
            std::lock_guard lock(output->first);
            output->second.append(bytes);
        },
        nullptr, exits);
    ASSERT_TRUE(waitUntil([&] { return read().find("DezuzOro: presenting via ") != std::string::npos; }, 90s)) << read();
    ASSERT_TRUE(waitUntil([&] { return desktop.windowTitle() == "Tessaray Simulator"; }, 15s)) << read();

    // Start/Stop Recording.
    const std::regex started("CaptureStudio: recording → ([^\n]+)\n");
    std::smatch match;
    std::string text;
    ASSERT_TRUE(desktop.pressKeys({XK_Control_L, XK_Shift_L, XK_R}));
    ASSERT_TRUE(waitUntil([&] { return std::regex_search(text = read(), match, started); }, 15s)) << read();
    const auto recordingSeen = std::chrono::steady_clock::now();
    const std::filesystem::path movie = match[1].str();
    EXPECT_EQ(movie.parent_path(), desktopFolder);
    // Killed once two seconds of the movie are on disk, in its complete fragments.
    const auto onDisk = [&] {
        const auto facts = testing::readMovie(movie);
        if (!facts || facts->presentationTimes.empty()) return false;
        const auto [earliest, latest] = std::minmax_element(facts->presentationTimes.begin(), facts->presentationTimes.end());
        return *latest - *earliest >= 2.0;
    };
    ASSERT_TRUE(waitUntil(onDisk, 60s)) << read();
    child->sendSignal(SIGKILL);
    const double recordedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - recordingSeen).count();
    ASSERT_TRUE(child->waitForExit(10s));

    const testing::PlayedMovie played = testing::playMovie(movie);
    EXPECT_TRUE(played.playsCleanly()) << played.probeErrors << played.decodeErrors << read();
    EXPECT_EQ(played.codecTag, "hvc1");
    EXPECT_GE(played.decodedFrames, 10);
    // The seconds before the kill, less the last fragment's, at the capture's speed: never longer
    // than the recording ran.
    EXPECT_GE(played.durationSeconds, 1.0);
    EXPECT_LE(played.durationSeconds, recordedSeconds + 0.5);
}

}  // namespace
}  // namespace tessaray
