/*
 * Checks how the workspace opens addresses and reveals files, with the desktop around it replaced.
 * Some tests pass an opener that records its URLs; others pass none, put a scripted xdg-open on
 * PATH and drain a ManualExecutor, where the end of that process is handled. The D-Bus tests use a
 * private bus with or without a fake file manager. Revealing a file asks the file manager first
 * and falls back to opening the folder that holds the file.
 */
#include "Platform/Desktop/Qt/DesktopWorkspace.h"

#include "PrivateBus.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/TempDir.h"

#include "Support/Clock.h"
#include "Support/Executor.h"

#include <QDBusConnection>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace tessaray {
namespace {

// Records each URL handed to the opener and gives a fixed answer. The returned lambda captures
// this, so the object must stay in place and outlive the workspace's use of it; the tests declare
// it before the workspace.
struct Opened {
    std::vector<QUrl> urls;
    DesktopWorkspace::UrlOpener opener(bool answer = true) {
        return [this, answer](const QUrl& url, const Workspace::OpenFailure&) {
            urls.push_back(url);
            return answer;
        };
    }
};

// Nothing listens on this path, so the connection comes back unconnected, as on a desktop without
// a session bus.
QDBusConnection noBus() { return QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/tessaray-bus"), "tessaray-no-bus"); }

TEST(DesktopWorkspaceTest, OpensValidAbsoluteAddressesOnly) {
    Opened opened;
    DesktopWorkspace workspace(noBus(), opened.opener());
    EXPECT_TRUE(workspace.openURL("http://127.0.0.1:8090/web"));
    EXPECT_FALSE(workspace.openURL(""));
    // The space in the host makes this URL invalid. "relative/path" below does parse, but it has
    // no scheme, so a validity check alone would let it through.
    EXPECT_FALSE(workspace.openURL("http://exa mple.com/"));
    EXPECT_FALSE(workspace.openURL("relative/path"));
    ASSERT_EQ(opened.urls.size(), 1u);
    EXPECT_EQ(opened.urls[0], QUrl("http://127.0.0.1:8090/web"));

    Opened refusing;
    DesktopWorkspace refused(noBus(), refusing.opener(false));
    int failures = 0;
    EXPECT_FALSE(refused.openURL("http://127.0.0.1:8090/web", [&] { ++failures; }));
    // This workspace's opener accepts everything, so the failure comes from the address check,
    // while the one above comes from the opener's refusal. Both callbacks have run by the time
    // openURL returns.
    EXPECT_FALSE(workspace.openURL("relative/path", [&] { ++failures; }));
    EXPECT_EQ(failures, 2);
}

TEST(DesktopWorkspaceTest, SystemSettingsLinksAreOnlyLogged) {
    Opened opened;
    DesktopWorkspace workspace(noBus(), opened.opener());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(workspace.openURL("x-apple.systempreferences:com.apple.preference.security?Privacy_Camera"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Tessaray: no System Settings on this desktop, not opening "
              "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera\n");
    EXPECT_TRUE(opened.urls.empty());
}

TEST(DesktopWorkspaceTest, WithoutASessionBusTheFolderOpens) {
    Opened opened;
    DesktopWorkspace workspace(noBus(), opened.opener());
    workspace.revealFile("/tmp/shots/Tessaray 1.png");
    ASSERT_EQ(opened.urls.size(), 1u);
    EXPECT_EQ(opened.urls[0], QUrl::fromLocalFile("/tmp/shots"));
}

// A desktop without a file manager: xdg-open complains on several lines and fails, or there is no
// xdg-open at all. The terminal gets one line saying so, none of the opener's own.
TEST(DesktopWorkspaceTest, AFolderNothingOpensIsOneLine) {
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "xdg-open fails" : "no xdg-open");
        testing::TempDir bin;
        if (installed) {
            const auto opener = bin.path() / "xdg-open";
            // The script writes two lines to stderr and one to stdout, then exits with 3. Its
            // stderr would break the exact comparison below if it were passed through.
            std::ofstream(opener) << "#!/bin/sh\necho \"gio: $1: no handler\" >&2\n"
                                     "echo \"xdg-open: no method available for opening '$1'\" >&2\necho out\nexit 3\n";
            std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        }
        testing::EnvironmentScope environment;
        // PATH holds only this folder, so the second round finds no xdg-open even on a machine
        // that has one.
        environment.set("PATH", bin.path().string());
        // The opener's end, run here as it comes.
        VirtualClock clock;
        ManualExecutor mainQueue(clock);
        DesktopWorkspace workspace(noBus(), nullptr, &mainQueue);
        ::testing::internal::CaptureStderr();
        workspace.revealFile("/tmp/shots/Tessaray 1.png");
        // Without xdg-open the line is already written when revealFile returns, so there is
        // nothing to wait for. Otherwise the Qt loop runs until the process's end has been queued,
        // and runUntilIdle then handles it.
        const bool ended = !installed || QTest::qWaitFor([&] { return mainQueue.runUntilIdle() > 0; }, 10000);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Tessaray: nothing on this desktop opens /tmp/shots\n");
        EXPECT_TRUE(ended);

        // An address the opener gives up on is reported once, when that is known.
        int failures = 0;
        ::testing::internal::CaptureStderr();
        workspace.openURL("http://127.0.0.1:8090/web", [&] { ++failures; });
        EXPECT_TRUE(QTest::qWaitFor([&] {
            mainQueue.runUntilIdle();
            return failures > 0;
        }, 10000));
        // Nothing is left in the queue that could report the same failure again.
        EXPECT_EQ(mainQueue.runUntilIdle(), 0u);
        EXPECT_EQ(failures, 1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Tessaray: nothing on this desktop opens http://127.0.0.1:8090/web\n");
    }
}

// xdg-open hands the address to a program that outlives it and still writes: the opener's end
// must not break that program's output.
TEST(DesktopWorkspaceTest, TheProgramTheOpenerStartsOutlivesIt) {
    testing::TempDir bin;
    const auto opener = bin.path() / "xdg-open";
    // Created by the script's background part after its two late writes. If those writes hit a
    // closed pipe, SIGPIPE could kill the shell before it got here, so this file shows that the
    // output still worked.
    const auto written = bin.path() / "written";
    // PATH holds only the opener: the shell's own commands, and /bin/sleep.
    std::ofstream(opener) << "#!/bin/sh\n(while [ ! -e \"$0.gone\" ]; do /bin/sleep 0.05; done; echo late; echo late >&2; "
                             ": > \"" << written.string() << "\") &\nexit 0\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    testing::EnvironmentScope environment;
    environment.set("PATH", bin.path().string());
    VirtualClock clock;
    ManualExecutor mainQueue(clock);
    DesktopWorkspace workspace(noBus(), nullptr, &mainQueue);
    int failures = 0;
    ASSERT_TRUE(workspace.openURL("http://127.0.0.1:8090/web", [&] { ++failures; }));
    // The opener's end handled, its program told to write.
    ASSERT_TRUE(QTest::qWaitFor([&] { return mainQueue.runUntilIdle() > 0; }, 10000));
    // Creating the stream is enough to make the empty file the script polls for. It comes after
    // the opener's end was handled, so the late writes happen after that too.
    std::ofstream(opener.string() + ".gone");
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(written); }, 10000));
    EXPECT_EQ(failures, 0);
}

