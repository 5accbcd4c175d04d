#include "Platform/Desktop/Qt/ClipboardPasteboard.h"

#include "Platform/Desktop/Qt/ClipboardKeepFile.h"
#include "Support/AtomicFile.h"
#include "TestSupport/TempDir.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sys/stat.h>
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

// The user's copy as another program leaves it: two formats.
void copyByTheUser() {
    auto* users = new QMimeData;
    users->setText(QStringLiteral("the user's copy"));
    users->setHtml(QStringLiteral("<b>the user's copy</b>"));
    QGuiApplication::clipboard()->setMimeData(users);
}

bool holdsTheUsersCopy(const QMimeData* data) {
    return data && data->text() == QStringLiteral("the user's copy") && data->html() == QStringLiteral("<b>the user's copy</b>");
}

// Each lend ends once, read or not; unread, the user's copy comes back by itself after the limit.
TEST_F(ClipboardPasteboardTest, ALendEndsOnceSayingWhetherItWasRead) {
    struct Case {
        const char* how;
        std::function<void(ClipboardPasteboard&)> end;
        bool read;
    };
    const Case cases[] = {
        {"read", [](ClipboardPasteboard&) { pasteElsewhere(); }, true},
        {"read by nobody", [](ClipboardPasteboard&) {}, false},
        {"lent over", [](ClipboardPasteboard& pasteboard) { pasteboard.lendString("ï"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        copyByTheUser();
        ClipboardPasteboard pasteboard;
        std::vector<bool> ended;
        pasteboard.lendString("é", [&](bool read) { ended.push_back(read); });
        c.end(pasteboard);
        QTRY_VERIFY_WITH_TIMEOUT(!ended.empty(), 20000);
        EXPECT_EQ(ended, std::vector<bool>{c.read});
        // A lend over the first one still gives the user's copy back once it is read.
        if (pasteboard.string() == text("ï")) pasteElsewhere();
        QTRY_VERIFY_WITH_TIMEOUT(holdsTheUsersCopy(QGuiApplication::clipboard()->mimeData()), 20000);
        runLoop();
        EXPECT_EQ(ended.size(), 1u);
    }
}

TEST_F(ClipboardPasteboardTest, TheUsersCopyComesBackWhenThePasteboardEnds) {
    copyByTheUser();
    {
        ClipboardPasteboard pasteboard;
        pasteboard.lendString("é", [](bool) { ADD_FAILURE() << "the pasteboard's end calls no one"; });
    }
    EXPECT_TRUE(holdsTheUsersCopy(QGuiApplication::clipboard()->mimeData()));
}

// While a lend is out, the user's copy is in the keep file, and only then; a process that died
// before giving it back gives it back at the next start, unless the user has copied since.
TEST_F(ClipboardPasteboardTest, TheKeepFileHoldsTheUsersCopyWhileItIsAwayAndGivesItBackAfterADeath) {
    testing::TempDir folder;
    const std::string keep = folder.file("keep");
    copyByTheUser();
    {
        ClipboardPasteboard pasteboard(keep);
        EXPECT_FALSE(std::filesystem::exists(keep));
        pasteboard.lendString("é");
        std::ifstream file(keep, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(holdsTheUsersCopy(ClipboardKeepFile::decode(bytes).get()));
        EXPECT_EQ(std::filesystem::status(keep).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        pasteElsewhere();
        runLoop();
        EXPECT_FALSE(std::filesystem::exists(keep));
    }

    // What a killed process left.
    auto* users = new QMimeData;
    users->setText(QStringLiteral("the user's copy"));
    users->setHtml(QStringLiteral("<b>the user's copy</b>"));
    const std::string leftOver = ClipboardKeepFile::encode(*users);
    delete users;
    for (const bool copiedSince : {false, true}) {
        SCOPED_TRACE(copiedSince ? "copied since" : "empty clipboard");
        QGuiApplication::clipboard()->clear();
        if (copiedSince) QGuiApplication::clipboard()->setText(QStringLiteral("newer"));
        writeFileAtomically(keep, leftOver);
        ClipboardPasteboard pasteboard(keep);
        EXPECT_FALSE(std::filesystem::exists(keep));
        if (copiedSince)
            EXPECT_EQ(pasteboard.string(), text("newer"));
        else
            EXPECT_TRUE(holdsTheUsersCopy(QGuiApplication::clipboard()->mimeData()));
    }

    // A file that others could have written, a link, or bytes of another kind are not trusted.
    const std::string elsewhere = folder.file("elsewhere");
    writeFileAtomically(elsewhere, leftOver);
    const std::function<void()> untrusted[] = {
        [&] {
            writeFileAtomically(keep, leftOver);
            ::chmod(keep.c_str(), 0644);
        },
        [&] { std::filesystem::create_symlink(elsewhere, keep); },
        [&] { writeFileAtomically(keep, "TSCLIP1\n\x05\x00\x00\x00text"); },
    };
    for (const auto& make : untrusted) {
        QGuiApplication::clipboard()->clear();
        make();
        ClipboardPasteboard pasteboard(keep);
        EXPECT_EQ(pasteboard.string(), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(keep)));
    }
    EXPECT_TRUE(std::filesystem::exists(elsewhere));
}

}  // namespace
}  // namespace tessaray
