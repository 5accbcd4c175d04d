// Workflow playback through the application's control client and its input-socket writer, to
// the real engine and the simulated phone (ctest label integration).

#include "ControlKit/ControlClient.h"
#include "Support/Executor.h"
#include "TessarayApp/Workflows/WorkflowControl.h"
#include "TessarayApp/Workflows/WorkflowPlayer.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool holdsUsage(const json& event, int usage) {
    const json& usages = event["usages"];
    return std::find(usages.begin(), usages.end(), usage) != usages.end();
}

// A key step right after a tap: the tap holds the writer 205 ms, longer than latency-aware
// timing settles after it, yet the key reaches the phone held for its own 50 ms.
TEST(ProcessWorkflowPlayback, AKeyAfterATapReachesThePhoneWithItsOwnHold) {
    if (testing::tessarayEnginePath().empty() || testing::phoneSimulatorPath().empty())
        GTEST_SKIP() << "this build has no TessarayEngine or PhoneSimulator";
    testing::TempDir folder;
    testing::SimulatorProcess simulator({"--keyboard", "us"});
    testing::EngineProcess engine(testing::tessarayEnginePath(),
                                  {"--udid", testing::SimulatorProcess::udid, "--http-port", "0"},
                                  {{"USBMUXD_SOCKET_ADDRESS", simulator.usbmuxSocketAddress()},
                                   {"TESSARAY_HID_SOCK", folder.file("hid.sock")},
                                   {"TESSARAY_VIDEO_SOCK", folder.file("video.sock")},
                                   {"TESSARAY_VIDEO_SHM", folder.file("video.shm")},
                                   {"TESSARAY_RSD_PATH", folder.file("rsd.json")}});
    const std::optional<std::string> line = engine.waitForLine("INFO control http://127.0.0.1:");
    ASSERT_TRUE(line) << engine.output();
    const std::string port = line->substr(line->rfind(':') + 1);

    const auto client = ControlClient::create("http://127.0.0.1:" + port);
    client->setHidSocketPath(folder.file("hid.sock"));
    const std::uint64_t since = simulator.control({{"op", "events"}})["next"].get<std::uint64_t>();

    SerialQueue main("tessaray.test-main");
    const auto player = WorkflowPlayer::create(main);
    std::promise<bool> finished;
    player->onFinished = [&finished](bool completed) { finished.set_value(completed); };
    // A recorded round trip of 10 ms: the tap settles for 120 ms.
    const Workflow workflow =
        Workflow::make("Tap, then a key", {WorkflowStep::tap(0.5, 0.5), WorkflowStep::key(4, 0)}, 10);
    main.post([&] { player->play(workflow, WorkflowControl::forClient(client), TouchMap::Mode::portrait); });
    auto ended = finished.get_future();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(ended.get());

    std::optional<std::uint64_t> releasedAt, downAt, upAt;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!upAt && std::chrono::steady_clock::now() < deadline) {
        const json reply = simulator.control({{"op", "events"}, {"since", since}});
        for (const json& event : reply["events"]) {
            const auto at = event["t"].get<std::uint64_t>();
            if (event["kind"] == "hid.touch" && event["phase"] == "release" && !releasedAt) releasedAt = at;
            if (event["kind"] != "hid.keyboard") continue;
            if (!downAt && holdsUsage(event, 4))
                downAt = at;
            else if (downAt && !upAt && !holdsUsage(event, 4))
                upAt = at;
        }
        if (!upAt) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(releasedAt && downAt && upAt) << engine.output();
    EXPECT_GT(*downAt, *releasedAt);
    // Queued behind the tap, the key went down and up within a millisecond.
    EXPECT_GE(*upAt - *downAt, 30'000'000u) << "held " << (*upAt - *downAt) / 1000 << " us";
}

}  // namespace
}  // namespace tessaray
