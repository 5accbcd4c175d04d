/*
 * Checks the in-memory pasteboard on its own and then installed as the general one. The general
 * pasteboard is shared by the whole process, so the second test ends by installing a null pointer,
 * which puts an empty pasteboard in place of the test's own.
 */
#include "Platform/Desktop/Pasteboard.h"

#include "Platform/Desktop/InMemoryPasteboard.h"

#include <gtest/gtest.h>

namespace tessaray {
namespace {

TEST(PasteboardTest, InMemoryPasteboardKeepsTheLastString) {
    InMemoryPasteboard pasteboard;
    // Before any write the answer is nullopt, not an empty string.
    EXPECT_EQ(pasteboard.string(), std::nullopt);
    pasteboard.setString("caf\u00E9");
    pasteboard.setString("th\u00E9");
    EXPECT_EQ(pasteboard.string(), std::optional<std::string>("th\u00E9"));
    pasteboard.clearContents();
    EXPECT_EQ(pasteboard.string(), std::nullopt);
}

TEST(PasteboardTest, GeneralPasteboardCanBeReplaced) {
    const auto installed = std::make_shared<InMemoryPasteboard>();
    Pasteboard::setGeneral(installed);
    Pasteboard::general()->setString("x");
    EXPECT_EQ(installed->string(), std::optional<std::string>("x"));

    // An empty pointer never leaves the process without a pasteboard.
    Pasteboard::setGeneral(nullptr);
    ASSERT_NE(Pasteboard::general(), nullptr);
    EXPECT_NE(Pasteboard::general(), installed);
    EXPECT_EQ(Pasteboard::general()->string(), std::nullopt);
}

}  // namespace
}  // namespace tessaray
