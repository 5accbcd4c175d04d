#include "Platform/Imaging/VectorPathTrial.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tessaray {
namespace {

using Times = std::vector<VectorPathTrial::Time>;

// The least time wins, unless a narrower path comes within 2 % of it.
TEST(VectorPathTrial, KeepsTheFastestPathOrANarrowerOneAsFast) {
    const struct {
        const char* name;
        Times times;
        VectorPath path;
    } cases[] = {
        {"the 512-bit path slows the core", {{VectorPath::plain, 14}, {VectorPath::avx2, 9}, {VectorPath::avx512, 13}}, VectorPath::avx2},
        {"the widest is fastest", {{VectorPath::plain, 14}, {VectorPath::avx2, 9}, {VectorPath::avx512, 7}}, VectorPath::avx512},
        {"plain is fastest", {{VectorPath::plain, 5}, {VectorPath::avx2, 9}}, VectorPath::plain},
        {"a narrower one within 2 %", {{VectorPath::plain, 14}, {VectorPath::avx2, 9.1}, {VectorPath::avx512, 9}}, VectorPath::avx2},
        {"a narrower one just past 2 %", {{VectorPath::plain, 14}, {VectorPath::avx2, 9.2}, {VectorPath::avx512, 9}}, VectorPath::avx512},
        {"the narrowest of several within 2 %", {{VectorPath::plain, 9.1}, {VectorPath::avx2, 9.05}, {VectorPath::avx512, 9}}, VectorPath::plain},
        {"one path", {{VectorPath::avx2, 3}}, VectorPath::avx2},
    };
    for (const auto& c : cases) EXPECT_EQ(VectorPathTrial::fastest(c.times), c.path) << c.name;
}

TEST(VectorPathTrial, ReadsTheTimesATestGives) {
    const struct {
        std::string setting;
        std::map<VectorPath, double> times;
    } cases[] = {
        {"", {}},
        {"avx2=30,plain=2", {{VectorPath::avx2, 30}, {VectorPath::plain, 2}}},
        {"avx512=0.5", {{VectorPath::avx512, 0.5}}},
        // Entries of another form are left out, the others kept.
        {"avx2,plain=2", {{VectorPath::plain, 2}}},
        {"AVX2=3,plain=x,avx512=-1,avx2=3ms,=4,avx2=", {}},
        {",,plain=1,", {{VectorPath::plain, 1}}},
    };
    for (const auto& c : cases) {
        std::map<VectorPath, double> read;
        for (const auto& time : VectorPathTrial::givenTimes(c.setting)) read[time.path] = time.milliseconds;
        EXPECT_EQ(read, c.times) << c.setting;
    }
}

// Each path's median over the rounds, its first run left out (it warms the memory), settles the
// program's path and makes the one report line.
TEST(VectorPathTrial, SettlesThePathOfTheLeastMedian) {
    if (VectorPathValues::runnable(VectorPath::avx2) != VectorPath::avx2) GTEST_SKIP() << "no AVX2 here";
    // plain: 100 first, then 12 mostly; avx2: 1 first, then 3 mostly with one slow run.
    std::map<VectorPath, std::vector<double>> runs{{VectorPath::plain, {100, 12, 12, 40, 12, 11}},
                                                   {VectorPath::avx2, {1, 3, 50, 3, 2, 3}}};
    std::map<VectorPath, std::size_t> taken;
    std::vector<std::string> lines;
    VectorPathTrial trial(
        {VectorPath::plain, VectorPath::avx2},
        [&](VectorPath path) { return runs.at(path).at(taken[path]++); },
        [&](std::string_view line) { lines.emplace_back(line); });
    const Times times = trial.times();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0].path, VectorPath::plain);
    EXPECT_EQ(times[0].milliseconds, 12);
    EXPECT_EQ(times[1].path, VectorPath::avx2);
    EXPECT_EQ(times[1].milliseconds, 3);
    EXPECT_EQ(VectorPathValues::chosen(), VectorPath::avx2);
    EXPECT_EQ(lines, std::vector<std::string>{"Imaging: vector path avx2, measured plain 12.00 ms, avx2 3.00 ms"});
}

// With one path there is nothing to measure: it is settled and reported at once.
TEST(VectorPathTrial, OnePathIsTakenWithoutATrial) {
    std::vector<std::string> lines;
    VectorPathTrial trial({VectorPath::plain}, [](VectorPath) -> double { throw std::logic_error("measured"); },
                          [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_TRUE(trial.times().empty());
    EXPECT_EQ(VectorPathValues::chosen(), VectorPath::plain);
    EXPECT_EQ(lines, std::vector<std::string>{"Imaging: vector path plain"});
}

}  // namespace
}  // namespace tessaray
