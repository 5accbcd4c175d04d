/*
 * The first tests drive the key frame schedule and the statistics line alone, by frame number and
 * virtual clock. The fixture then puts a real encoder in front of a frame fanout: frames go in
 * through encode, packets come back on an h264 subscription, and the encoder's log lines are
 * collected under a mutex. Most tests feed frames in lockstep, waiting for each packet before the
 * next frame, because the encoder drops older frames when it falls behind. The last fixture hands
 * the packets, less their flag byte, to ffmpeg and ffprobe.
 */
#include "StreamTestSupport.h"
#include "TessarayApp/LocalAPI/H264KeyframeSchedule.h"
#include "TessarayApp/LocalAPI/H264StreamEncoder.h"
#include "TessarayApp/LocalAPI/H264StreamPacket.h"
#include "TessarayApp/LocalAPI/H264StreamStatistics.h"
#include "TessarayApp/LocalAPI/LocalAPIFrameFanout.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;

// Steps the schedule through the given number of frames and returns the numbers it marked as key
// frames. The schedule must be new or just restarted, since numbers are expected to count from 0.
// The default of -1 matches no index, so nothing is requested.
std::vector<std::int64_t> keyFrames(H264KeyframeSchedule& schedule, int frames, int requestAt = -1) {
    std::vector<std::int64_t> keys;
    for (int i = 0; i < frames; ++i) {
        // The request comes before next, so it falls on frame requestAt itself: a request at 50
        // makes frame 50 the key frame, not 51.
        if (i == requestAt) schedule.request();
        const auto frame = schedule.next();
        EXPECT_EQ(frame.number, i);
        if (frame.keyFrame) keys.push_back(frame.number);
    }
    return keys;
}

TEST(H264KeyframeSchedule, FirstEvery120thAndRequested) {
    H264KeyframeSchedule schedule;
    EXPECT_EQ(keyFrames(schedule, 300), (std::vector<std::int64_t>{0, 120, 240}));
    // Restarting puts the number back to 0; without it the next run would begin at 300 and fail
    // the number check.
    schedule.restart();
    // Exactly the frame after the request, then the periodic rule again.
    EXPECT_EQ(keyFrames(schedule, 250, 50), (std::vector<std::int64_t>{0, 50, 120, 240}));
    schedule.restart();
    EXPECT_EQ(schedule.next().number, 0);
}

// The first packet opens the window and gives no line. The packet that arrives a full two seconds
// later closes it, is still counted in it, and returns the line.
TEST(H264StreamStatistics, OneLineEveryTwoSecondsFromTheFirstPacket) {
    VirtualClock clock;
    H264StreamStatistics statistics(clock);
    EXPECT_FALSE(statistics.count(1000));
    for (int i = 0; i < 59; ++i) {
        clock.advance(33'333'333ns);
        EXPECT_FALSE(statistics.count(1000));
    }
    // Rounding makes 59 steps of 33,333,333 ns only 1,966,666,647 ns. This adds the missing
    // 33,333,353 ns, so the last packet arrives exactly 2 s after the first. The 61 packets then
    // give 61 / 2 = 30.5 fps and 61,000 * 8 / 2 = 244,000 bits a second.
    clock.set(clock.now() + 2'000'000'000 - 59 * 33'333'333);
    // 61 packets of 1000 bytes in 2 s.
    EXPECT_EQ(statistics.count(1000), "H264StreamEncoder: 30.5 fps, 244 kbps (x264)");
    // The closing packet is not carried over: the second window holds just the two packets of 500
    // bytes, so 2 / 2 = 1.0 fps and 1000 * 8 / 2 = 4000 bits a second.
    clock.advance(1s);
    EXPECT_FALSE(statistics.count(500));
    clock.advance(1s);
    EXPECT_EQ(statistics.count(500), "H264StreamEncoder: 1.0 fps, 4 kbps (x264)");
}

// The encoder is a local of each test, so it is destroyed before the fanout, the mutex and the
// lines that it and its callback use.
class H264StreamEncoderTest : public ::testing::Test {
protected:
    H264StreamEncoder::Options options() {
        H264StreamEncoder::Options options;
        // The lock is needed because the encoder may write a line from a thread of its own while
        // the test reads the list.
        options.writeLine = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
        return options;
    }
    // Encodes each frame once the previous one has come out, so that none is dropped.
    std::vector<std::string> encodeAll(H264StreamEncoder& encoder, const std::vector<PixelBuffer>& frames,
                                       int requestKeyframeAt = -1) {
        std::vector<std::string> packets;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Requested before the frame goes in, so that this very frame becomes the key frame.
            if (static_cast<int>(i) == requestKeyframeAt) fanout.requestKeyframe();
            encoder.encode(frames[i]);
            const auto item = testing::nextItem(*subscription->channel());
            if (!item) {
                // Ends at the first missing packet instead of waiting again for every later frame.
                // Callers then see fewer packets than frames, and check the size before they
                // index.
                ADD_FAILURE() << "no packet for frame " << i;
                break;
            }
            packets.push_back(*item->frame);
        }
        return packets;
    }
    std::vector<std::string> lineList() {
        std::lock_guard lock(mutex);
        return lines;
    }

    LocalAPIFrameFanout fanout;
    // Declared after the fanout because its initialiser calls it; the reverse order of destruction
    // also ends the subscription while the fanout still exists.
    std::unique_ptr<LocalAPIFrameFanout::Subscription> subscription = fanout.subscribe(LocalAPIFrameFanout::Kind::h264);
    std::mutex mutex;
    std::vector<std::string> lines;
};

