/*
 * Checks the ownership rules of pixel memory: copies of a buffer share one image, and the memory
 * is released once, when its last user goes. The same handles are then taken from a pool, where
 * that last release returns a block for reuse instead of a callback being run by hand. Geometry
 * comes first because making, copying, wrapping and pooling all refuse a layout that cannot hold
 * its image.
 */
#include "Platform/Media/PixelBuffer.h"
#include "Platform/Media/PixelBufferPool.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <limits>
#include <cstring>
#include <thread>
#include <vector>

namespace tessaray {
namespace {

// The two answers must agree: a refused geometry is invalid and also reports zero plane bytes.
// BGRA needs four bytes a pixel, so 4 pixels fit in 16 bytes a row and not in 15.
TEST(PixelBufferGeometry, RefusesWhatCannotHoldTheImage) {
    struct Case {
        const char* name;
        PixelBuffer::Geometry geometry;
        std::size_t planeBytes;  // 0: refused
    };
    // Four such rows exceed size_t and would wrap to a large, plausible-looking number, so the
    // overflow must be caught rather than read off the product. Two rows would still fit.
    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
    const std::array cases{
        Case{"tight BGRA rows", {4, 2, 16, PixelBuffer::formatBGRA}, 32},
        Case{"padded rows", {4, 2, 64, PixelBuffer::formatBGRA}, 128},
        Case{"rows too short for BGRA", {4, 2, 15, PixelBuffer::formatBGRA}, 0},
        Case{"other format, one byte a pixel at least", {4, 2, 4, fourCharCode('4', '2', '0', 'v')}, 8},
        Case{"zero width", {0, 2, 16, PixelBuffer::formatBGRA}, 0},
        Case{"negative height", {4, -1, 16, PixelBuffer::formatBGRA}, 0},
        Case{"plane size overflows", {4, 4, huge, PixelBuffer::formatBGRA}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.geometry.valid(), c.planeBytes != 0);
        EXPECT_EQ(c.geometry.planeBytes(), c.planeBytes);
    }
}

TEST(PixelBuffer, CopyKeepsTheLayoutAndCopiesShareOneImage) {
    // Two rows of 2 pixels padded to 12 bytes: the padding must survive, rows must not shift.
    std::vector<std::uint8_t> bytes(24);
    // Each byte holds its own offset, so the first byte of row 1 must read 12; a copy that packed
    // the rows to 8 bytes would show 8 there.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    const PixelBuffer::Geometry geometry{2, 2, 12, PixelBuffer::formatBGRA};
    auto buffer = PixelBuffer::copyOf(bytes.data(), geometry, 77);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->geometry(), geometry);
    EXPECT_EQ(buffer->presentationTimeNs(), 77u);
    EXPECT_EQ(buffer->dataSize(), 24u);
    EXPECT_EQ(std::to_integer<int>(buffer->row(1)[0]), 12);
    EXPECT_EQ(std::memcmp(buffer->data(), bytes.data(), bytes.size()), 0);

    PixelBuffer copy = *buffer;
    EXPECT_TRUE(copy.sameImage(*buffer));
    EXPECT_EQ(copy.useCount(), 2);
    // A copy is another handle to the same memory, not a snapshot: a write through one shows in
    // the other.
    copy.mutableData()[0] = std::byte{0xEE};
    EXPECT_EQ(buffer->data()[0], std::byte{0xEE});

    EXPECT_FALSE(PixelBuffer::copyOf(bytes.data(), {2, 2, 7, PixelBuffer::formatBGRA}));
    EXPECT_FALSE(PixelBuffer::make(0, 10));
    const auto made = PixelBuffer::make(3, 2);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->bytesPerRow(), 12u);
    EXPECT_EQ(made->pixelFormat(), PixelBuffer::formatBGRA);
}

TEST(PixelBuffer, WrappedMemoryIsReleasedOnceByTheLastCopy) {
    std::array<std::byte, 16> slot{};
    int released = 0;
    {
        // Wrapping copies no pixels. The callback gives the memory back to its owner, and runs
        // when the last handle goes, here at the end of the block.
        auto buffer = PixelBuffer::wrap(slot.data(), {2, 2, 8, PixelBuffer::formatBGRA}, 5, [&] { ++released; });
        ASSERT_TRUE(buffer);
        PixelBuffer copy = *buffer;
        buffer.reset();
        EXPECT_EQ(released, 0);
        EXPECT_EQ(copy.data(), slot.data());
    }
    EXPECT_EQ(released, 1);

    // A slot that cannot be wrapped goes back at once instead of being lost.
    EXPECT_FALSE(PixelBuffer::wrap(slot.data(), {2, 2, 4, PixelBuffer::formatBGRA}, 5, [&] { ++released; }));
    EXPECT_EQ(released, 2);
}

