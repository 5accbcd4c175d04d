#include "DeviceKit/EngineOutputCopier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaray {
namespace {

TEST(EngineOutputCopierTest, WholeTextLength) {
    constexpr auto invalid = std::string_view::npos;
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {"plain ascii\n", 12},
        {"caf\xC3\xA9", 5},
        {"caf\xC3", 3},        // cut after the lead byte
        {"\xE2\x80", 0},       // two of three bytes of U+2014
        {"a\xF0\x9F\x98", 1},  // three of four bytes of U+1F600
        {"\xF0\x9F\x98\x80", 4},
        {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
        {"\xFF", invalid},
        {"a\x80", invalid},             // a continuation byte without a lead
        {"\xC0\x80", invalid},          // overlong NUL
        {"\xE0\x80\x80", invalid},      // overlong
        {"\xE0\x80", invalid},          // cut, but already overlong
        {"\xED\xA0\x80", invalid},      // a surrogate
        {"\xF4\x90\x80\x80", invalid},  // above U+10FFFF
        {"\xC3\xA9\xC3"
         "a",
         invalid},  // a lead byte followed by ASCII
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(EngineOutputCopier::wholeTextLength(bytes), expected) << bytes;
}

TEST(EngineOutputCopierTest, ChunksThatEndInsideACharacterWaitForTheRest) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"whole chunks pass unchanged", {"INFO up\n", "done\n"}, {"INFO up\n", "done\n"}},
        {"a two-byte character split", {"h\xC3", "\xA9llo\n"}, {"h", "\xC3\xA9llo\n"}},
        {"a four-byte character in three pieces", {"\xF0", "\x9F\x98", "\x80!"}, {"\xF0\x9F\x98\x80!"}},
        {"a chunk that is not UTF-8 is dropped", {"ok\n", "bad \xFF\n", "fine\n"}, {"ok\n", "fine\n"}},
        {"a held piece that is not continued goes with its chunk", {"x\xC3", "y\n", "z\n"}, {"x", "z\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> written;
        EngineOutputCopier copier([&](std::string_view text) { written.emplace_back(text); });
        for (const auto& chunk : c.chunks) copier.copy(chunk);
        EXPECT_EQ(written, c.written);
    }
}

}  // namespace
}  // namespace tessaray