// The offset from lets a second batch carry on the movement where the first one stopped, whatever
// its size.
std::vector<PixelBuffer> frames(int width, int height, int count, int from = 0) {
    std::vector<PixelBuffer> out;
    for (int i = 0; i < count; ++i) out.push_back(testing::movingFrame(width, height, from + i));
    return out;
}

// The result holds positions in the vector, which equal the input frame indices as long as
// encodeAll lost none.
std::vector<std::size_t> keyIndices(const std::vector<std::string>& packets) {
    std::vector<std::size_t> keys;
    for (std::size_t i = 0; i < packets.size(); ++i)
        if (H264StreamPacket::isKeyFrame(packets[i])) keys.push_back(i);
    return keys;
}

TEST_F(H264StreamEncoderTest, ASizeChangeStartsANewSessionWithAKeyFrame) {
    H264StreamEncoder encoder(fanout, options());
    auto input = frames(120, 200, 5);
    const auto rotated = frames(200, 120, 3);
    input.insert(input.end(), rotated.begin(), rotated.end());
    const auto packets = encodeAll(encoder, input, 3);
    ASSERT_EQ(packets.size(), 8u);
    // Frame 0 opens the first session, 3 was requested, and 5 is the first of the rotated frames,
    // after five in the old size.
    EXPECT_EQ(keyIndices(packets), (std::vector<std::size_t>{0, 3, 5}));
    EXPECT_EQ(lineList(), (std::vector<std::string>{"H264StreamEncoder: session 120x200 ready (x264 Baseline 8Mbps 120fps)",
                                                    "H264StreamEncoder: session 200x120 ready (x264 Baseline 8Mbps 120fps)"}));
    // The fanout must hold the newest key frame, not the first one. The empty string stands in
    // when it holds none, so that the check fails without dereferencing null.
    EXPECT_EQ(fanout.latestKeyframePacket() ? *fanout.latestKeyframePacket() : "", packets[5]);
}

TEST_F(H264StreamEncoderTest, AFrameThatCannotBeEncodedWritesTheFailureEachTime) {
    H264StreamEncoder encoder(fanout, options());
    // One pixel high: no even size is left.
    encoder.encode(testing::movingFrame(64, 1, 0));
    encoder.encode(testing::movingFrame(64, 1, 1));
    EXPECT_FALSE(testing::nextItem(*subscription->channel(), 300ms));
    // Read before the usable frame below goes in, because that one writes a line with another
    // beginning.
    for (const auto& line : lineList()) EXPECT_TRUE(line.starts_with("H264StreamEncoder: session create failed -"));
    // A usable frame after them still gets its session.
    const auto packets = encodeAll(encoder, frames(64, 64, 1));
    // The failed frames left no packet behind, so the usable frame is packet 0.
    EXPECT_EQ(keyIndices(packets), (std::vector<std::size_t>{0}));
}

// A compressor held up (here in its session line) holds one frame, the converter one more, and
// the slot only the newest of the frames that come meanwhile; once it goes on, the pictures keep
// going round between the two threads.
TEST_F(H264StreamEncoderTest, AStalledCompressorKeepsOnlyTheNewestFramesAndThenGoesOn) {
    std::promise<void> stalled;
    std::promise<void> release;
    auto stalledOptions = options();
    // The flag is behind a shared pointer and the future is a shared one so that the lambda can be
    // copied; an atomic or a plain future as a capture would prevent that.
    stalledOptions.writeLine = [this, first = std::make_shared<std::atomic<bool>>(true), &stalled,
                                released = release.get_future().share()](std::string_view line) {
        // Only the first line stalls. A second set_value on the same promise would throw.
        if (first->exchange(false)) {
            stalled.set_value();
            // Waits before taking the lock, so the mutex is free while the compressor is held up.
            released.wait();
        }
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    };
    H264StreamEncoder encoder(fanout, stalledOptions);
    const auto input = frames(64, 64, 30);
    encoder.encode(input[0]);
    // From here the compressor is known to sit in its session line with frame 0, so the next 19
    // frames all arrive during the stall.
    stalled.get_future().wait();
    for (int i = 1; i < 20; ++i) encoder.encode(input[i]);
    release.set_value();
    // The frame held, perhaps one converted meanwhile, and the newest.
    ASSERT_TRUE(testing::nextItem(*subscription->channel()));
    ASSERT_TRUE(testing::nextItem(*subscription->channel()));
    // Two packets are certain, frame 0 and the newest one. A third comes only if the converter had
    // taken a frame before the newest replaced it. Half a second of silence ends the count.
    int more = 0;
    while (testing::nextItem(*subscription->channel(), 500ms)) ++more;
    EXPECT_LE(more, 1);
    // All ten remaining frames must come out one by one, which fails if a picture was lost between
    // the threads during the stall.
    EXPECT_EQ(encodeAll(encoder, std::vector<PixelBuffer>(input.begin() + 20, input.end())).size(), 10u);
}