// Stands in for the desktop's file manager on the private bus.
class FakeFileManager final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    std::vector<std::pair<QStringList, QString>> calls;

public Q_SLOTS:
    // ExportAllSlots publishes this slot under its C++ name and parameter types, so a change to
    // either changes the D-Bus method that callers find.
    void ShowItems(const QStringList& uris, const QString& startupId) { calls.emplace_back(uris, startupId); }
};

class DBusWorkspaceTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, so a daemon that did not start is reported as such
    // and not as a timeout later.
    void SetUp() override { ASSERT_TRUE(bus.isRunning()); }
    testing::PrivateBus bus;
};

TEST_F(DBusWorkspaceTest, TheFileManagerShowsTheFile) {
    QDBusConnection service = bus.connect("service");
    FakeFileManager fileManager;
    ASSERT_TRUE(service.registerObject("/org/freedesktop/FileManager1", &fileManager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));

    Opened opened;
    DesktopWorkspace workspace(bus.connect("client"), opened.opener());
    // The path is cleaned and percent-encoded on its way to the file manager: ".." is resolved and
    // the space becomes "%20".
    workspace.revealFile("/tmp/shots/../shots/Tessaray 1.png");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fileManager.calls.empty(); }, 5000));
    EXPECT_EQ(fileManager.calls[0].first, QStringList{"file:///tmp/shots/Tessaray%201.png"});
    EXPECT_EQ(fileManager.calls[0].second, "");
    // Leaves time for an unwanted fallback to show up: the call is recorded before its reply gets
    // back to the workspace.
    QTest::qWait(50);
    EXPECT_TRUE(opened.urls.empty());
}

TEST_F(DBusWorkspaceTest, WithoutAFileManagerTheFolderOpens) {
    Opened opened;
    DesktopWorkspace workspace(bus.connect("client"), opened.opener());
    workspace.revealFile("/tmp/shots/Tessaray 1.png");
    // No one owns the file manager's name on this bus, so the fallback depends on an error reply,
    // which needs the event loop to run.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.urls.empty(); }, 5000));
    EXPECT_EQ(opened.urls, std::vector<QUrl>{QUrl::fromLocalFile("/tmp/shots")});
}

}  // namespace
}  // namespace tessaray

#include "DesktopWorkspaceTests.moc"
