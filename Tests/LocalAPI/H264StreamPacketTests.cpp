/*
 * These tests check the way from compressed H.264 units to the packet a stream client receives.
 * H264StreamPacket::make is fed hand-built samples, whose units carry a length prefix, and must
 * return a flag byte followed by units behind start codes. The real compressor is then run on
 * moving pictures and its samples go through the same function. The remaining tests cover the
 * opposite split, from Annex-B bytes into a sample, and the removal of timing from sequence
 * parameter sets.
 */
#include "Platform/Media/H264Compressor.h"
#include "StreamTestSupport.h"
#include "TessarayApp/LocalAPI/H264StreamPacket.h"
#include "TessarayApp/LocalAPI/H264StreamTiming.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessaray {
namespace {

using namespace std::string_literals;

// Puts the unit's size in front as four bytes, highest first; the casts keep the low 8 bits of
// each shift. A unit of 5 bytes becomes 00 00 00 05 and then the unit.
std::string lengthPrefixed(const std::string& unit) {
    const auto n = unit.size();
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           unit;
}

// The length is given because the bytes begin with zeros, and a plain C string would end at the
// first.
const std::string start("\0\0\0\1", 4);

TEST(H264StreamPacket, SamplesBecomeAFlagByteAndAnnexB) {
    const std::string sps = "\x67\x42\xC0\x1F";
    const std::string pps = "\x68\xCE\x3C\x80";
    // The s suffix keeps the zero inside the unit, so it is 5 bytes long; the other units contain
    // no zero and need no suffix.
    const std::string idr = "\x65\x88\x84\x00\x21"s;
    const std::string slice = "\x41\x9A\x02";
    struct Case {
        const char* name;
        // The fields are notSync, the parameter sets and the length-prefixed data, so false in
        // first place means a key frame.
        H264CompressedSample sample;
        std::optional<std::string> packet;
    };
    // The flag byte is 1 for a key frame and 0 otherwise. In the case of a length past the data,
    // the cut leaves a prefix that promises 5 bytes with only 2 behind it; the units before it are
    // kept.
    const Case cases[] = {
        {"a key frame: parameter sets first", {false, {sps, pps}, lengthPrefixed(idr)},
         std::string(1, '\1') + start + sps + start + pps + start + idr},
        {"a delta frame: no parameter sets", {true, {sps, pps}, lengthPrefixed(slice)}, std::string(1, '\0') + start + slice},
        {"a key frame without a format description", {false, {}, lengthPrefixed(idr)},
         std::string(1, '\1') + start + idr},
        {"units in stored order", {true, {}, lengthPrefixed(slice) + lengthPrefixed(idr)},
         std::string(1, '\0') + start + slice + start + idr},
        {"a zero length ends the walk", {true, {}, lengthPrefixed(slice) + std::string(4, '\0') + lengthPrefixed(idr)},
         std::string(1, '\0') + start + slice},
        {"a length past the data ends the walk", {true, {}, lengthPrefixed(slice) + lengthPrefixed(idr).substr(0, 6)},
         std::string(1, '\0') + start + slice},
        {"fewer than 4 bytes left are ignored", {true, {}, lengthPrefixed(slice) + "\0\0\1"},
         std::string(1, '\0') + start + slice},
        {"no data: no packet, even for a key frame", {false, {sps, pps}, ""}, std::nullopt},
        {"a delta whose walk yields nothing: no packet", {true, {}, std::string("\0\0\0\0", 4)}, std::nullopt},
        {"a key frame whose walk yields nothing: no packet, parameter sets alone are no frame",
         {false, {sps, pps}, std::string("\0\0\0\0", 4)}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(H264StreamPacket::make(c.sample), c.packet);
    }
}

// The unit types in order, a run of one type (the slices of a frame) counted once.
std::vector<int> nalTypes(const std::string& packet) {
    std::vector<int> types;
    // Looks for four-byte start codes only, the form the packets use, and resumes behind each one
    // found.
    for (std::size_t at = packet.find(start); at != std::string::npos; at = packet.find(start, at + 4)) {
        // The low five bits of a unit's first byte are its type: 0x67 gives 7, 0x68 gives 8 and
        // 0x65 gives 5.
        const int type = static_cast<unsigned char>(packet[at + 4]) & 0x1F;
        if (types.empty() || types.back() != type) types.push_back(type);
    }
    return types;
}

TEST(H264StreamPacket, TheCompressorsFramesStartWithAKeyFrameAndItsParameterSets) {
    // An odd size loses a column and a row.
    auto opened = H264Compressor::open({.width = 161, .height = 291});
    ASSERT_TRUE(opened.compressor) << opened.status;
    EXPECT_EQ(opened.compressor->width(), 160);
    EXPECT_EQ(opened.compressor->height(), 290);
    // The picture takes the uncropped size, the same as the frames converted into it, while the
    // compressor reports the even one.
    H264Picture picture(161, 291);
    const auto compress = [&](int i, bool key) {
        EXPECT_TRUE(picture.convert(testing::movingFrame(161, 291, i)));
        return opened.compressor->compress(picture, i, key);
    };
    std::vector<std::string> packets;
    for (int i = 0; i < 3; ++i) {
        const auto sample = compress(i, i == 0);
        ASSERT_TRUE(sample);
        const auto packet = H264StreamPacket::make(*sample);
        ASSERT_TRUE(packet);
        packets.push_back(*packet);
    }
    EXPECT_EQ(packets[0][0], 1);
    EXPECT_EQ(packets[0].substr(1, 4), start);
    // Sequence parameter set, picture parameter set, then IDR slices: a decoder needs both sets
    // before the first slice.
    EXPECT_EQ(nalTypes(packets[0]), (std::vector<int>{7, 8, 5}));
    for (int i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i][0], 0);
        EXPECT_EQ(packets[i].substr(1, 4), start);
        // Type 1 is a slice of a frame that is no IDR, and no parameter sets are repeated here.
        EXPECT_EQ(nalTypes(packets[i]), (std::vector<int>{1}));
    }
    // A requested key frame is an IDR with its parameter sets again.
    const auto forced = compress(3, true);
    ASSERT_TRUE(forced);
    EXPECT_EQ(nalTypes(*H264StreamPacket::make(*forced)), (std::vector<int>{7, 8, 5}));
}

