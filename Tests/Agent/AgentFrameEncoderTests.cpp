/*
 * Checks how a frame encoder shrinks a phone frame to fit given bounds, writes it as a JPEG and
 * computes a fingerprint of it. The frames are synthetic grey images whose pixels come from a
 * formula, so the expected hash bits and averages can be worked out by hand. The size rule is
 * tested alone first, then the fingerprint, then encoding, which has to agree with both. The last
 * tests cover frames that cannot be read and several threads using one encoder, compared with
 * results made beforehand on one thread.
 */
#include "TessarayApp/Agent/AgentFrameEncoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "TessarayApp/Agent/AgentFrameEncodingError.h"

namespace tessaray {
namespace {

using PixelSize = AgentFrameEncoder::PixelSize;

// A grey frame: value(x, y) in every colour channel, alpha 255.
PixelBuffer greyFrame(int width, int height, const std::function<std::uint8_t(int, int)>& value) {
    PixelBuffer frame = *PixelBuffer::make(width, height);
    for (int y = 0; y < height; ++y) {
        // Rows are found through bytesPerRow rather than width × 4, so the frame stays right if
        // the buffer pads its rows.
        auto* row = reinterpret_cast<std::uint8_t*>(frame.mutableData() + static_cast<std::size_t>(y) * frame.bytesPerRow());
        for (int x = 0; x < width; ++x) {
            const std::uint8_t v = value(x, y);
            // With all three colours equal, luma is v itself for any weights that sum to one, so
            // the tests can state averages exactly.
            row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = v;
            row[4 * x + 3] = 255;
        }
    }
    return frame;
}

PixelBuffer uniform(std::uint8_t v, int width = 1170, int height = 2532) {
    return greyFrame(width, height, [v](int, int) { return v; });
}

// One factor serves both axes, the smaller of the two ratios, and the result is rounded. For 1170
// × 2532 in 720 × 1280 the height ratio 1280 / 2532 ≈ 0.506 is below 720 / 1170 ≈ 0.615, and 1170
// × 1280 / 2532 = 591.47 gives 591. A bound of zero or less leaves its axis free.
TEST(AgentFrameEncoderScaledSize, Table) {
    struct Case {
        PixelSize source;
        int maximumWidth, maximumHeight;
        PixelSize expected;
    };
    const Case cases[] = {
        {{1170, 2532}, 720, 1280, {591, 1280}},
        {{2532, 1170}, 720, 1280, {720, 333}},
        {{700, 1000}, 720, 1280, {700, 1000}},   // fits: unchanged, never enlarged
        {{300, 400}, 720, 1280, {300, 400}},
        {{1170, 2532}, 0, 0, {1170, 2532}},      // no bounds
        {{1170, 2532}, -5, -1, {1170, 2532}},
        {{1170, 2532}, 585, 0, {585, 1266}},     // one axis alone
        {{1170, 2532}, 0, 1266, {585, 1266}},
        {{10, 5}, 5, 0, {5, 3}},                 // 2.5 rounds away from zero
        {{1000, 1}, 10, 0, {10, 1}},             // never below 1
    };
    for (const Case& c : cases) {
        const PixelSize size = AgentFrameEncoder::scaledSize(c.source, c.maximumWidth, c.maximumHeight);
        EXPECT_EQ(size, c.expected) << c.source.width << "x" << c.source.height << " in " << c.maximumWidth << "x"
                                    << c.maximumHeight << " gave " << size.width << "x" << size.height;
    }
}

// Hash bits come from differences between neighbouring samples, so a flat frame sets none whatever
// its brightness; averageLuma is what tells black from white.
TEST(AgentFrameEncoderFingerprint, UniformFramesHaveNoDifferenceBits) {
    AgentFrameEncoder encoder;
    const auto black = encoder.fingerprint(uniform(0));
    EXPECT_EQ(black.perceptualHash, 0u);
    EXPECT_EQ(black.averageLuma, 0);
    EXPECT_EQ(black.sourceSize, (PixelSize{1170, 2532}));
    const auto white = encoder.fingerprint(uniform(255));
    EXPECT_EQ(white.perceptualHash, 0u);
    EXPECT_EQ(white.averageLuma, 255);
    EXPECT_EQ(encoder.fingerprint(uniform(140, 390, 844)).perceptualHash, 0u);
}

// In a 9 × 8 frame, row r is bright up to column r and dark after it: one bit per row, at
// (r, r), which pins both the bit order and that the frame is sampled as it is.
TEST(AgentFrameEncoderFingerprint, ANineByEightFrameIsSampledUnscaled) {
    AgentFrameEncoder encoder;
    // Nine columns give eight neighbouring pairs per row, so eight rows fill 64 bits. A bit is set
    // where the left sample is brighter: in row 2, column 2 is 200 and column 3 is 40.
    const auto fingerprint = encoder.fingerprint(greyFrame(9, 8, [](int x, int y) -> std::uint8_t { return x <= y ? 200 : 40; }));
    std::uint64_t expected = 0;
    // The top left pair is the highest bit: r = 0 gives bit 63, and r = 7 gives 63 − 63 = 0.
    for (int r = 0; r < 8; ++r) expected |= std::uint64_t{1} << (63 - (8 * r + r));
    EXPECT_EQ(fingerprint.perceptualHash, expected);
    // Row r holds r + 1 samples of 200 and 8 − r of 40: the sum is 36 × 200 + 36 × 40.
    EXPECT_EQ(fingerprint.averageLuma, 120);
    EXPECT_EQ(fingerprint.sourceSize, (PixelSize{9, 8}));
}

// The bright part ends at 4/9 of the width: thumbnail columns 0 to 3 are white, 4 to 8 black,
// so every row sets exactly the bit of column 3.
TEST(AgentFrameEncoderFingerprint, AnEdgeAtFourNinthsSetsOneBitPerRow) {
    AgentFrameEncoder encoder;
    for (const PixelSize size : {PixelSize{1170, 2532}, PixelSize{900, 1600}, PixelSize{9, 8}}) {
        // All three widths divide by nine, so the edge falls between two thumbnail columns: 1170
        // gives 520, four columns of 130 pixels. No column mixes white with black.
        const int edge = size.width * 4 / 9;
        const auto fingerprint =
            encoder.fingerprint(greyFrame(size.width, size.height, [edge](int x, int) -> std::uint8_t { return x < edge ? 255 : 0; }));
        // Column 3 of row r is bit 63 − (8r + 3), which is bit 4 of its byte, hence 0x10 eight
        // times.
        EXPECT_EQ(fingerprint.perceptualHash, 0x1010101010101010u) << size.width;
    }
}

// Samples are coarsened to steps of eight before hashing: 8 and 15 share a step, while 7 falls
// into the one below with 0.
TEST(AgentFrameEncoderFingerprint, SampleHashSeesFiveBits) {
    AgentFrameEncoder encoder;
    const auto hashOf = [&](std::uint8_t v) { return encoder.fingerprint(uniform(v, 90, 80)).quantizedSampleHash; };
    EXPECT_NE(hashOf(7), hashOf(8));
    EXPECT_EQ(hashOf(8), hashOf(15));
    // FNV-1a of 72 zero samples from the standard offset basis.
    std::uint64_t zeros = 0xcbf29ce484222325ull;
    // XOR with a zero sample changes nothing, so each of the 9 × 8 = 72 steps is just the
    // multiplication by the FNV prime, wrapping modulo 2^64.
    for (int i = 0; i < 72; ++i) zeros *= 0x100000001b3ull;
    EXPECT_EQ(hashOf(0), zeros);
    EXPECT_EQ(hashOf(7), zeros);
}

// Takes the size from the JPEG header without decoding pixels, so encodedSize is checked against
// the file itself and not against the encoder's own report.
PixelSize jpegSize(const std::vector<std::uint8_t>& file) {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    tjDecompressHeader3(handle, file.data(), file.size(), &width, &height, &subsampling, &colourspace);
    tjDestroy(handle);
    return {width, height};
}

PixelBuffer gradient() {
    return greyFrame(1170, 2532, [](int x, int y) { return static_cast<std::uint8_t>((x * 7 + y * 3) % 256); });
}

// The options are maximum width, maximum height and quality. The fingerprint must not depend on
// the bounds: the 591 × 1280 and the unscaled output carry the same one, equal to that of a direct
// fingerprint() call.
TEST(AgentFrameEncoderEncode, ScalesIntoTheBoundsAndFingerprintsTheSource) {
    AgentFrameEncoder encoder;
    const PixelBuffer frame = gradient();
    const auto encoded = encoder.encode(frame, {720, 1280, 0.68});
    EXPECT_EQ(encoded.sourceSize, (PixelSize{1170, 2532}));
    EXPECT_EQ(encoded.encodedSize, (PixelSize{591, 1280}));
    EXPECT_EQ(jpegSize(encoded.jpegData), (PixelSize{591, 1280}));
    EXPECT_EQ(encoded.fingerprint, encoder.fingerprint(frame));

    const auto unbounded = encoder.encode(frame, {0, 0, 0.68});
    EXPECT_EQ(unbounded.encodedSize, (PixelSize{1170, 2532}));
    EXPECT_EQ(jpegSize(unbounded.jpegData), (PixelSize{1170, 2532}));
    EXPECT_EQ(unbounded.fingerprint, encoded.fingerprint);
}

// NaN has its own case because it fails every ordered comparison and can slip through a clamp
// built from them. The last two expectations show that a quality inside the range does reach the
// compressor.
TEST(AgentFrameEncoderEncode, QualityIsClampedIntoTheUnitRange) {
    AgentFrameEncoder encoder;
    const PixelBuffer frame = greyFrame(300, 400, [](int x, int y) { return static_cast<std::uint8_t>((x ^ y) & 0xff); });
    const auto jpeg = [&](double quality) { return encoder.encode(frame, {0, 0, quality}).jpegData; };
    EXPECT_EQ(jpeg(1.5), jpeg(1.0));
    EXPECT_EQ(jpeg(-1), jpeg(0));
    EXPECT_EQ(jpeg(std::nan("")), jpeg(0));
    EXPECT_NE(jpeg(0.68), jpeg(1.0));
    EXPECT_LT(jpeg(0).size(), jpeg(1.0).size());
}

TEST(AgentFrameEncoderErrors, EmptyAndUnreadableFramesFailAndLeaveTheLockFree) {
    AgentFrameEncoder encoder;
    // An exception of another type is not caught here and fails the test, so type, kind and text
    // are all pinned.
    const auto expectError = [](auto operation, AgentFrameEncodingError::Kind kind, const std::string& text) {
        try {
            operation();
            ADD_FAILURE() << "no error";
        } catch (const AgentFrameEncodingError& error) {
            EXPECT_EQ(error.kind(), kind);
            EXPECT_EQ(error.description(), text);
        }
    };
    const PixelBuffer empty;
    expectError([&] { encoder.encode(empty, {720, 1280, 0.68}); }, AgentFrameEncodingError::Kind::invalidPixelBufferSize,
                "Invalid phone frame size: 0x0.");
    expectError([&] { encoder.fingerprint(empty); }, AgentFrameEncodingError::Kind::invalidPixelBufferSize,
                "Invalid phone frame size: 0x0.");
    std::vector<std::uint8_t> bytes(16 * 16 * 4);
    // The stride of 64 is 16 pixels × 4 bytes and the vector holds all 16 rows, so the geometry is
    // consistent and the format code is what gets the frame refused.
    const auto otherFormat =
        PixelBuffer::copyOf(bytes.data(), PixelBuffer::Geometry{16, 16, 64, fourCharCode('4', '2', '0', 'v')});
    ASSERT_TRUE(otherFormat);
    expectError([&] { encoder.fingerprint(*otherFormat); }, AgentFrameEncodingError::Kind::invalidImageExtent,
                "The phone frame is not a BGRA image that can be read.");
    // A lock left held would hang here.
    EXPECT_EQ(encoder.fingerprint(uniform(0, 90, 80)).averageLuma, 0);
    EXPECT_FALSE(encoder.encode(uniform(0, 90, 80), {0, 0, 0.5}).jpegData.empty());
}

// Encodings and fingerprints from several threads at once match those made one at a time.
TEST(AgentFrameEncoderConcurrency, ThreadsShareTheEncoder) {
    AgentFrameEncoder encoder;
    std::vector<PixelBuffer> frames;
    for (int i = 0; i < 4; ++i) {
        // The factor i + 1 makes the four frames different, so a thread that picked up another's
        // intermediate data would get a different result.
        frames.push_back(greyFrame(585, 1266, [i](int x, int y) { return static_cast<std::uint8_t>((x * (i + 1) + y) % 251); }));
    }
    std::vector<AgentFrameEncoder::Fingerprint> serial;
    std::vector<std::vector<std::uint8_t>> serialJpeg;
    for (const PixelBuffer& frame : frames) {
        serial.push_back(encoder.fingerprint(frame));
        serialJpeg.push_back(encoder.encode(frame, {300, 0, 0.6}).jpegData);
    }
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes just the element at its own index, so
    // the counters need no lock. They are read after the joins.
    std::vector<int> mismatches(frames.size(), 0);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // i is captured by copy because the loop goes on changing it while the threads run.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                if (!(encoder.fingerprint(frames[i]) == serial[i])) ++mismatches[i];
                if (encoder.encode(frames[i], {300, 0, 0.6}).jpegData != serialJpeg[i]) ++mismatches[i];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(mismatches[i], 0) << i;
}

}  // namespace
}  // namespace tessaray
