// The local API of the real program: Tessaray on an X server of the test's own, its own engine and
// the phone simulator, driven through curl, with the simulator's event log as the judge.
#include "RunningProgramFixture.h"
#include "TestSupport/SavedMessages.h"

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ProcessLocalAPITest : public RunningProgramTest {};

TEST_F(ProcessLocalAPITest, CurlDrivesThePhoneThroughThePrintedStudioAddress) {
    if (IsSkipped()) return;
    const std::string base = printedBase();
    const std::string port = std::to_string(apiPort_);
    ASSERT_EQ(base, "http://127.0.0.1:" + port) << applicationOutput_.snapshot();

    EXPECT_NE(curl({base + "/web"}).find("<title>Tessaray — Mobile Dez Evorir Ezizez</title>"), std::string::npos);
    const json status = awaitThePhone(base);
    ASSERT_EQ(status["connected"], true) << status.dump() << "\n" << applicationOutput_.snapshot();
    EXPECT_EQ(status["apiPort"], apiPort_);
    EXPECT_EQ(status["engineAlive"], true);
    EXPECT_EQ(status["state"], "Connected");

    std::int64_t since = nextEvent();
    EXPECT_EQ(postJSON(base + "/v1/tap", R"({"x":0.25,"y":0.4})"),
              (json{{"ok", true}, {"action", "tap"}, {"x", 0.25}, {"y", 0.4}}));
    // The tap presses, holds and lifts at the quantised point: read until the lift is there.
    std::vector<json> touches;
    for (const auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
        touches = events("hid.touch", since, 2);
        if (!touches.empty() && touches.back()["phase"] == "release") break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(touches.size(), 2u) << ::testing::PrintToString(touches);
    EXPECT_EQ(touches.front()["phase"], "contact");
    EXPECT_EQ(touches.back()["phase"], "release");
    for (const auto& touch : touches) {
        EXPECT_EQ(touch["x"], 16383);
        EXPECT_EQ(touch["y"], 26214);
    }

    since = nextEvent();
    EXPECT_EQ(postJSON(base + "/v1/type", R"({"text":"hi"})"), (json{{"ok", true}, {"action", "type"}, {"chars", 2}}));
    // The keys H (usage 11) and I (12), each pressed and released, in that order.
    std::vector<std::vector<int>> reports;
    for (const auto& report : events("hid.keyboard", since, 4)) reports.push_back(report["usages"].get<std::vector<int>>());
    std::erase_if(reports, [](const std::vector<int>& usages) { return usages.empty(); });
    EXPECT_EQ(reports, (std::vector<std::vector<int>>{{11}, {12}})) << ::testing::PrintToString(events("hid.keyboard", since, 4));

    const std::string jpeg = curl({base + "/v1/screen.jpg?maxwidth=200"});
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colours = 0;
    EXPECT_EQ(tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &width, &height,
                                  &subsampling, &colours),
              0);
    tjDestroy(decoder);
    // The launch starts the server twice on the same port: the second start leaves it listening.
    const std::string listening = "LocalAPI: listening on http://127.0.0.1:" + port + " (loopback only)\n";
    const std::string output = applicationOutput_.snapshot();
    EXPECT_NE(output.find(listening), std::string::npos) << output;
    EXPECT_EQ(output.find(listening), output.rfind(listening)) << output;
    // The simulated phone's screen, 390 × 844, at 200 wide.
    EXPECT_EQ(width, 200);
    EXPECT_EQ(height, 433);
}

// The studio's streams from the running program: a JPEG viewer watches the phone's picture and
// drives it, and an H.264 viewer gets a stream that decodes from its first packet.
TEST_F(ProcessLocalAPITest, WebSocketViewersWatchAndDriveTheRunningPhone) {
    if (IsSkipped()) return;
    if (!std::filesystem::exists(std::string(TESSARAY_SOURCE_DIR) + "/Tests/Node/node_modules/ws"))
        GTEST_SKIP() << "no ws client: run scripts/install-deps";
    const std::string base = printedBase();
    ASSERT_FALSE(base.empty()) << applicationOutput_.snapshot();
    ASSERT_EQ(awaitThePhone(base)["connected"], true) << applicationOutput_.snapshot();
    const std::string socket = "ws" + base.substr(4) + "/v1/ws";

    const std::int64_t since = nextEvent();
    const auto [jpegStatus, jpegOutput] =
        view(socket + "?codec=jpeg", folder_.file("jpeg"), 3,
             R"([{"action":"touch","x":0.25,"y":0.4},{"action":"touch","type":"release","x":0.25,"y":0.4}])");
    ASSERT_EQ(jpegStatus, 0) << jpegOutput;
    const auto pictures = savedMessages(folder_.file("jpeg"));
    ASSERT_EQ(pictures.size(), 3u);
    tjhandle decoder = tjInitDecompress();
    for (const auto& picture : pictures) {
        int width = 0, height = 0, subsampling = 0, colours = 0;
        EXPECT_EQ(tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(picture.data()), picture.size(), &width,
                                      &height, &subsampling, &colours),
                  0);
        // The phone's aspect, whatever width the stream is scaled to.
        EXPECT_NEAR(static_cast<double>(height) / width, 844.0 / 390.0, 0.01) << width << "x" << height;
    }
    tjDestroy(decoder);
    const auto touches = events("hid.touch", since, 2);
    ASSERT_EQ(touches.size(), 2u) << ::testing::PrintToString(touches);
    EXPECT_EQ(touches[0]["phase"], "contact");
    EXPECT_EQ(touches[1]["phase"], "release");
    for (const auto& touch : touches) {
        EXPECT_EQ(touch["x"], 16383);
        EXPECT_EQ(touch["y"], 26214);
    }

    const auto [h264Status, h264Output] = view(socket, folder_.file("h264"), 20, "[]");
    ASSERT_EQ(h264Status, 0) << h264Output;
    const auto packets = savedMessages(folder_.file("h264"));
    ASSERT_EQ(packets.size(), 20u);
    // Each message is a flag byte, then Annex-B; the first is a key frame.
    EXPECT_EQ(packets.front().substr(0, 1), std::string(1, '\x01'));
    {
        std::ofstream stream(folder_.file("viewer.h264"), std::ios::binary);
        for (const auto& packet : packets) stream.write(packet.data() + 1, static_cast<std::streamsize>(packet.size() - 1));
    }
    Output decoded;
    SerialQueue exits("tessaray.test.ffmpeg");
    const auto ffmpeg = ChildProcess::spawn({"/usr/bin/ffmpeg",
                                             {"-v", "error", "-nostdin", "-f", "h264", "-i", folder_.file("viewer.h264"), "-f", "null", "-"},
                                             Environment::childEnvironment({})},
                                            decoded.handler(), nullptr, exits);
    ASSERT_TRUE(ffmpeg->waitForExit(30s));
    EXPECT_EQ(ffmpeg->exitStatus(), 0) << decoded.snapshot();
    EXPECT_EQ(decoded.snapshot(), "");
}

}  // namespace
}  // namespace tessaray::testing
