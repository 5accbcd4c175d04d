// The road the phone's picture takes in the real program: Tessaray on an X server of the test's
// own, its own engine and the phone simulator drawing its frame stamp, so that every picture
// differs. While the capture is fresh the engine decodes nothing; a stalled capture hands every
// output to the engine's video, and a capture that comes back takes them again. The capture's
// own counters, and the engine's status, say which road can carry a new picture.
#include "RunningProgramFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ProcessVideoRoadTest : public RunningProgramTest {
protected:
    ProcessVideoRoadTest() { stampFrames_ = true; }

    json engineStatus() { return json::parse(curl({engineBase_ + "/status"}), nullptr, false); }
    json appStatus() { return json::parse(curl({base_ + "/v1/status"}), nullptr, false); }
    std::uint64_t framesSentByTheCapture() {
        return simulator_->control({{"op", "captureState"}})["capture"]["counters"]["framesSent"].get<std::uint64_t>();
    }
    void stallTheCapture(bool on) {
        simulator_->control({{"op", "captureFault"}, {"name", "stall"}, {"on", on}});
    }

    // What each output shows now, as bytes.
    std::string screenJpeg() { return curl({base_ + "/v1/screen.jpg?maxwidth=390"}); }
    std::string frameFile() {
        const json written = json::parse(curl({base_ + "/v1/frame?maxwidth=390"}), nullptr, false);
        if (!written.is_object() || !written.contains("path")) return "no frame: " + written.dump();
        std::ifstream file(written["path"].get<std::string>(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
    std::string observation() {
        const json written = json::parse(curl({base_ + "/v1/vision/frame?maxwidth=390&encoding=b64"}), nullptr, false);
        return written.is_object() ? written.value("b64", std::string("no observation: ") + written.dump()) : "";
    }
    // The first and the last whole JPEG of 2 s of the MJPEG stream.
    std::pair<std::string, std::string> mjpegEnds() {
        Output output;
        SerialQueue exits("tessaray.test.mjpeg");
        const auto child = ChildProcess::spawn(
            {"/usr/bin/curl", {"--silent", "-N", "--max-time", "2", base_ + "/v1/screen.mjpeg"}, Environment::childEnvironment({})},
            output.handler(), nullptr, exits);
        EXPECT_TRUE(child->waitForExit(20s));
        const std::string bytes = output.snapshot();
        std::vector<std::string> pictures;
        for (std::size_t at = bytes.find("\xFF\xD8"); at != std::string::npos; at = bytes.find("\xFF\xD8", at + 2)) {
            const std::size_t end = bytes.find("\xFF\xD9", at);
            if (end == std::string::npos) break;
            pictures.push_back(bytes.substr(at, end + 2 - at));
            at = end;
        }
        if (pictures.size() < 2) return {"", "fewer than two pictures"};
        return {pictures.front(), pictures.back()};
    }

    // Each output shows a new picture after a while: the road that carries pictures now feeds it.
    void expectEveryOutputToMove(const char* road) {
        const struct {
            const char* name;
            std::function<std::string()> read;
        } outputs[] = {{"/v1/screen.jpg", [&] { return screenJpeg(); }},
                       {"the live-frame file", [&] { return frameFile(); }},
                       {"the agent's observation", [&] { return observation(); }}};
        for (const auto& output : outputs) {
            const std::string first = output.read();
            EXPECT_TRUE(eventually([&] { return output.read() != first; }, 10s)) << output.name << " on " << road;
        }
        EXPECT_TRUE(eventually([&] {
            const auto [first, last] = mjpegEnds();
            return !first.empty() && first != last;
        }, 20s)) << "the MJPEG stream on " << road;
        EXPECT_TRUE(eventually([&] { return appStatus().value("displayFps", 0.0) > 0; }, 10s)) << "the window on " << road;
    }

    std::string base_;
    std::string engineBase_;
};

TEST_F(ProcessVideoRoadTest, EveryOutputFollowsTheEngineWhileTheCaptureStallsAndTheCaptureWhenItComesBack) {
    if (IsSkipped()) return;
    base_ = connectedBase();
    ASSERT_FALSE(base_.empty());
    const std::string enginePort = waitFor(applicationOutput_, R"(control http://127\.0\.0\.1:(\d+)/)", 30s);
    ASSERT_FALSE(enginePort.empty()) << applicationOutput_.snapshot();
    engineBase_ = "http://127.0.0.1:" + enginePort;

    // The capture's road: the engine rests and decodes nothing while the phone changes.
    ASSERT_TRUE(eventually([&] { return appStatus()["codec"] == "screen capture" && engineStatus()["resting"] == true; }, 20s))
        << appStatus().dump() << "\n" << engineStatus().dump();
    const auto decodedAtRest = engineStatus()["frames_decoded"].get<std::uint64_t>();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(engineStatus()["frames_decoded"].get<std::uint64_t>(), decodedAtRest);

    // The capture stalls: past its 2 s rule every output shows the engine's pictures, the only
    // road whose pictures still change.
    stallTheCapture(true);
    ASSERT_TRUE(eventually([&] { return appStatus()["codec"] == "rako3"; }, 20s)) << appStatus().dump();
    EXPECT_TRUE(eventually([&] { return engineStatus()["frames_decoded"].get<std::uint64_t>() > decodedAtRest + 10; }, 20s))
        << engineStatus().dump();
    const std::uint64_t sentWhileStalled = framesSentByTheCapture();
    expectEveryOutputToMove("the engine's road");
    EXPECT_EQ(framesSentByTheCapture(), sentWhileStalled) << "the capture sent frames while stalled";
    EXPECT_EQ(appStatus()["codec"], "rako3");

    // The capture comes back and takes every output again; the engine rests once more.
    stallTheCapture(false);
    ASSERT_TRUE(eventually([&] { return appStatus()["codec"] == "screen capture" && engineStatus()["resting"] == true; }, 20s))
        << appStatus().dump() << "\n" << engineStatus().dump();
    const auto decodedAtSecondRest = engineStatus()["frames_decoded"].get<std::uint64_t>();
    expectEveryOutputToMove("the capture's road");
    EXPECT_EQ(engineStatus()["frames_decoded"].get<std::uint64_t>(), decodedAtSecondRest)
        << "the engine decoded while the capture's picture was shown";
}

}  // namespace
}  // namespace tessaray::testing
