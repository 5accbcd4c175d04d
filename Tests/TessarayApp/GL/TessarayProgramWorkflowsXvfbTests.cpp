// The program builds its workflow views in: at launch the workflow bar lists the library, which
// makes the library folder that TESSARAY_WORKFLOWS_DIR names.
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

namespace tessaray {
namespace {

using namespace std::chrono_literals;

TEST(TessarayProgramWorkflowsXvfbTest, TheWorkflowBarReadsTheLibraryAtLaunch) {
    SerialQueue exits("tessaray.test.exits");
    // The mutex guards the string beside it. The output callback holds its own share of the pair,
    // so the pair lives as long as the callback does.
    auto output = std::make_shared<std::pair<std::mutex, std::string>>();
    const testing::TempDir temporary;
    // Only named here, not created, so the folder's appearance shows that the program made it.
    const std::filesystem::path library = temporary.path() / "library";
    const auto child = ChildProcess::spawn(
        {TESSARAY_PROGRAM,
         {},
         Environment::childEnvironment({{"QT_QPA_PLATFORM", "xcb"},
                                        {"USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/usbmuxd"},
                                        {"XDG_RUNTIME_DIR", temporary.path().string()},
                                        {"TESSARAY_WORKFLOWS_DIR", library.string()}})},
        [output](std::string_view bytes) {
            std::lock_guard lock(output->first);
            output->second.append(bytes);
        },
        nullptr, exits);
    // The wait ends at the first of three things: the folder exists, the program has exited, or 20
    // seconds have passed. An early exit thus fails at once with its output.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && !std::filesystem::is_directory(library) && child->isRunning())
        std::this_thread::sleep_for(20ms);
    // Returns a copy made under the lock, so a message can print it while more output arrives.
    const auto read = [output] {
        std::lock_guard lock(output->first);
        return output->second;
    };
    EXPECT_TRUE(std::filesystem::is_directory(library)) << read();
    // Stops the test here if the program is gone, as the signal and the clean end below need a
    // running one.
    ASSERT_TRUE(child->isRunning()) << read();
    child->sendSignal(SIGTERM);
    ASSERT_TRUE(child->waitForExit(10s)) << read();
    testing::expectCleanEnd("Tessaray", read(), child->exitStatus(), 0);
}

}  // namespace
}  // namespace tessaray
