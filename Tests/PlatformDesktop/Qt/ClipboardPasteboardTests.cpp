#include "Platform/Desktop/Qt/ClipboardPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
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

// Another program pastes: it asks the clipboard's owner for the text, as the X server relays.
std::string pasteElsewhere() { return QGuiApplication::clipboard()->mimeData()->data("text/plain").toStdString(); }

// The user's clipboard, every format of it, comes back once another program has read the lent
// text; reads of this process's own do not count, and a lend behind a lend keeps the user's.
TEST_F(ClipboardPasteboardTest, ALentTextGivesTheUsersClipboardBackOnceAnotherProgramReadIt) {
    auto* users = new QMimeData;
    users->setText(QStringLiteral("the user's copy"));
    users->setHtml(QStringLiteral("<b>the user's copy</b>"));
    QGuiApplication::clipboard()->setMimeData(users);
    ClipboardPasteboard pasteboard;

    pasteboard.lendString("é");
    EXPECT_EQ(pasteboard.string(), text("é"));
    runLoop();
    EXPECT_EQ(pasteboard.string(), text("é")) << "its own reading is no paste";
    pasteboard.lendString("ï");
    EXPECT_EQ(pasteElsewhere(), "ï");
    runLoop();
    EXPECT_EQ(pasteboard.string(), text("the user's copy"));
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->html(), QStringLiteral("<b>the user's copy</b>"));

    // From another thread, onto an empty clipboard, which is empty again after the paste.
    QGuiApplication::clipboard()->clear();
    std::thread([&] { pasteboard.lendString("😀"); }).join();
    runLoop();
    EXPECT_EQ(pasteElsewhere(), "😀");
    runLoop();
    EXPECT_EQ(pasteboard.string(), std::nullopt);
}

// What the user copies, or the application writes, while the lent text waits is kept.
TEST_F(ClipboardPasteboardTest, ACopyMadeWhileTheTextIsLentStays) {
    for (const bool byTheUser : {true, false}) {
        SCOPED_TRACE(byTheUser ? "copied by the user" : "written by the application");
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        ClipboardPasteboard pasteboard;
        pasteboard.lendString("é");
        if (byTheUser)
            QGuiApplication::clipboard()->setText(QStringLiteral("meanwhile"));
        else
            pasteboard.setString("meanwhile");
        runLoop();
        EXPECT_EQ(pasteElsewhere(), "meanwhile");
        runLoop();
        EXPECT_EQ(pasteboard.string(), text("meanwhile"));
    }
}

}  // namespace
}  // namespace tessaray
