#include "Platform/Imaging/VectorPath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace tessaray {
namespace {

// The setting caps the processor's widest path and never widens it; a word it does not know
// (the case matters) leaves the widest.
TEST(VectorPath, TheSettingCapsTheProcessorsWidestPath) {
    const auto paths = VectorPathValues::processorPaths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), VectorPath::plain);
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    const VectorPath widest = paths.back();
    const struct {
        std::optional<std::string> setting;
        VectorPath path;
    } cases[] = {
        {std::nullopt, widest},
        {"", widest},
        {"plain", VectorPath::plain},
        {"avx2", std::min(VectorPath::avx2, widest)},
        {"avx512", widest},
        {"AVX2", widest},
        {"sse4", widest},
    };
    for (const auto& c : cases) EXPECT_EQ(VectorPathValues::cappedBy(c.setting), c.path) << c.setting.value_or("(unset)");
    EXPECT_EQ(VectorPathValues::runnable(VectorPath::avx512), widest);
    EXPECT_EQ(VectorPathValues::runnable(VectorPath::plain), VectorPath::plain);
    for (const VectorPath path : {VectorPath::plain, VectorPath::avx2, VectorPath::avx512})
        EXPECT_EQ(VectorPathValues::fromRaw(VectorPathValues::rawValue(path)), path);
}

}  // namespace
}  // namespace tessaray
