#include "DezuzOro/CaptureFrameRing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaray {
namespace {

// Wraps BGRA buffers only, as a GPU cache viewing plane 0 as BGRA8 does.
class RecordingCache final : public CaptureTextureCache {
public:
    bool canWrap(const PixelBuffer& pixels) const override { return pixels.pixelFormat() == PixelBuffer::formatBGRA; }
    void flush() override { ++flushes; }
    int flushes = 0;
};

PixelBuffer frame(std::uint64_t pts) { return PixelBuffer::make(4, 2, pts).value(); }

struct RingFixture : ::testing::Test {
    std::shared_ptr<RecordingCache> cache = std::make_shared<RecordingCache>();
    std::vector<std::string> lines;
    CaptureFrameRing make(int slots) {
        return CaptureFrameRing(cache, slots, [this](std::string_view line) { lines.emplace_back(line); });
    }
};

TEST_F(RingFixture, SlotCountHasAFloorOfFourAndIsAnnounced) {
    for (const auto& [requested, slots] : {std::pair{0, 4}, {1, 4}, {-3, 4}, {4, 4}, {6, 6}}) {
        lines.clear();
        EXPECT_EQ(make(requested).slots(), slots) << requested;
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "DezuzOro: capture ring \u00D7" + std::to_string(slots) + " slots (retain pixel buffers, zero-copy)");
    }
}

TEST_F(RingFixture, WrapsAroundAndReleasesTheOverwrittenFrame) {
    auto ring = make(4);
    EXPECT_FALSE(ring.current());
    std::vector<PixelBuffer> pushed;
    for (std::uint64_t i = 1; i <= 5; ++i) {
        pushed.push_back(frame(i));
        const auto slot = ring.push(pushed.back());
        ASSERT_TRUE(slot);
        EXPECT_TRUE(slot->pixels.sameImage(pushed.back()));
        EXPECT_TRUE(slot->texture);
    }
    // The fifth push went into slot 0 and let go of the first frame; the other three are held.
    EXPECT_EQ(pushed[0].useCount(), 1);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(pushed[static_cast<std::size_t>(i)].useCount(), 2) << i;
    ASSERT_TRUE(ring.current());
    EXPECT_EQ(ring.current()->pixels.presentationTimeNs(), 5u);
    EXPECT_EQ(ring.framesStored(), 5u);

    // A slot handed out keeps its frame and texture after the ring moves on.
    auto held = ring.current().value();
    held.texture->set(std::make_shared<int>(42));
    for (std::uint64_t i = 6; i <= 9; ++i) ring.push(frame(i));
    EXPECT_EQ(pushed[4].useCount(), 2) << "only the held copy keeps it";
    EXPECT_EQ(*std::static_pointer_cast<int>(held.texture->get()), 42);
}

TEST_F(RingFixture, RefusedFramesChangeNothing) {
    auto ring = make(4);
    const auto first = frame(1);
    ring.push(first);
    const auto other = PixelBuffer::copyOf(std::vector<std::byte>(32).data(),
                                           {4, 2, 16, fourCharCode('4', '2', '0', 'v')}, 2).value();
    EXPECT_FALSE(ring.push(PixelBuffer())) << "no image";
    EXPECT_FALSE(ring.push(other)) << "a format the cache cannot wrap";
    EXPECT_EQ(ring.framesStored(), 1u);
    EXPECT_EQ(ring.current()->pixels.presentationTimeNs(), 1u);
    // The refused frames took no slot: the first frame leaves only with the fourth push after it.
    for (std::uint64_t pts = 3; pts <= 5; ++pts) ring.push(frame(pts));
    EXPECT_EQ(first.useCount(), 2);
    ring.push(frame(6));
    EXPECT_EQ(first.useCount(), 1);

    CaptureFrameRing withoutCache(nullptr, 4, [](std::string_view) {});
    EXPECT_FALSE(withoutCache.push(frame(1)));
    EXPECT_FALSE(withoutCache.current());
}

TEST_F(RingFixture, FlushesEverySixtyFourStoredFrames) {
    auto ring = make(4);
    for (int i = 1; i <= 63; ++i) ring.push(frame(static_cast<std::uint64_t>(i)));
    ring.push(PixelBuffer());  // refused: does not count
    EXPECT_EQ(cache->flushes, 0);
    ring.push(frame(64));
    EXPECT_EQ(cache->flushes, 1);
    for (int i = 65; i <= 128; ++i) ring.push(frame(static_cast<std::uint64_t>(i)));
    EXPECT_EQ(cache->flushes, 2);
}

}  // namespace
}  // namespace tessaray
