/*
 * Maps in-memory files and checks how long a mapping lives and which ranges are accepted. Two
 * mappings of one file see each other's bytes, copies share one mapping, and a refused range comes
 * back as an empty optional.
 */
#include "Support/SharedMapping.h"
#include "Support/UniqueFd.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace tessaray {
namespace {

TEST(SharedMappingTest, CopiesKeepTheMappingAlive) {
    UniqueFd file(::memfd_create("ring", MFD_CLOEXEC));
    ASSERT_EQ(::ftruncate(file.get(), 8192), 0);
    auto writer = SharedMapping::map(file.get(), 8192, SharedMapping::Access::readWrite);
    ASSERT_TRUE(writer);
    EXPECT_TRUE(writer->writable());
    // Starts at offset 4096, so byte 0 of reader is byte 4096 of writer.
    auto reader = SharedMapping::map(file.get(), 4096, SharedMapping::Access::readOnly, 4096);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->writable());
    // A mapping does not need its descriptor once made.
    file.reset();

    std::memcpy(writer->data() + 4096, "slot", 4);
    EXPECT_EQ(std::memcmp(reader->data(), "slot", 4), 0);

    SharedMapping kept = *writer;
    EXPECT_EQ(kept.useCount(), 2);
    writer.reset();  // the owner lets go; the sampler's copy still reads the pages
    EXPECT_EQ(kept.useCount(), 1);
    EXPECT_EQ(std::memcmp(kept.data() + 4096, "slot", 4), 0);
    EXPECT_EQ(kept.size(), 8192u);
    EXPECT_FALSE(SharedMapping());
    EXPECT_EQ(SharedMapping().data(), nullptr);
}

TEST(SharedMappingTest, RefusesRangesOutsideTheFile) {
    UniqueFd file(::memfd_create("ring", MFD_CLOEXEC));
    ASSERT_EQ(::ftruncate(file.get(), 4096), 0);
    struct Case {
        std::size_t length;
        std::size_t offset;
        bool maps;
    };
    // In a file of 4096 bytes, length 4097 ends one byte too far. SIZE_MAX + 4096 wraps round to
    // 4095, which a check of the plain sum would accept.
    for (const Case c : {Case{4096, 0, true}, Case{4097, 0, false}, Case{0, 0, false}, Case{1, 4096, false},
                         Case{SIZE_MAX, 4096, false}}) {
        EXPECT_EQ(SharedMapping::map(file.get(), c.length, SharedMapping::Access::readOnly, c.offset).has_value(),
                  c.maps)
            << c.length << " at " << c.offset;
    }
    EXPECT_FALSE(SharedMapping::map(-1, 16, SharedMapping::Access::readOnly));
}

}  // namespace
}  // namespace tessaray
