// The program on a real X server (Xvfb with Mesa): it opens its window, and the termination
// signal shuts it down in order through its event loop.
#include "Support/ChildProcess.h"
#include "Support/Environment.h"
#include "Support/Executor.h"
#include "TestSupport/ProcessEnd.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

TEST(TessarayProgramXvfbTest, StartsAndShutsDownOnTheTerminationSignal) {
    SerialQueue exits("tessaray.test.exits");
    auto output = std::make_shared<std::pair<std::mutex, std::string>>();
    const auto read = [output] {
        std::lock_guard lock(output->first);
        return output->second;
    };
    // Without a runtime folder of its own the program makes one under TMPDIR and removes it.
    const testing::TempDir temporary;
    std::vector<std::string> environment = Environment::childEnvironment(
        {{"QT_QPA_PLATFORM", "xcb"}, {"USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/usbmuxd"}, {"TMPDIR", temporary.path().string()}});
    std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("XDG_RUNTIME_DIR="); });
    // No usbmuxd here: the boot of the given phone fails at once with the device list's error.
    const auto child = ChildProcess::spawn(
        {TESSARAY_PROGRAM,
         {"--udid", "00008110-0000000000000001"},
         environment},
        [output](std::string_view bytes) {
            std::lock_guard lock(output->first);
            output->second.append(bytes);
        },
        nullptr, exits);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && read().find("boot failed: ") == std::string::npos &&
           child->isRunning())
        std::this_thread::sleep_for(20ms);
    const std::string started = read();
    EXPECT_NE(started.find("boot failed: "), std::string::npos) << started;
    EXPECT_EQ(started.find("OpenGL unavailable"), std::string::npos);
    EXPECT_EQ(started.find("XDG_RUNTIME_DIR"), std::string::npos) << started;
    EXPECT_FALSE(std::filesystem::is_empty(temporary.path()));
    ASSERT_TRUE(child->isRunning()) << started;

    child->sendSignal(SIGTERM);
    ASSERT_TRUE(child->waitForExit(10s)) << read();
    testing::expectCleanEnd("Tessaray", read(), child->exitStatus(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

}  // namespace
}  // namespace tessaray
