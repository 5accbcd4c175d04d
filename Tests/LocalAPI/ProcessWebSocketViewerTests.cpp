/*
 * Runs a real WebSocket client in a Node process against the server and checks both directions of
 * the connection. A feeder thread keeps offering pictures to the encoder while view() waits for
 * the script to end. What the viewer received is then read back from a file in the temporary
 * folder, and what it sent is looked up in the recorders of the server's fixture. The H.264 stream
 * is judged by ffmpeg and ffprobe, so the tests need those programs as well as Node and its ws
 * package.
 */
#include "StreamServerTest.h"
#include "StreamTestSupport.h"
#include "TessarayApp/LocalAPI/H264StreamEncoder.h"
#include "TessarayApp/LocalAPI/H264StreamPacket.h"
#include "TestSupport/SavedMessages.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using testing::savedMessages;

const std::string viewerScript = std::string(TESSARAY_SOURCE_DIR) + "/Tests/Node/local-api-viewer.mjs";

// Node's ws client against the server, fed by the real encoder the way the mirror feeds it: a
// capture frame every 16 ms, encoded only while an H.264 viewer is subscribed.
class ProcessWebSocketViewer : public testing::StreamServerTest {
protected:
    void SetUp() override {
        StreamServerTest::SetUp();
        ASSERT_TRUE(std::filesystem::exists(std::string(TESSARAY_SOURCE_DIR) + "/Tests/Node/node_modules/ws"))
            << "run scripts/install-deps";
        // Made before the thread starts, because the feeder uses it without a lock or a null
        // check.
        encoder = std::make_unique<H264StreamEncoder>(server->frames());
        feeder = std::thread([this] {
            for (int i = 0; !stopping; ++i) {
                // The counter also advances while nobody is subscribed, so a viewer's first
                // picture can be any number in the sequence.
                if (server->frames().hasH264Subscribers()) encoder->encode(testing::movingFrame(240, 426, i));
                std::this_thread::sleep_for(16ms);
            }
        });
    }
    void TearDown() override {
        // The order matters: the feeder must have ended before the encoder it calls is destroyed.
        stopping = true;
        // When the ASSERT in SetUp() fails, TearDown() still runs, with a thread that was never
        // started.
        if (feeder.joinable()) feeder.join();
        encoder.reset();
    }
    testing::ProgramRun view(const std::string& query, int messages, const std::string& commands) {
        return testing::runProgram("/usr/bin/node", {viewerScript, "ws://127.0.0.1:" + std::to_string(port) + "/v1/ws" + query,
                                                     folder.file("messages"), std::to_string(messages), commands});
    }

    testing::TempDir folder;
    std::unique_ptr<H264StreamEncoder> encoder;
    std::atomic<bool> stopping{false};
    std::thread feeder;
};

TEST_F(ProcessWebSocketViewer, CommandsReachThePhoneAndTheStreamDecodes) {
    // Fractions are scaled by 65535 and cut off: 0.25 gives 16383, 0.9 gives 58981 and 0.1 gives
    // 6553. The touch and the key make two calls each and the swipe the other eight of the twelve.
    // The typed text shows up in the other recorder.
    const auto run = view("", 40,
                          R"([{"action":"touch","x":0.25,"y":0.5},{"action":"touch","type":"release","x":0.25,"y":0.5},)"
                          R"({"action":"key","usage":4,"char":"a"},{"action":"key","down":false,"usage":4},)"
                          R"({"action":"swipe","x":0.5,"y0":0.9,"y1":0.1,"ms":96},{"action":"keyframe"},)"
                          R"({"action":"type","text":"hello"}])");
    ASSERT_EQ(run.status, 0) << run.output;
    // Waits up to 3 seconds (300 times 10 ms), since the last calls may come after the viewer has
    // ended.
    for (int i = 0; i < 300 && input->calls().size() < 12; ++i) std::this_thread::sleep_for(10ms);
    const auto calls = input->texts();
    ASSERT_EQ(calls.size(), 12u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
              (std::vector<std::string>{"contact 16383 32767", "release 16383 32767", "down 4 'a' 0", "up 4 '' 0",
                                        "contact 32767 58981"}));
    EXPECT_EQ(calls.back(), "release 32767 6553");
    EXPECT_EQ(record->snapshot(), (std::vector<std::string>{"type hello reset"}));

    const auto messages = savedMessages(folder.file("messages"));
    ASSERT_EQ(messages.size(), 40u);
    // A decoder can only start at a key frame, so the first message has to be one.
    EXPECT_TRUE(H264StreamPacket::isKeyFrame(messages.front()));
    const std::string stream = folder.file("viewer.h264");
    {
        // The inner scope closes the file, so that all of it is on disk before ffmpeg opens it.
        std::ofstream file(stream, std::ios::binary);
        // The first byte of each message is not part of the H.264 stream and is left out.
        for (const auto& message : messages) file.write(message.data() + 1, message.size() - 1);
    }
    const auto decoded =
        testing::runProgram("/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-f", "h264", "-i", stream, "-f", "null", "-"});
    // With "-v error" ffmpeg prints errors only, so an empty output means that the whole stream
    // decoded without complaint.
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.output, "");
    const auto probe = testing::runProgram("/usr/bin/ffprobe", {"-v", "error", "-count_frames", "-show_entries",
                                                               "stream=width,height,nb_read_frames", "-of", "compact", stream});
    // Forty messages give forty decoded frames: each message carries one whole picture, in the
    // size the feeder made.
    EXPECT_EQ(probe.output, "stream|width=240|height=426|nb_read_frames=40\n");
    // The viewer gone, nothing is encoded any more.
    EXPECT_TRUE(subscribers(LocalAPIFrameFanout::Kind::h264, 0));
}

TEST_F(ProcessWebSocketViewer, AJPEGViewerGetsTheStandbyFrameFirst) {
    // One frame comes at once, while the phone's picture is still; a second when the mirror pushes one.
    std::thread pusher([this] {
        // Pushed only once the viewer is subscribed, or the frame could go out before anyone
        // listens. It needs a thread of its own because view() blocks until both messages are
        // there.
        if (subscribers(LocalAPIFrameFanout::Kind::jpeg, 1)) server->frames().pushFrame("\xFF\xD8pushed\xFF\xD9");
    });
    const auto run = view("?codec=jpeg", 2, "[]");
    // Joined before the first ASSERT, which may return from the test; destroying a thread that is
    // still joinable ends the process.
    pusher.join();
    ASSERT_EQ(run.status, 0) << run.output;
    const auto messages = savedMessages(folder.file("messages"));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].starts_with("\xFF\xD8"));
    EXPECT_EQ(messages[1], "\xFF\xD8pushed\xFF\xD9");
}

}  // namespace
}  // namespace tessaray
