// The reference rule: after a key unit everything decodes until a unit is dropped or the
// sequence parameters change; then only a key unit does, until one has been decoded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reference_tracker.h"

namespace tessaray_engine::device_services {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes trailing{0x02, 0x01};  // type 1
const Bytes idr{0x26, 0x01};       // type 19
const Bytes cra{0x2A, 0x01};       // type 21
const Bytes sps{0x42, 0x01, 0x01};
const Bytes otherSps{0x42, 0x01, 0x02};

TEST(ReferenceTracker, Rule) {
  ReferenceTracker tracker;
  EXPECT_FALSE(tracker.checkSlice(trailing)) << "nothing decoded yet";
  EXPECT_TRUE(tracker.checkSlice(idr));
  tracker.feedSps(sps);
  tracker.commit(true);
  EXPECT_TRUE(tracker.checkSlice(trailing));
  tracker.commit(false);

  tracker.feedSps(sps);  // repeated with every key frame: nothing changes
  EXPECT_TRUE(tracker.checkSlice(trailing));

  tracker.noteDropped();
  EXPECT_FALSE(tracker.checkSlice(trailing));
  tracker.commit(false);
  EXPECT_FALSE(tracker.checkSlice(trailing)) << "a later unit that is not a key unit does not restore them";
  EXPECT_TRUE(tracker.checkSlice(cra));
  tracker.commit(true);
  EXPECT_TRUE(tracker.checkSlice(trailing));

  tracker.feedSps(otherSps);
  EXPECT_FALSE(tracker.checkSlice(trailing)) << "a new sequence";
  tracker.commit(true);
  tracker.reset();
  EXPECT_FALSE(tracker.checkSlice(trailing)) << "a new decoder holds nothing";
}

}  // namespace
}  // namespace tessaray_engine::device_services
