#include "Platform/Text/GraphemeClusters.h"

#include <gtest/gtest.h>

namespace tessaray {
namespace {

struct ClusterCase {
    std::string text;
    std::string first;
    std::size_t count;
};

TEST(GraphemeClustersTest, FirstClusterAndCount) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const ClusterCase cases[] = {
        {"", "", 0},
        {"a", "a", 1},
        {"abc", "a", 3},
        {"e\u0301x", "e\u0301", 2},                          // decomposed accent stays with its letter
        {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", "\U0001F1EB\U0001F1F7", 2},  // two flags
        {family + "!", family, 2},                            // joined emoji sequence
        {"\U0001F44D\U0001F3FD", "\U0001F44D\U0001F3FD", 1},  // skin-tone modifier
        {"\r\nx", "\r\n", 2},
        {"a\u0300\u0301b", "a\u0300\u0301", 2},
        {"\u1100\u1161\u11A8", "\u1100\u1161\u11A8", 1},     // Hangul jamo syllable
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(GraphemeClusters::first(c.text), c.first);
        EXPECT_EQ(GraphemeClusters::count(c.text), c.count);
    }
}

TEST(GraphemeClustersTest, CutNeverSplitsACluster) {
    const std::string text = "e\u0301\U0001F1EB\U0001F1F7z";
    EXPECT_EQ(GraphemeClusters::cut(text, 0), "");
    EXPECT_EQ(GraphemeClusters::cut(text, 1), "e\u0301");
    EXPECT_EQ(GraphemeClusters::cut(text, 2), "e\u0301\U0001F1EB\U0001F1F7");
    EXPECT_EQ(GraphemeClusters::cut(text, 3), text);
    EXPECT_EQ(GraphemeClusters::cut(text, 99), text);
    EXPECT_EQ(GraphemeClusters::cut("", 3), "");
}

TEST(GraphemeClustersTest, InvalidBytesStayByteExact) {
    const std::string text = "\xFF" "a";
    EXPECT_EQ(GraphemeClusters::first(text), "\xFF");
    EXPECT_EQ(GraphemeClusters::count(text), 2u);
    EXPECT_EQ(GraphemeClusters::cut(text, 1), "\xFF");

    const ClusterCase cases[] = {
        {"\xE2\x80" "a", "\xE2\x80", 2},       // a cut-off sequence is one replacement character
        {"\xFF\xFE", "\xFF", 2},               // stray bytes stand alone
        {"\xFF\xCC\x81" "a", "\xFF\xCC\x81", 2},  // a following mark stays with the replacement
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(GraphemeClusters::first(c.text), c.first);
        EXPECT_EQ(GraphemeClusters::count(c.text), c.count);
    }
}

}  // namespace
}  // namespace tessaray
