#include "Platform/Desktop/Qt/ClipboardPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <thread>

namespace tessaray {
namespace {

std::optional<std::string> text(std::string value) { return value; }

class ClipboardPasteboardTest : public ::testing::Test {
protected:
    ClipboardPasteboardTest() { QGuiApplication::clipboard()->clear(); }
    // Lets the writes posted from other threads reach the clipboard.
    static void runLoop() { QTest::qWait(10); }
};

TEST_F(ClipboardPasteboardTest, KeepsPlainTextOnTheClipboard) {
    ClipboardPasteboard pasteboard;
    EXPECT_EQ(pasteboard.string(), std::nullopt);
    pasteboard.setString("caf\u00E9 \U0001F600");
    EXPECT_EQ(pasteboard.string(), text("caf\u00E9 \U0001F600"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8("caf\u00E9 \U0001F600"));
    pasteboard.setString("");
    EXPECT_EQ(pasteboard.string(), text(""));
    pasteboard.clearContents();
    EXPECT_EQ(pasteboard.string(), std::nullopt);
}

TEST_F(ClipboardPasteboardTest, WritesFromAnotherThreadAreSeenAtOnceAndLandInOrder) {
    ClipboardPasteboard pasteboard;
    std::thread([&] { pasteboard.setString("first"); }).join();
    // Not applied yet: the GUI thread was busy waiting.
    EXPECT_EQ(pasteboard.string(), text("first"));
    // A write from the GUI thread behind it still wins.
    pasteboard.setString("second");
    std::optional<std::string> seenElsewhere;
    std::thread([&] { seenElsewhere = pasteboard.string(); }).join();
    EXPECT_EQ(seenElsewhere, text("second"));
    runLoop();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "second");
    EXPECT_EQ(pasteboard.string(), text("second"));

    std::thread([&] { pasteboard.clearContents(); }).join();
    EXPECT_EQ(pasteboard.string(), std::nullopt);
    runLoop();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
}

TEST_F(ClipboardPasteboardTest, OtherThreadsSeeChangesMadeByOtherPrograms) {
    ClipboardPasteboard pasteboard;
    // Another program takes the clipboard.
    QGuiApplication::clipboard()->setText("from elsewhere");
    std::optional<std::string> seen;
    std::thread([&] { seen = pasteboard.string(); }).join();
    EXPECT_EQ(seen, text("from elsewhere"));
    QGuiApplication::clipboard()->clear();
    std::thread([&] { seen = pasteboard.string(); }).join();
    EXPECT_EQ(seen, std::nullopt);
}

TEST_F(ClipboardPasteboardTest, PendingWritesDieWithThePasteboard) {
    {
        ClipboardPasteboard pasteboard;
        std::thread([&] { pasteboard.setString("never"); }).join();
    }
    runLoop();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
}

}  // namespace
}  // namespace tessaray
