#include "H264StreamTiming.h"

#include <cstdint>
#include <initializer_list>

namespace tessaray::H264StreamTiming {
namespace {

constexpr int nalSequenceParameterSet = 7;

// Reads the bits of an RBSP; a read past its end fails the whole parse.
class BitReader {
public:
    explicit BitReader(const std::string& bytes) : bytes_(bytes) {}
    bool failed() const { return failed_; }
    void fail() { failed_ = true; }
    std::size_t position() const { return position_; }
    std::uint32_t bit() {
        if (position_ >= bytes_.size() * 8) {
            failed_ = true;
            return 0;
        }
        const auto byte = static_cast<std::uint8_t>(bytes_[position_ / 8]);
        const std::uint32_t value = (byte >> (7 - position_ % 8)) & 1;
        ++position_;
        return value;
    }

private:
    const std::string& bytes_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

class BitWriter {
public:
    void bit(std::uint32_t value) {
        if (count_ % 8 == 0) bytes_.push_back(0);
        if (value) bytes_.back() = static_cast<char>(bytes_.back() | (0x80 >> (count_ % 8)));
        ++count_;
    }
    // RBSP trailing bits: a one, then zeros to the byte's end.
    std::string finish() {
        bit(1);
        while (count_ % 8 != 0) bit(0);
        return std::move(bytes_);
    }

private:
    std::string bytes_;
    std::size_t count_ = 0;
};

// Copies fields from the reader to the writer, keeping their values for the decisions the syntax
// makes on them.
class Copier {
public:
    Copier(BitReader& in, BitWriter& out) : in_(in), out_(out) {}
    std::uint32_t bits(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            const std::uint32_t b = in_.bit();
            out_.bit(b);
            value = (value << 1) | b;
        }
        return value;
    }
    bool flag() { return bits(1) != 0; }
    // ue(v): leading zeros, a one, as many bits again. More than 31 zeros is no value of an SPS.
    std::uint32_t unsignedGolomb() {
        int zeros = 0;
        while (!in_.failed() && in_.bit() == 0) {
            if (++zeros > 31) {
                in_.fail();
                return 0;
            }
        }
        for (int i = 0; i < zeros; ++i) out_.bit(0);
        out_.bit(1);
        std::uint32_t value = 0;
        for (int i = 0; i < zeros; ++i) {
            const std::uint32_t b = in_.bit();
            out_.bit(b);
            value = (value << 1) | b;
        }
        return (zeros == 0 ? 0 : (1u << zeros) - 1) + value;
    }
    std::int32_t signedGolomb() {
        const std::uint32_t code = unsignedGolomb();
        return (code & 1) ? static_cast<std::int32_t>((code + 1) / 2) : -static_cast<std::int32_t>(code / 2);
    }
    void skip(int count) {
        for (int i = 0; i < count; ++i) in_.bit();
    }

private:
    BitReader& in_;
    BitWriter& out_;
};

void scalingList(Copier& copy, int size) {
    int last = 8;
    int next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) next = (last + copy.signedGolomb() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

std::string unescaped(std::string_view payload) {
    std::string rbsp;
    int zeros = 0;
    for (const char c : payload) {
        if (zeros >= 2 && c == 3) {
            zeros = 0;
            continue;
        }
        zeros = c == 0 ? zeros + 1 : 0;
        rbsp.push_back(c);
    }
    return rbsp;
}

std::string escaped(std::string_view rbsp) {
    std::string payload;
    int zeros = 0;
    for (const char c : rbsp) {
        if (zeros >= 2 && static_cast<std::uint8_t>(c) <= 3) {
            payload.push_back(3);
            zeros = 0;
        }
        zeros = c == 0 ? zeros + 1 : 0;
        payload.push_back(c);
    }
    return payload;
}

}  // namespace

std::optional<std::string> withoutTimingInfo(std::string_view unit) {
    if (unit.size() < 2 || (unit[0] & 0x1F) != nalSequenceParameterSet) return std::nullopt;
    const std::string rbsp = unescaped(unit.substr(1));
    // The stop bit: the last bit set.
    std::size_t stop = rbsp.size() * 8;
    while (stop > 0 && ((static_cast<std::uint8_t>(rbsp[(stop - 1) / 8]) >> (7 - (stop - 1) % 8)) & 1) == 0) --stop;
    if (stop == 0) return std::nullopt;
    --stop;
    BitReader in(rbsp);
    BitWriter out;
    Copier copy(in, out);
    const std::uint32_t profile = copy.bits(8);
    copy.bits(16);  // constraint flags, level
    copy.unsignedGolomb();
    for (const std::uint32_t high : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u}) {
        if (profile != high) continue;
        const std::uint32_t chroma = copy.unsignedGolomb();
        if (chroma == 3) copy.flag();
        copy.unsignedGolomb();
        copy.unsignedGolomb();
        copy.flag();
        if (copy.flag()) {
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && !in.failed(); ++i)
                if (copy.flag()) scalingList(copy, i < 6 ? 16 : 64);
        }
    }
    copy.unsignedGolomb();  // log2_max_frame_num_minus4
    const std::uint32_t pictureOrder = copy.unsignedGolomb();
    if (pictureOrder == 0) {
        copy.unsignedGolomb();
    } else if (pictureOrder == 1) {
        copy.flag();
        copy.signedGolomb();
        copy.signedGolomb();
        const std::uint32_t cycle = copy.unsignedGolomb();
        if (cycle > 255) return std::nullopt;
        for (std::uint32_t i = 0; i < cycle; ++i) copy.signedGolomb();
    }
    copy.unsignedGolomb();  // max_num_ref_frames
    copy.flag();
    copy.unsignedGolomb();
    copy.unsignedGolomb();
    if (!copy.flag()) copy.flag();  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
    copy.flag();
    if (copy.flag())
        for (int i = 0; i < 4; ++i) copy.unsignedGolomb();
    if (in.failed()) return std::nullopt;
    if (copy.flag()) {
        if (copy.flag() && copy.bits(8) == 255) copy.bits(32);  // aspect ratio, and a sample aspect of its own
        if (copy.flag()) copy.flag();                              // overscan
        if (copy.flag()) {                                         // video signal type
            copy.bits(4);                                          // video_format, video_full_range_flag
            if (copy.flag()) copy.bits(24);                        // colour description
        }
        if (copy.flag()) {  // chroma sample location
            copy.unsignedGolomb();
            copy.unsignedGolomb();
        }
        if (in.failed()) return std::nullopt;
        // timing_info_present_flag: written as 0, and the 65 bits it announces left out.
        const std::uint32_t timing = in.bit();
        out.bit(0);
        if (timing) copy.skip(65);
    }
    if (in.failed() || in.position() > stop) return std::nullopt;
    // The rest (HRD parameters, bitstream restriction) does not depend on the timing: as it was.
    for (std::size_t i = in.position(); i < stop; ++i) out.bit(in.bit());
    std::string result(1, unit[0]);
    result += escaped(out.finish());
    return result;
}

}  // namespace tessaray::H264StreamTiming
