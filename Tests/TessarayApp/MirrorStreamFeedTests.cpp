/*
 * Tests how MirrorStreamFeed turns captured frames into work for two kinds of stream: H.264 frames
 * handed to the sink during the feed call, and JPEGs encoded on an executor and pushed later. Each
 * test attaches a FakeStreamSink, feeds synthetic two-colour frames, then checks what the sink
 * recorded. Where state between posting and encoding matters, a ManualExecutor runs jobs on
 * demand. Ordering and shutdown are tested with worker threads, and there the sink's stall or the
 * pool's gate fixes the timing. Frames are given distinct widths up to 900, which scaling leaves
 * alone, so decoding a pushed JPEG tells which frame it came from.
 */
#include "TessarayApp/Mirror/MirrorStreamFeed.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using Dimensions = MirrorStreamFeed::Dimensions;

// Upper limit for each wait on another thread. A wait ends as soon as its condition holds, so the
// full time is spent only when a test is about to fail.
constexpr auto patience = 10s;

struct Decoded {
    int width = 0;
    int height = 0;
    // Rows are packed without gaps, four bytes per pixel, the fourth unused.
    std::vector<std::uint8_t> bgrx;
    // Blue, green, red of one pixel.
    std::array<int, 3> at(int x, int y) const {
        // The cast comes first so that the offset is computed in size_t, not int. In a picture 4
        // wide, pixel (2, 1) starts at byte (1 * 4 + 2) * 4 = 24. Nothing checks the range, so
        // callers must stay inside width and height.
        const std::uint8_t* pixel = bgrx.data() + (static_cast<std::size_t>(y) * width + x) * 4;
        return {pixel[0], pixel[1], pixel[2]};
    }
};

// A file that does not decode gives an empty result with width 0, which matches no width the tests
// expect.
Decoded decodeJPEG(const std::string& file) {
    Decoded result;
    tjhandle handle = tjInitDecompress();
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    int subsampling = 0;
    int colourspace = 0;
    if (tjDecompressHeader3(handle, bytes, file.size(), &result.width, &result.height, &subsampling, &colourspace) == 0) {
        result.bgrx.resize(static_cast<std::size_t>(result.width) * result.height * 4);
        // The pitch of 0 tells TurboJPEG that rows are packed, which is the layout at() relies on.
        if (tjDecompress2(handle, bytes, file.size(), result.bgrx.data(), result.width, 0, result.height, TJPF_BGRX, 0) != 0)
            result = {};
    } else {
        // The header call may already have written some of the sizes, so they are cleared along
        // with the rest.
        result = {};
    }
    tjDestroy(handle);
    return result;
}

// Left half blue, right half red, opaque; rows `padding` bytes longer than the pixels, filled
// with green so that a reader ignoring the row length shows it.
PixelBuffer twoColourFrame(int width, int height, std::size_t padding = 0,
                           std::uint32_t format = PixelBuffer::formatBGRA) {
    // The format goes only into the geometry: the loops below write four bytes per pixel whatever
    // it says, which lets a test label a frame with a format its bytes do not have. At width 886
    // with 64 bytes of padding, a row is 3544 + 64 = 3608 bytes.
    const PixelBuffer::Geometry geometry{width, height, static_cast<std::size_t>(width) * 4 + padding, format};
    std::vector<std::uint8_t> bytes(geometry.planeBytes());
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = bytes.data() + static_cast<std::size_t>(y) * geometry.bytesPerRow;
        for (int x = 0; x < width; ++x) {
            const bool left = x < width / 2;
            // Bytes are in blue, green, red, alpha order, so the left half is {230, 20, 20, 255}
            // and the right half {20, 20, 230, 255}.
            const std::uint8_t pixel[4] = {std::uint8_t(left ? 230 : 20), 20, std::uint8_t(left ? 20 : 230), 255};
            std::memcpy(row + static_cast<std::size_t>(x) * 4, pixel, 4);
        }
        // Padding starts on a pixel boundary, so byte 1 of each group of four is where a green
        // value would be read.
        for (std::size_t i = 0; i < padding; ++i) row[static_cast<std::size_t>(width) * 4 + i] = i % 4 == 1 ? 255 : 0;
    }
    return *PixelBuffer::copyOf(bytes.data(), geometry);
}