// A capture that knows its picture did not change hands out the same memory with a new time.
TEST(PixelBuffer, ARepeatSharesThePixelsAndKeepsTheMemoryUntilBothGo) {
    std::array<std::byte, 16> slot{};
    int released = 0;
    auto original = PixelBuffer::wrap(slot.data(), {2, 2, 8, PixelBuffer::formatBGRA}, 5, [&] { ++released; });
    ASSERT_TRUE(original);
    PixelBuffer repeat = original->repeated(9);
    EXPECT_EQ(repeat.presentationTimeNs(), 9u);
    EXPECT_EQ(original->presentationTimeNs(), 5u);
    // sameImage tells handles of one image apart from a repeat, which has its own time;
    // sharesPixels asks only about memory and geometry.
    EXPECT_FALSE(repeat.sameImage(*original));
    EXPECT_TRUE(repeat.sharesPixels(*original));
    EXPECT_EQ(repeat.geometry(), original->geometry());
    original.reset();
    EXPECT_EQ(released, 0) << "the repeat still reads the memory";
    repeat = PixelBuffer();
    EXPECT_EQ(released, 1);

    // Equal bytes elsewhere, or the same memory read in another geometry, are not shared pixels.
    const auto a = PixelBuffer::make(2, 2);
    const auto b = PixelBuffer::make(2, 2);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->sharesPixels(*b));
    // Wraps the memory of a, which still owns it, hence the empty release function. Only the width
    // differs, and that alone must rule out shared pixels.
    const auto narrower = PixelBuffer::wrap(a->mutableData(), {1, 2, 8, PixelBuffer::formatBGRA}, 0, {});
    ASSERT_TRUE(narrower);
    EXPECT_FALSE(narrower->sharesPixels(*a));
    // Empty buffers have no pixels to share, not even with each other, and a repeat of one is
    // empty too.
    EXPECT_FALSE(PixelBuffer().sharesPixels(PixelBuffer()));
    EXPECT_FALSE(PixelBuffer().repeated(1));
}

TEST(PixelBufferPool, ReusesReleasedMemoryAndNeverExceedsItsCapacity) {
    auto pool = PixelBufferPool::make({8, 4, 32, PixelBuffer::formatBGRA}, 2);
    ASSERT_TRUE(pool);
    auto first = pool->take(1);
    auto second = pool->take(2);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->presentationTimeNs(), 1u);
    EXPECT_FALSE(pool->take(3)) << "a third buffer while two are out";
    EXPECT_EQ(pool->outstanding(), 2u);

    const std::byte* memory = first->data();
    PixelBuffer held = *first;  // a copy keeps the buffer out
    first.reset();
    EXPECT_FALSE(pool->take(4));
    held = PixelBuffer();
    // The second buffer is still out and the pool may hold only two blocks, so this take can
    // succeed only with the block just released.
    auto third = pool->take(5);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->data(), memory) << "the released block comes back";
    EXPECT_EQ(third->presentationTimeNs(), 5u);
    // Counts blocks ever made, not takes: three successful takes needed two.
    EXPECT_EQ(pool->allocated(), 2u);

    EXPECT_FALSE(PixelBufferPool::make({8, 4, 31, PixelBuffer::formatBGRA}, 2));
    EXPECT_FALSE(PixelBufferPool::make({8, 4, 32, PixelBuffer::formatBGRA}, 0));
}

TEST(PixelBufferPool, BuffersOutliveThePool) {
    auto pool = PixelBufferPool::make({2, 2, 8, PixelBuffer::formatBGRA}, 1);
    PixelBuffer buffer = pool->take(0).value();
    pool.reset();
    buffer.mutableData()[0] = std::byte{1};  // still valid memory (ASan would object)
    // The last release comes after the pool object is gone, so returning a block must not depend
    // on that object being alive.
    buffer = PixelBuffer();
}

TEST(PixelBufferPool, ReleasesFromManyThreadsKeepTheCount) {
    auto pool = PixelBufferPool::make({16, 16, 64, PixelBuffer::formatBGRA}, 8);
    std::vector<std::thread> threads;
    std::atomic<int> taken{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (auto buffer = pool->take(static_cast<std::uint64_t>(i))) {
                    ++taken;
                    PixelBuffer elsewhere = *buffer;
                    buffer.reset();
                    // The last copy is dropped on a different thread from the one that took the
                    // buffer, so takes and releases cross threads. Joining at once means each
                    // worker has at most one buffer out, four in all.
                    std::thread([b = std::move(elsewhere)]() mutable { b = PixelBuffer(); }).join();
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_GT(taken.load(), 0);
    // Read after every worker has joined; a release lost in a race would leave this above zero.
    EXPECT_EQ(pool->outstanding(), 0u);
    EXPECT_LE(pool->allocated(), 8u);
}

}  // namespace
}  // namespace tessaray
