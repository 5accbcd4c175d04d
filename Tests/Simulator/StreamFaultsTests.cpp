// The display stream's fault plan: arguments, what it reports, and packet fates in order.
#include <gtest/gtest.h>

#include "ControlError.h"
#include "StreamFaults.h"

namespace {

using phonesim::ControlError;
using phonesim::Json;
using phonesim::StreamFaults;

// All the rejected requests go to one object, so the empty description at the end shows that none
// of them left a part behind, even where one argument was good, such as width 100 beside height
// 8193.
TEST(StreamFaults, RefusesBadArgumentsWithoutChangingAnything) {
  // Each row has a known name and a single fault: a value out of range, a missing argument or a
  // wrong type. An RTP header counts its CSRCs in four bits, so 16 is the first count that does
  // not fit.
  const Json bad[] = {
      {{"name", "rtpDrop"}, {"count", 0}},
      {{"name", "rtpDrop"}, {"after", -1}},
      {{"name", "rtpShort"}, {"kind", "payload"}},
      {{"name", "rtpCsrc"}, {"csrcs", 16}},
      {{"name", "rtpCsrc"}},
      {{"name", "rtpExtension"}, {"words", 65}},
      {{"name", "videoStall"}, {"ms", "soon"}},
      {{"name", "videoSize"}, {"width", 15}, {"height", 100}},
      {{"name", "videoSize"}, {"width", 100}, {"height", 8193}},
      {{"name", "ignorePictureLoss"}, {"count", 0}},
  };
  StreamFaults faults;
  for (const Json& request : bad) {
    // Recognising a request depends on its name alone; bad arguments are refused later, by
    // apply().
    EXPECT_TRUE(StreamFaults::handles(request));
    EXPECT_THROW(faults.apply(request), ControlError) << request.dump();
  }
  EXPECT_EQ(faults.describe(), Json::object());
  EXPECT_FALSE(StreamFaults::handles({{"name", "hidHang"}}));
  // A name that is no string must give false, not a JSON type error.
  EXPECT_FALSE(StreamFaults::handles({{"name", 3}}));
}

TEST(StreamFaults, PacketFatesComeInOrderAndRunOut) {
  StreamFaults faults;
  faults.apply({{"name", "rtpDrop"}, {"after", 1}, {"count", 2}});
  faults.apply({{"name", "rtpReorder"}});
  faults.apply({{"name", "rtpShort"}, {"kind", "csrc"}});
  EXPECT_EQ(faults.describe()["rtpDrop"], (Json{{"count", 2}, {"after", 1}}));
  std::vector<std::string> fates;
  // One packet passes and two are dropped; the last two calls show that the plan is used up.
  for (int i = 0; i < 5; ++i) {
    // Each call uses up a part of the plan, so it is made once per packet.
    const auto fate = faults.nextPacket();
    std::string text = fate.drop ? "drop" : fate.reorder ? "reorder" : "send";
    if (fate.shortBefore == StreamFaults::ShortKind::csrc) text += "+short";
    fates.push_back(text);
  }
  // The first packet passes (with the short datagram and the swap), the next two are dropped.
  EXPECT_EQ(fates, (std::vector<std::string>{"reorder+short", "drop", "drop", "send", "send"}));
  EXPECT_EQ(faults.describe(), Json::object());
}

TEST(StreamFaults, LastingFaultsHoldUntilCleared) {
  StreamFaults faults;
  faults.apply({{"name", "rtpCsrc"}, {"csrcs", 2}});
  // Zero words still means an extension is present, with nothing after its own header.
  faults.apply({{"name", "rtpExtension"}, {"words", 0}});
  faults.apply({{"name", "videoSize"}, {"width", 200}, {"height", 100}});
  // A minute is far longer than the test takes, so only clear() can end the stall.
  faults.apply({{"name", "videoStall"}, {"ms", 60000}});
  faults.apply({{"name", "ignorePictureLoss"}});
  // The fixed header is 12 bytes, two CSRCs of 4 bytes add 8, and the empty extension adds its
  // 4-byte header, 24 in all.
  EXPECT_EQ(faults.headerExtras().headerSize(), 12u + 8 + 4);
  EXPECT_EQ(faults.screenSize(), std::pair(200, 100));
  EXPECT_TRUE(faults.stalled());
  EXPECT_TRUE(faults.takeIgnoredPictureLoss());
  EXPECT_TRUE(faults.takeIgnoredPictureLoss());
  EXPECT_EQ(faults.describe()["ignorePictureLoss"], "untilCleared");
  faults.clear();
  EXPECT_EQ(faults.describe(), Json::object());
  EXPECT_EQ(faults.headerExtras().headerSize(), 12u);
  EXPECT_FALSE(faults.screenSize());
  EXPECT_FALSE(faults.stalled());
  EXPECT_FALSE(faults.takeIgnoredPictureLoss());

  // With a count the fault runs out, and the cleared object accepts new faults.
  faults.apply({{"name", "ignorePictureLoss"}, {"count", 1}});
  EXPECT_TRUE(faults.takeIgnoredPictureLoss());
  EXPECT_FALSE(faults.takeIgnoredPictureLoss());
}

}  // namespace