// The local API's side: subscriber flags, what arrives, and a gate that holds pushFrame.
class FakeStreamSink final : public MirrorStreamSink {
public:
    FakeStreamSink(bool h264, bool frames) : h264_(h264), frames_(frames) {}

    bool hasH264Subscribers() const override { return h264_; }
    bool hasFrameSubscribers() const override { return frames_; }
    void encodeH264(const PixelBuffer& frame) override {
        std::lock_guard guard(lock_);
        h264Widths_.push_back(frame.width());
    }
    void pushFrame(std::string jpeg) override {
        // A unique_lock, because the wait below has to let go of the mutex; otherwise release()
        // and the getters would block while a push is held.
        std::unique_lock guard(lock_);
        // Counted before the gate, while pushed_ grows only after it. A test can therefore tell
        // that a push has begun even though it is stalled.
        ++pushesEntered_;
        changed_.notify_all();
        changed_.wait(guard, [this] { return !stalled_; });
        pushed_.push_back(std::move(jpeg));
        // Second notification, for waitForPushed(); the one above serves waitForPushesEntered().
        changed_.notify_all();
    }

    void stall() {
        std::lock_guard guard(lock_);
        stalled_ = true;
    }
    void release() {
        std::lock_guard guard(lock_);
        stalled_ = false;
        changed_.notify_all();
    }
    bool waitForPushesEntered(int count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, patience, [&] { return pushesEntered_ >= count; });
    }
    bool waitForPushed(std::size_t count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, patience, [&] { return pushed_.size() >= count; });
    }
    // Returns a copy, so tests can decode the files without holding the lock against the encoding
    // threads.
    std::vector<std::string> pushed() const {
        std::lock_guard guard(lock_);
        return pushed_;
    }
    std::vector<int> h264Widths() const {
        std::lock_guard guard(lock_);
        return h264Widths_;
    }

private:
    // Fixed at construction, so both flags are read without the lock.
    const bool h264_;
    const bool frames_;
    mutable std::mutex lock_;
    // Shared by three conditions: the gate opening, a push entering and a push completing.
    // Notifications go to all waiters, since waking just one could pick a thread whose condition
    // has not changed.
    std::condition_variable changed_;
    bool stalled_ = false;
    int pushesEntered_ = 0;
    std::vector<std::string> pushed_;
    std::vector<int> h264Widths_;
};

// Polls until the count reaches zero, or gives up and returns false. Waiting for the pushed files
// alone is not enough, because an encode still counts as in flight while it is inside pushFrame.
bool waitForNoEncodes(const MirrorStreamFeed& feed) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (feed.encodesInFlight() != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Keeps the order of the pushes, so the result shows both which frames arrived and in what
// sequence.
std::vector<int> decodedWidths(const std::vector<std::string>& files) {
    std::vector<int> widths;
    for (const auto& file : files) widths.push_back(decodeJPEG(file).width);
    return widths;
}

// Only the width is capped. The height follows by the same factor, rounded to the nearest row with
// a minimum of 1, and may itself exceed 900; frames at or below 900 wide keep their size.
TEST(MirrorStreamFeedTest, JpegSizeScalesUniformlyToNineHundredWide) {
    struct Case {
        Dimensions frame;
        Dimensions expected;
    };
    const std::vector<Case> cases{
        {{1290, 2796}, {900, 1951}},  // 1950.70
        {{1179, 2556}, {900, 1951}},  // 1951.15
        {{886, 1920}, {886, 1920}},
        {{900, 1950}, {900, 1950}},
        {{901, 1000}, {900, 999}},     // 998.89
        {{1000, 1005}, {900, 905}},    // 904.5 rounds up
        {{2796, 1290}, {900, 415}},    // 415.24, landscape
        {{100000, 10}, {900, 1}},      // never 0 rows high
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.frame.width << "x" << c.frame.height);
        EXPECT_EQ(MirrorStreamFeed::jpegSize(c.frame.width, c.frame.height), c.expected);
    }
}