TEST(H264StreamPacket, AnnexBSplitsOnThreeAndFourByteStartCodes) {
    // The input mixes one three-byte code among four-byte ones and ends in a start code with
    // nothing behind it, which must not add an empty unit.
    const std::string annexB = start + "\x67\x42" + std::string("\0\0\1", 3) + "\x68\xCE" + start + "\x06\x05" + start +
                               "\x65\x88\x00"s + start;
    const auto sample = H264Compressor::sampleFromAnnexB(reinterpret_cast<const std::uint8_t*>(annexB.data()),
                                                         annexB.size(), true);
    // The last argument said key frame, and the sample stores it the other way round.
    EXPECT_FALSE(sample.notSync);
    EXPECT_EQ(sample.parameterSets, (std::vector<std::string>{"\x67\x42", "\x68\xCE"}));
    // The trailing zero before a start code belongs to it; the SEI is left out.
    EXPECT_EQ(sample.data, lengthPrefixed("\x65\x88"));
}

// Taking the timing out changes nothing else: a set without it comes back as it was, and the
// other units are none of its business.
TEST(H264StreamTiming, OnlySequenceParameterSetsWithTimingChange) {
    auto opened = H264Compressor::open({.width = 64, .height = 48});
    ASSERT_TRUE(opened.compressor) << opened.status;
    H264Picture picture(64, 48);
    ASSERT_TRUE(picture.convert(testing::movingFrame(64, 48, 0)));
    const auto sample = opened.compressor->compress(picture, 0, true);
    ASSERT_TRUE(sample);
    ASSERT_EQ(sample->parameterSets.size(), 2u);
    const std::string& sequence = sample->parameterSets[0];
    const auto untimed = H264StreamTiming::withoutTimingInfo(sequence);
    ASSERT_TRUE(untimed);
    // x264 states its rate in 65 bits: the set is shorter, and taking it out again changes nothing.
    EXPECT_LT(untimed->size(), sequence.size());
    // Here the set comes back equal to what went in, while the two calls below return nothing at
    // all: one gets a picture parameter set, the other a header byte without content.
    EXPECT_EQ(H264StreamTiming::withoutTimingInfo(*untimed), untimed);
    EXPECT_FALSE(H264StreamTiming::withoutTimingInfo(sample->parameterSets[1]));
    EXPECT_FALSE(H264StreamTiming::withoutTimingInfo(std::string(1, '\x67')));
    // A set cut short is not read past its end.
    for (std::size_t size = 2; size < sequence.size(); ++size) {
        SCOPED_TRACE(size);
        // The result does not matter, only that the call returns. Each substr is a string of its
        // own with exactly size bytes, so the rest of the set does not lie behind it.
        H264StreamTiming::withoutTimingInfo(sequence.substr(0, size));
    }
}

}  // namespace
}  // namespace tessaray
