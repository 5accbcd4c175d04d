/*
 * Pushes frames into a fan-out by hand and reads each subscription's channel back as pairs of
 * frame bytes and after-gap flag. The tests show what a reader that lags behind still gets, when a
 * subscription starts and stops counting, and which key frame and key frame request are
 * remembered. JPEG and H.264 frames run apart, so a push of one kind does not reach a subscriber
 * of the other. H.264 packets here are plain strings whose first byte tells a key frame (1) from a
 * delta (0).
 */
#include "StreamTestSupport.h"
#include "TessarayApp/LocalAPI/LocalAPIFrameFanout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaray {
namespace {

using namespace std::chrono_literals;
using Kind = LocalAPIFrameFanout::Kind;

// Takes items until nextItem has none to give within 50 ms, so the frames must be pushed before
// the call. The flag stays beside the bytes because losing frames without marking the gap would
// also be an error.
std::vector<std::pair<std::string, bool>> drain(LocalAPIFrameChannel& channel) {
    std::vector<std::pair<std::string, bool>> items;
    while (auto item = testing::nextItem(channel, 50ms)) items.emplace_back(*item->frame, item->afterGap);
    return items;
}

TEST(LocalAPIFrameFanout, SlowSubscribersKeepTheNewestFramesOfTheirKind) {
    struct Case {
        Kind kind;
        std::vector<std::pair<std::string, bool>> kept;
    };
    // Six frames, f0 to f5, go in unread. JPEG keeps the last two. H.264 keeps everything from key
    // frame f2 on, since a delta is of no use without the frames before it. The first item kept
    // carries the gap flag, the ones after it do not.
    const Case cases[] = {
        {Kind::jpeg, {{"f4", true}, {"f5", false}}},
        {Kind::h264, {{"\x01" "f2", true}, {"f3", false}, {"f4", false}, {"f5", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind == Kind::jpeg ? "jpeg" : "h264");
        LocalAPIFrameFanout fanout;
        const auto slow = fanout.subscribe(c.kind);
        const auto other = fanout.subscribe(c.kind);
        for (int i = 0; i < 6; ++i) {
            // The marker byte is a literal of its own: in "\x01f2" the hex escape would swallow
            // the f and the 2 as further digits.
            const std::string frame = (i == 2 ? std::string("\x01") : std::string()) + "f" + std::to_string(i);
            c.kind == Kind::jpeg ? fanout.pushFrame(frame) : fanout.pushH264Frame(frame);
        }
        EXPECT_EQ(drain(*slow->channel()), c.kept);
        EXPECT_EQ(drain(*other->channel()), c.kept);
    }
}

TEST(LocalAPIFrameFanout, SubscriptionsAreTheSwitchAndOnlyGetLaterFrames) {
    LocalAPIFrameFanout fanout;
    fanout.pushFrame("before anybody");
    EXPECT_FALSE(fanout.hasFrameSubscribers());
    auto jpeg = fanout.subscribe(Kind::jpeg);
    EXPECT_TRUE(fanout.hasFrameSubscribers());
    EXPECT_FALSE(fanout.hasH264Subscribers());
    fanout.pushFrame("a");
    // The length is given because a string built from the bare literal would end at the leading
    // zero byte and be empty.
    fanout.pushH264Frame(std::string("\x00" "p", 2));
    EXPECT_EQ(drain(*jpeg->channel()), (std::vector<std::pair<std::string, bool>>{{"a", false}}));

    // Both subscribers get the same buffer, not copies.
    auto second = fanout.subscribe(Kind::jpeg);
    fanout.pushFrame("b");
    EXPECT_EQ(testing::nextItem(*jpeg->channel())->frame, testing::nextItem(*second->channel())->frame);

    // The channel is held apart from its subscription, so it can still be read after the reset
    // below.
    const auto channel = jpeg->channel();
    jpeg.reset();
    EXPECT_EQ(fanout.subscriberCount(Kind::jpeg), 1u);
    // A finished channel ends its reader at once.
    EXPECT_TRUE(testing::nextItem(*channel, 1s) == std::nullopt);
    second.reset();
    EXPECT_FALSE(fanout.hasFrameSubscribers());
}

TEST(LocalAPIFrameFanout, KeepsTheLatestKeyFrameAndOneKeyFrameRequest) {
    LocalAPIFrameFanout fanout;
    EXPECT_FALSE(fanout.latestKeyframePacket());
    EXPECT_FALSE(fanout.takeKeyframeRequest());
    // Kept without subscribers too: the next viewer starts from it.
    fanout.pushH264Frame("\x01key-a");
    fanout.pushH264Frame(std::string("\x00" "delta", 6));
    ASSERT_TRUE(fanout.latestKeyframePacket());
    EXPECT_EQ(*fanout.latestKeyframePacket(), "\x01key-a");
    fanout.pushH264Frame("\x01key-b");
    EXPECT_EQ(*fanout.latestKeyframePacket(), "\x01key-b");
    // Two requests before a take merge into one: the first take returns true and clears it, the
    // second finds nothing.
    fanout.requestKeyframe();
    fanout.requestKeyframe();
    EXPECT_TRUE(fanout.takeKeyframeRequest());
    EXPECT_FALSE(fanout.takeKeyframeRequest());
}

}  // namespace
}  // namespace tessaray