TEST(MirrorStreamFeedTest, EncodesOnlyForTheStreamsThatHaveSubscribers) {
    struct Case {
        const char* name;
        bool h264;
        bool frames;
    };
    const std::vector<Case> cases{
        {"no subscribers", false, false},
        {"H.264 only", true, false},
        {"JPEG only", false, true},
        {"both", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        // Runs nothing until told to, so the state between posting an encode and running it can be
        // checked.
        auto queue = std::make_shared<ManualExecutor>(clock);
        MirrorStreamFeed feed(queue);
        auto sink = std::make_shared<FakeStreamSink>(c.h264, c.frames);
        feed.setSink(sink);
        feed.feed(twoColourFrame(64, 32), MirrorStreamFeed::Picture::changed);
        // H.264 is handed over on the caller's queue, before anything runs on the encode queue.
        EXPECT_EQ(sink->h264Widths().size(), c.h264 ? 1u : 0u);
        // Without JPEG subscribers no job is posted at all, and H.264 frames do not count as
        // encodes in flight.
        EXPECT_EQ(queue->hasPendingWork(), c.frames);
        EXPECT_EQ(feed.encodesInFlight(), c.frames ? 1 : 0);
        queue->runUntilIdle();
        EXPECT_EQ(sink->pushed().size(), c.frames ? 1u : 0u);
        EXPECT_EQ(feed.encodesInFlight(), 0);
    }
}

TEST(MirrorStreamFeedTest, WithoutASinkNothingHappens) {
    VirtualClock clock;
    auto queue = std::make_shared<ManualExecutor>(clock);
    MirrorStreamFeed feed(queue);
    feed.feed(twoColourFrame(64, 32), MirrorStreamFeed::Picture::changed);
    auto sink = std::make_shared<FakeStreamSink>(true, true);
    feed.setSink(sink);
    // This sink wants both streams, so it would have recorded a width below had it still been
    // attached.
    feed.setSink(nullptr);
    feed.feed(twoColourFrame(64, 32), MirrorStreamFeed::Picture::changed);
    EXPECT_FALSE(queue->hasPendingWork());
    EXPECT_TRUE(sink->h264Widths().empty());
}

// A real pool of two threads whose first job waits at a gate before it runs: a worker the
// system starts late.
class LateFirstJobPool final : public Executor {
public:
    void post(std::function<void()> work) override {
        // Decided when the job is posted, not when it runs, so the gate holds the first job
        // whichever worker picks it up.
        const bool first = posted_++ == 0;
        pool_->post([this, first, work = std::move(work)] {
            if (first) {
                std::unique_lock guard(lock_);
                opened_.wait(guard, [this] { return open_; });
            }
            work();
        });
    }
    Cancellable postAfter(Nanoseconds delay, std::function<void()> work) override {
        return pool_->postAfter(delay, std::move(work));
    }
    bool isCurrent() const override { return pool_->isCurrent(); }
    const Clock& clock() const override { return pool_->clock(); }

    void open() {
        std::lock_guard guard(lock_);
        open_ = true;
        opened_.notify_all();
    }
    ~LateFirstJobPool() override {
        // The gate opens before the shutdown, because a job still waiting there would never
        // finish. Both happen in the body, while the mutex and condition variable that the posted
        // jobs use still exist.
        open();
        pool_->shutdown();
    }

private:
    std::shared_ptr<WorkerPool> pool_ = std::make_shared<WorkerPool>("stream-encode-test", 2);
    int posted_ = 0;
    std::mutex lock_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Frames told apart by their widths, fed one after another while the encodes are held up: the
// JPEG streams get them in the order they came, what waits is the newest, and nothing piles up.
TEST(MirrorStreamFeedTest, HeldUpEncodesKeepTheOrderAndTheNewestFrame) {
    {
        SCOPED_TRACE("the first worker starts late");
        auto queue = std::make_shared<LateFirstJobPool>();
        MirrorStreamFeed feed(queue);
        auto sink = std::make_shared<FakeStreamSink>(true, true);
        feed.setSink(sink);
        feed.feed(twoColourFrame(100, 40), MirrorStreamFeed::Picture::changed);
        feed.feed(twoColourFrame(200, 40), MirrorStreamFeed::Picture::changed);
        // The gate is still closed, so this push comes from the second job. The order expected
        // below holds only if that job delivers frame 100, the oldest, and not the frame whose
        // arrival caused it to be posted.
        ASSERT_TRUE(sink->waitForPushed(1));
        queue->open();
        ASSERT_TRUE(sink->waitForPushed(2));
        ASSERT_TRUE(waitForNoEncodes(feed));
        EXPECT_EQ(decodedWidths(sink->pushed()), (std::vector<int>{100, 200}));
    }
    {
        SCOPED_TRACE("the streams take no frame for a while");
        MirrorStreamFeed feed;
        auto sink = std::make_shared<FakeStreamSink>(true, true);
        feed.setSink(sink);
        sink->stall();
        feed.feed(twoColourFrame(100, 40), MirrorStreamFeed::Picture::changed);
        // Makes sure frame 100 is already in a worker's hands; otherwise a later frame could
        // replace it while it waited.
        ASSERT_TRUE(sink->waitForPushesEntered(1));
        for (int width = 200; width <= 500; width += 100)
            feed.feed(twoColourFrame(width, 40), MirrorStreamFeed::Picture::changed);
        // Five frames were fed, yet the encodes in flight stop at two.
        EXPECT_EQ(feed.encodesInFlight(), 2);
        EXPECT_EQ(sink->h264Widths().size(), 5u) << "H.264 is not held up by the JPEG encodes";
        sink->release();
        ASSERT_TRUE(waitForNoEncodes(feed));
        const std::vector<int> widths = decodedWidths(sink->pushed());
        // The frame in each worker's hands and the newest: which one the late worker took
        // depends on when it started.
        ASSERT_EQ(widths.size(), 3u);
        EXPECT_EQ(widths.front(), 100);
        EXPECT_EQ(widths.back(), 500);
        EXPECT_TRUE(std::is_sorted(widths.begin(), widths.end()));
        // is_sorted accepts equal neighbours, so this rules out frame 500 having been pushed
        // twice.
        EXPECT_LT(widths[1], 500);

        // With the encodes done, the next frame goes straight out.
        feed.feed(twoColourFrame(600, 40), MirrorStreamFeed::Picture::changed);
        ASSERT_TRUE(sink->waitForPushed(4));
        EXPECT_EQ(decodeJPEG(sink->pushed().back()).width, 600);
    }
}

TEST(MirrorStreamFeedTest, PushedBytesAreAJpegOfTheScaledFrame) {
    struct Case {
        Dimensions frame;
        std::size_t padding;
        Dimensions expected;
    };
    const std::vector<Case> cases{
        {{1290, 2796}, 0, {900, 1951}},
        // Unscaled, with rows longer than the pixels.
        {{886, 400}, 64, {886, 400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.frame.width << "x" << c.frame.height);
        MirrorStreamFeed feed;
        auto sink = std::make_shared<FakeStreamSink>(false, true);
        feed.setSink(sink);
        feed.feed(twoColourFrame(c.frame.width, c.frame.height, c.padding), MirrorStreamFeed::Picture::changed);
        ASSERT_TRUE(sink->waitForPushed(1));
        const Decoded picture = decodeJPEG(sink->pushed().front());
        // Stops the case on a wrong size, since at() below does not check its range and a failed
        // decode has no pixels.
        ASSERT_EQ((Dimensions{picture.width, picture.height}), c.expected);
        // Colours and their order survive: blue on the left, red on the right, no padding shows.
        for (const int y : {0, picture.height / 2, picture.height - 1}) {
            // Samples lie mid-colour, at columns 225 and 675 of 900, away from the blended edge.
            // Several rows are needed because a wrong row length adds up: with 64 bytes of
            // padding, row y would be read 16 * y pixels off, which row 0 cannot show.
            const auto left = picture.at(picture.width / 4, y);
            const auto right = picture.at(picture.width * 3 / 4, y);
            // The source values are 230 and 20; the margins leave room for JPEG loss.
            EXPECT_GT(left[0], 200);
            EXPECT_LT(left[2], 50);
            EXPECT_LT(right[0], 50);
            EXPECT_GT(right[2], 200);
            EXPECT_LT(picture.at(picture.width - 1, y)[1], 60);
        }
    }
}

TEST(MirrorStreamFeedTest, FailedOrDroppedEncodesGiveTheirPlaceBack) {
    auto sink = std::make_shared<FakeStreamSink>(true, true);
    {
        // A frame the encoder cannot read pushes nothing.
        VirtualClock clock;
        auto queue = std::make_shared<ManualExecutor>(clock);
        MirrorStreamFeed feed(queue);
        feed.setSink(sink);
        feed.feed(twoColourFrame(64, 32, 0, fourCharCode('4', '2', '0', 'v')), MirrorStreamFeed::Picture::changed);
        // The frame is accepted and takes a place; the failure shows only once the job runs.
        EXPECT_EQ(feed.encodesInFlight(), 1);
        queue->runUntilIdle();
        EXPECT_EQ(feed.encodesInFlight(), 0);
        EXPECT_TRUE(sink->pushed().empty());
    }
    {
        // A queue that shut down drops the encodes unrun; JPEG frames keep being tried, and H.264
        // keeps getting every frame.
        auto queue = std::make_shared<WorkerPool>("stream-encode-test", 2);
        queue->shutdown();
        MirrorStreamFeed feed(queue);
        feed.setSink(sink);
        for (int frame = 0; frame < 3; ++frame) {
            feed.feed(twoColourFrame(64, 32), MirrorStreamFeed::Picture::changed);
            // Checked after each frame, so a single dropped job that kept its place would be
            // noticed.
            EXPECT_EQ(feed.encodesInFlight(), 0);
        }
        // The sink is shared with the block above: one frame from there, which the H.264 side got
        // despite its format, plus three from here.
        EXPECT_EQ(sink->h264Widths().size(), 4u);
    }
}

TEST(MirrorStreamFeedTest, DestroyingTheFeedLetsTheAcceptedEncodesFinish) {
    auto sink = std::make_shared<FakeStreamSink>(false, true);
    {
        MirrorStreamFeed feed;
        feed.setSink(sink);
        feed.feed(twoColourFrame(120, 40), MirrorStreamFeed::Picture::changed);
        feed.feed(twoColourFrame(240, 40), MirrorStreamFeed::Picture::changed);
    }
    // Read without any wait, so both files are present only if destroying the feed waited for
    // their pushes. The widths are sorted because order is not what this test is about.
    std::vector<int> widths = decodedWidths(sink->pushed());
    std::sort(widths.begin(), widths.end());
    EXPECT_EQ(widths, (std::vector<int>{120, 240}));
}

// A still phone repeats its picture at the capture's rate: the streams get it once a second, and
// a change at once.
TEST(MirrorStreamFeedTest, ARepeatedPictureGoesOutOnlyAsAKeepAlive) {
    using Picture = MirrorStreamFeed::Picture;
    VirtualClock clock;
    auto queue = std::make_shared<ManualExecutor>(clock);
    // The feed gets the same virtual clock, so the one-second interval passes only through
    // advance().
    MirrorStreamFeed feed(queue, &clock);
    auto sink = std::make_shared<FakeStreamSink>(true, true);
    feed.setSink(sink);
    const PixelBuffer still = twoColourFrame(64, 32);
    feed.feed(still, Picture::changed);
    // 119 repeats at 120 a second: under a second since the picture went out.
    for (int i = 0; i < 119; ++i) {
        // 119 steps of 8333 microseconds make 991,627, just short of a second.
        clock.advance(8333us);
        feed.feed(still, Picture::repeated);
        // Draining the queue each time leaves no encode pending, so a missing push is due to the
        // repeat rule and not to a busy queue.
        queue->runUntilIdle();
    }
    EXPECT_EQ(sink->h264Widths().size(), 1u);
    EXPECT_EQ(sink->pushed().size(), 1u);

    // Brings the total to 1,001,627 microseconds since the picture last went out, just past a
    // second.
    clock.advance(10ms);
    feed.feed(still, Picture::repeated);
    queue->runUntilIdle();
    EXPECT_EQ(sink->h264Widths().size(), 2u) << "the keep-alive";
    EXPECT_EQ(sink->pushed().size(), 2u);

    // Only 1 ms after the keep-alive: a changed picture does not wait for the interval.
    clock.advance(1ms);
    feed.feed(twoColourFrame(80, 32), Picture::changed);
    queue->runUntilIdle();
    EXPECT_EQ(sink->h264Widths(), (std::vector<int>{64, 64, 80}));
    EXPECT_EQ(decodedWidths(sink->pushed()), (std::vector<int>{64, 64, 80}));
}

}  // namespace
}  // namespace tessaray