class ProcessH264StreamDecoding : public H264StreamEncoderTest {
protected:
    // ffmpeg decodes the packets' Annex-B bytes without a word on standard error.
    void expectDecodes(const std::vector<std::string>& packets, std::size_t from, const std::string& name) {
        SCOPED_TRACE(name);
        const std::string path = folder.file(name + ".h264");
        {
            // The inner scope closes the file, so all bytes are on disk before ffmpeg opens it.
            std::ofstream file(path, std::ios::binary);
            // The first byte of a packet is the key frame flag and no part of the H.264 stream, so
            // it is skipped.
            for (std::size_t i = from; i < packets.size(); ++i) file.write(packets[i].data() + 1, packets[i].size() - 1);
        }
        const auto decoded = testing::runProgram("/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-f", "h264", "-i", path,
                                                                    "-f", "null", "-"});
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.output, "");
    }

    testing::TempDir folder;
};

TEST_F(ProcessH264StreamDecoding, TheStreamDecodesFromEveryKeyFrameAndAcrossASizeChange) {
    H264StreamEncoder encoder(fanout, options());
    auto input = frames(180, 320, 130);
    const auto rotated = frames(320, 180, 20, 130);
    input.insert(input.end(), rotated.begin(), rotated.end());
    // The input is 130 upright frames and 20 rotated ones, with a request at 70. Key frames are
    // due at 0 as the first, 70 as requested, 120 by the period and 130 by the size change.
    const auto packets = encodeAll(encoder, input, 70);
    ASSERT_EQ(packets.size(), input.size());
    const auto keys = keyIndices(packets);
    // The encoder's own interval adds key frames of its own (at least every 60 frames).
    for (const std::size_t expected : {0u, 70u, 120u, 130u})
        EXPECT_NE(std::find(keys.begin(), keys.end(), expected), keys.end()) << expected;
    // Each run decodes from one key frame to the end of the stream, so those that start before 130
    // also cross the size change.
    for (const std::size_t key : keys) expectDecodes(packets, key, "from-" + std::to_string(key));

    const std::string path = folder.file("whole.h264");
    {
        std::ofstream file(path, std::ios::binary);
        for (const auto& packet : packets) file.write(packet.data() + 1, packet.size() - 1);
    }
    const auto probe = testing::runProgram("/usr/bin/ffprobe", {"-v", "error", "-count_frames", "-show_entries",
                                                               "stream=profile,width,height,color_range,color_space,color_transfer,color_primaries,nb_read_frames", "-of",
                                                               "compact", path});
    EXPECT_EQ(probe.status, 0);
    // Tagged with the converter's colours (BT.601, limited range), so that no decoder guesses.
    EXPECT_EQ(probe.output,
              "stream|profile=Constrained Baseline|width=180|height=320|color_range=tv|color_space=smpte170m|"
              "color_transfer=smpte170m|color_primaries=smpte170m|nb_read_frames=150\n");
}

// Frames come at no fixed rate, so no sequence parameter set states one (a saved stream would
// play at it), and the sets without it still decode.
TEST_F(ProcessH264StreamDecoding, NoSequenceParameterSetStatesAFrameRate) {
    H264StreamEncoder encoder(fanout, options());
    const auto packets = encodeAll(encoder, frames(180, 320, 130), 70);
    ASSERT_EQ(packets.size(), 130u);
    // Also writes untimed.h264 into the folder, which the trace below reads, so this call must
    // come first.
    expectDecodes(packets, 0, "untimed");
    // The trace_headers filter logs each header field at info level, hence the louder setting than
    // in expectDecodes. Copying the stream runs the filter without decoding.
    const auto trace = testing::runProgram("/usr/bin/ffmpeg", {"-v", "info", "-nostdin", "-f", "h264", "-i",
                                                               folder.file("untimed.h264"), "-c", "copy", "-bsf:v",
                                                               "trace_headers", "-f", "null", "-"});
    EXPECT_EQ(trace.status, 0);
    // A trace line gives the field's name, its bits and then its value; the group captures the
    // value.
    const std::regex flag(R"(timing_info_present_flag +\d = (\d))");
    std::vector<std::string> flags;
    for (auto it = std::sregex_iterator(trace.output.begin(), trace.output.end(), flag); it != std::sregex_iterator(); ++it)
        flags.push_back((*it)[1].str());
    // One set with each key frame (0, 70, 120 and those of the encoder's own interval).
    EXPECT_GE(flags.size(), 3u) << trace.output.substr(0, 3000);
    EXPECT_EQ(std::count(flags.begin(), flags.end(), "0"), static_cast<std::ptrdiff_t>(flags.size()));
}

}  // namespace
}  // namespace tessaray
