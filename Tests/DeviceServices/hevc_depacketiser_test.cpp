// RTP payloads of HEVC back into NAL units, one payload or a run of them per case.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hevc_depacketiser.h"

namespace tessaray_engine::device_services {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Payloads go in order through one fragment buffer, and expected lists the units that must come
// out, in order. An empty list means the payloads are consumed without a unit being delivered.
struct Case {
  std::string name;
  std::vector<Bytes> payloads;
  std::vector<Bytes> expected;
};

// FU payload header (type 49, layer 0, tid 1), FU header with S/E and the unit's type 1.
Bytes fu(bool start, bool end, Bytes data) {
  // The type sits above the lowest bit of the first header byte, so 49 becomes 0x62. fu(true,
  // false, {1, 2}) gives 62 01 81 01 02; once rebuilt, type 1 turns into a unit header of 02 01,
  // which is what the fragment cases expect.
  Bytes payload{49 << 1, 1, static_cast<std::uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | 1)};
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}

const Case cases[] = {
    {"single", {{0x26, 0x01, 0xAA, 0xBB}}, {{0x26, 0x01, 0xAA, 0xBB}}},
    {"aggregation", {{48 << 1, 1, 0, 3, 0x40, 0x01, 0x0C, 0, 2, 0x42, 0x01}}, {{0x40, 0x01, 0x0C}, {0x42, 0x01}}},
    {"aggregation unit running past the payload", {{48 << 1, 1, 0, 2, 0x40, 0x01, 0, 9, 0x42, 0x01}}, {{0x40, 0x01}}},
    {"aggregation with a zero size", {{48 << 1, 1, 0, 0, 0, 2, 0x42, 0x01}}, {}},
    {"fragments start, middle and end", {fu(true, false, {1, 2}), fu(false, false, {3}), fu(false, true, {4, 5})},
     {{0x02, 0x01, 1, 2, 3, 4, 5}}},
    {"fragment without its start", {fu(false, false, {3}), fu(false, true, {4})}, {}},
    {"a new start drops the unfinished unit", {fu(true, false, {1}), fu(true, true, {2})}, {{0x02, 0x01, 2}}},
    {"fragment header missing", {{49 << 1, 1}}, {}},
    {"truncated payload", {{0x26}}, {}},
    {"payload content information is skipped", {{50 << 1, 1, 0, 0}}, {}},
};

TEST(HevcDepacketiser, Table) {
  for (const Case& c : cases) {
    FragmentBuffer fragment;
    std::vector<Bytes> out;
    for (const Bytes& payload : c.payloads) {
      // The fragment buffer outlives the single call, so a unit can be spread over several
      // payloads. The sink copies the bytes because a span is just a view.
      depacketiseHevc(payload, fragment, [&](std::span<const std::uint8_t> unit) { out.emplace_back(unit.begin(), unit.end()); });
    }
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(HevcDepacketiser, AFragmentedUnitPastTheBoundIsDropped) {
  FragmentBuffer fragment;
  std::size_t units = 0;
  const NalSink count = [&](std::span<const std::uint8_t>) { ++units; };
  const Bytes chunk(60000, 0x11);
  // No end fragment is sent in the loop, so it finishes only when the depacketiser gives up the
  // unit and closes the buffer.
  depacketiseHevc(fu(true, false, chunk), fragment, count);
  while (fragment.open) depacketiseHevc(fu(false, false, chunk), fragment, count);
  EXPECT_LE(fragment.bytes.size(), FragmentBuffer::maximumBytes);
  depacketiseHevc(fu(false, true, chunk), fragment, count);
  EXPECT_EQ(units, 0u) << "the end of a dropped unit is a fragment without its start";
}

}  // namespace
}  // namespace tessaray_engine::device_services
