// The controller's commands on a launched window: what reaches the input socket, the gate, the
// recorder and the status line for each dock and header id, the clipboard paste, screenshots and
// screen recordings.
#include "AppDelegateFixture.h"
#include "CutTexts.h"
#include "FontSets.h"
#include "RecordingRecorder.h"
#include "RenderedContrast.h"

#include "Platform/Desktop/Pasteboard.h"
#include "TessarayApp/CaptureStudio/CaptureFiles.h"
#include "TessarayApp/Chrome/DeviceHubHeaderBar.h"
#include "TessarayApp/Chrome/StatusChip.h"
#include "TessarayApp/Chrome/TileButton.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/FileSizeLimit.h"
#include "TestSupport/MovieFile.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/InputSocketFrames.h"
#include "TestSupport/UnixSocketTestServer.h"

#include <QImage>

#include <algorithm>
#include <functional>
#include <thread>
#include <unistd.h>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;

// Input frames as the input socket carries them.
std::string u16(int value) { return {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff)}; }
std::string touch(bool contact, int x, int y) { return std::string("\x01") + (contact ? '\x01' : '\x00') + u16(x) + u16(y); }
std::string button(const std::string& name) {
    return std::string("\x02") + static_cast<char>(name.size()) + name + '\x01' + "\x02" + static_cast<char>(name.size()) +
           name + '\x00';
}
std::string instant(bool hard) { return std::string("\x03") + (hard ? '\x01' : '\x00'); }
std::string music(bool on) { return std::string("\x04") + (on ? '\x01' : '\x00'); }
std::string key(bool down, int usage, int mods) {
    return std::string("\x05") + (down ? '\x01' : '\x00') + u16(usage) + static_cast<char>(mods) + '\x00';
}
const std::string keyboardReset("\x06", 1);

std::string path(std::initializer_list<std::array<int, 2>> points) {
    std::string bytes;
    std::size_t index = 0;
    for (const auto& point : points) bytes += touch(++index < points.size(), point[0], point[1]);
    return bytes;
}
const std::string appSwitcher = path({{32768, 64000}, {32768, 52000}, {32768, 40000}, {32768, 28000}, {32768, 16000}, {32768, 8000}});
const std::string controlCenter = path({{50000, 1200}, {50000, 8000}, {50000, 18000}, {50000, 30000}, {50000, 42000}, {50000, 48000}});

class AppDelegateCommandsTest : public AppDelegateTest {
protected:
    AppDelegateCommandsTest() {
        workflows->mirrorRecorder = &recorder;
        neighbours.workflows = workflows;
        neighbours.agent = std::make_shared<PanelOnlyAgent>();
        Pasteboard::setGeneral(nullptr);
    }
    ~AppDelegateCommandsTest() override { Pasteboard::setGeneral(nullptr); }

    // A movie writer fast enough for a full-size recording, unless the test gives a slower one.
    void launchWithStudio(HevcMovieWriter::Speed writer = {0, 1e-12}) { launchWithStudioIn(studioFolder.path(), writer); }
    void launchWithStudioIn(const std::filesystem::path& folder, HevcMovieWriter::Speed writer = {0, 1e-12}) {
        studio = CaptureStudio::create(CaptureStudio::Options{folder, loop.get(), [this] { return wallTime; }, writer});
        launchCommands();
    }
    void launchCommands() {
        launch();
        app->control()->setHidSocketPath(socket.path());
    }
    AppDelegate::Dependencies dependencies() {
        auto result = AppDelegateTest::dependencies();
        result.captureStudio = studio;
        result.shiftHeld = [this] { return shiftHeld; };
        return result;
    }
    void launch() {
        app = AppDelegate::create({}, dependencies());
        app->applicationDidFinishLaunching();
        run();
    }

    void dock(const std::string& identifier) { app->dock()->onAction(identifier); }
    void header(const std::string& identifier) { app->headerBar()->onQuickAction(identifier); }

    // What reached the socket since the last call: the bytes up to `expected`'s length, then a
    // keyboard reset as a marker, so that anything else sent before it shows too.
    std::string sentSinceLast(std::size_t expected) {
        EXPECT_TRUE(testing::waitForFrames(socket, consumed + expected));
        app->control()->keyboardReset();
        EXPECT_TRUE(testing::waitForFrames(socket, consumed + expected + 1));
        std::string bytes = testing::frames(socket).substr(consumed);
        consumed += bytes.size();
        if (!bytes.empty() && bytes.back() == '\x06') bytes.pop_back();
        return bytes;
    }
    // No manual action is left in flight: an exclusive owner is granted.
    bool gateIsFree() {
        if (!app->deviceActionGate().beginExclusive(DeviceActionGate::ExclusiveOwner::agentBatch)) return false;
        app->deviceActionGate().endExclusive(DeviceActionGate::ExclusiveOwner::agentBatch);
        return true;
    }
    // One capture frame reaching the controller as the capture delivers it.
    void deliverCaptureFrame(int width, int height) {
        advance(10ms);
        auto frame = *PixelBuffer::make(width, height, monotonicNow());
        for (std::size_t i = 0; i < frame.dataSize(); ++i) frame.mutableData()[i] = static_cast<std::byte>(i * 7 % 251);
        app->handleCapturedFrame(frame, nullptr, app->currentGeneration());
        run();
    }
    // Runs the main queue until the recording's completion has run, for at most 30 s.
    bool finishRecording() {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (app->dock()->recordOn) {
            if (std::chrono::steady_clock::now() > end) return false;
            run();
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    std::filesystem::path studioFile(const std::string& suffix) const {
        return studioFolder.path() / (CaptureFiles::stem(wallTime) + suffix);
    }

    std::shared_ptr<FakeWorkflowServices> workflows = std::make_shared<FakeWorkflowServices>(log);
    RecordingRecorder recorder;
    TempDir socketFolder;
    UnixSocketTestServer socket{socketFolder.file("hid.sock")};
    std::size_t consumed = 0;
    bool shiftHeld = false;
    TempDir studioFolder;
    std::chrono::system_clock::time_point wallTime = std::chrono::system_clock::time_point(std::chrono::seconds(1772600767));
    std::shared_ptr<CaptureStudio> studio;
};

TEST_F(AppDelegateCommandsTest, EveryIdActsAndGivesItsLeaseBack) {
    struct Case {
        std::string identifier;
        bool fromHeader;
        std::string sent;
        std::string status;  // empty: unchanged
        std::vector<std::string> recorded;
    };
    const std::vector<Case> cases{
        {"home", false, button("home"), "", {"button home"}},
        {"lock", false, button("lock"), "", {"button lock"}},
        {"volume-down", false, button("volume-down"), "", {"button volume-down"}},
        {"volume-up", false, button("volume-up"), "", {"button volume-up"}},
        {"apps", false, appSwitcher, "", {"button apps"}},
        {"cc", false, controlCenter, "", {"button cc"}},
        {"music", false, music(true), "music safe · HID only", {"button music"}},
        {"music", false, music(false), "video on", {"button music"}},
        {"instant", false, instant(false), "", {"button instant"}},
        // The header's ids that are no window commands go the dock's way.
        {"home", true, button("home"), "", {"button home"}},
        {"siri", true, button("siri"), "", {"button siri"}},
        // Window commands take no lease, are not recorded and send nothing.
        {"agent", false, "", "", {}},
        {"settings", true, "", "", {}},
        {"perf", false, "", "", {}},
    };
    launchCommands();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier + (c.fromHeader ? " from the header" : ""));
        const std::string before = statusText();
        recorder.events.clear();
        c.fromHeader ? header(c.identifier) : dock(c.identifier);
        EXPECT_TRUE(gateIsFree());
        EXPECT_EQ(sentSinceLast(c.sent.size()), c.sent);
        EXPECT_EQ(statusText(), c.status.empty() ? before : c.status);
        EXPECT_EQ(recorder.events, c.recorded);
    }
    EXPECT_EQ(beeper.beeps, 0);
}

TEST_F(AppDelegateCommandsTest, WhileTheAgentActsPhoneActionsAreRefusedAndTheAgentTileStillOpensTheSidebar) {
    launchCommands();
    Pasteboard::general()->setString("hello");
    app->automationSidebar()->setCollapsed(true);
    ASSERT_TRUE(app->deviceActionGate().beginExclusive(DeviceActionGate::ExclusiveOwner::agentBatch));
    int beeps = 0;
    for (const char* identifier : {"home", "lock", "apps", "volume-down", "volume-up", "cc", "music", "instant", "pasteclip"}) {
        SCOPED_TRACE(identifier);
        app->status()->setText(QString());
        dock(identifier);
        EXPECT_EQ(beeper.beeps, ++beeps);
        EXPECT_EQ(statusText(), "agent action in progress");
    }
    app->status()->setText(QString());
    app->menuAction(QStringLiteral("Paste Desktop Clipboard"))->trigger();
    EXPECT_EQ(beeper.beeps, ++beeps);
    EXPECT_EQ(statusText(), "agent action in progress");
    EXPECT_EQ(sentSinceLast(0), "");
    EXPECT_TRUE(recorder.events.empty());

    dock("agent");
    EXPECT_EQ(beeper.beeps, beeps);
    EXPECT_FALSE(app->automationSidebar()->isCollapsed());
    EXPECT_EQ(app->automationSidebar()->selectedTab(), AutomationSidebarTab::aiRuns);
    // The agent's batch still holds the phone.
    EXPECT_FALSE(app->deviceActionGate().acquireManualLease());
}

TEST_F(AppDelegateCommandsTest, InstantWithShiftRefreshesHardAndEndsMusicSafe) {
    launchCommands();
    shiftHeld = true;
    dock("instant");
    EXPECT_EQ(sentSinceLast(2), instant(true));
    dock("music");
    EXPECT_EQ(sentSinceLast(2), music(true));
    EXPECT_TRUE(app->dock()->musicOn);
    dock("instant");
    EXPECT_EQ(sentSinceLast(4), instant(true) + music(false));
    EXPECT_FALSE(app->dock()->musicOn);
    // Ended without a word of its own.
    EXPECT_EQ(statusText(), "music safe · HID only");
    // Music-safe is off now: the next "music" turns it on again.
    dock("music");
    EXPECT_EQ(sentSinceLast(2), music(true));
}

TEST_F(AppDelegateCommandsTest, ThePasteTypesTheClipboardAndCountsUpToForty) {
    struct Case {
        std::string clipboard;
        bool fromMenu;
        std::string status;
    };
    const std::vector<Case> cases{
        {"héllo wörld!", false, "pasted 12 chars"},
        {std::string(100, 'x'), true, "pasted 40 chars"},
        // Characters, not bytes or code points.
        {"e\xcc\x81\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", false, "pasted 2 chars"},
    };
    launchCommands();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        recorder.events.clear();
        Pasteboard::general()->setString(c.clipboard);
        c.fromMenu ? app->menuAction(QStringLiteral("Paste Desktop Clipboard"))->trigger() : dock("pasteclip");
        const std::string expected = key(true, 0x19, 8) + key(false, 0x19, 8) + keyboardReset;
        EXPECT_EQ(sentSinceLast(expected.size()), expected);
        EXPECT_EQ(statusText(), c.status);
        EXPECT_EQ(Pasteboard::general()->string(), c.clipboard);
        // The dock's id goes to the recorder, which ignores it, and then the text.
        const std::vector<std::string> recorded = c.fromMenu ? std::vector<std::string>{"typed " + c.clipboard}
                                                             : std::vector<std::string>{"button pasteclip", "typed " + c.clipboard};
        EXPECT_EQ(recorder.events, recorded);
        EXPECT_TRUE(gateIsFree());
    }
    Pasteboard::general()->setString("");
    dock("pasteclip");
    EXPECT_EQ(statusText(), "clipboard empty");
    EXPECT_EQ(sentSinceLast(0), "");
    EXPECT_TRUE(gateIsFree());
}

TEST_F(AppDelegateCommandsTest, TheHeaderOpensTheStudioAndFoldsTheSidebar) {
    auto api = std::make_shared<FakeLocalAPI>(log);
    neighbours.localAPI = api;
    environment_.set("TESSARAY_API_PORT", "9123");
    launchCommands();
    for (const char* identifier : {"open_web", "web"}) header(identifier);
    EXPECT_EQ(workspace.openedURLs, (std::vector<std::string>{"http://127.0.0.1:9123/web", "http://127.0.0.1:9123/web"}));
    EXPECT_EQ(statusText().find("no browser"), std::string::npos) << statusText();
    // Without a browser the status line gives the address to copy.
    workspace.opens = false;
    header("open_web");
    EXPECT_EQ(statusText(), "no browser opened the studio — copy http://127.0.0.1:9123/web");
    header("sidebar");
    EXPECT_TRUE(app->automationSidebar()->isCollapsed());
    header("sidebar");
    EXPECT_FALSE(app->automationSidebar()->isCollapsed());
    EXPECT_EQ(sentSinceLast(0), "");
}

TEST_F(AppDelegateCommandsTest, WithoutTheStudioItsCommandsAreDisabled) {
    for (const bool withStudio : {false, true}) {
        SCOPED_TRACE(withStudio ? "with the studio" : "without");
        withStudio ? launchWithStudio() : launchCommands();
        for (const char* title : {"Screenshot", "Start/Stop Recording"})
            EXPECT_EQ(app->menuAction(QString::fromUtf8(title))->isEnabled(), withStudio) << title;
        for (const char* identifier : {"screenshot", "record"})
            EXPECT_EQ(app->headerBar()->quickButton(identifier)->isEnabled(), withStudio) << identifier;
        EXPECT_TRUE(app->menuAction(QStringLiteral("Paste Desktop Clipboard"))->isEnabled());
        app->applicationWillTerminate();
        app.reset();
        run();
    }
}

TEST_F(AppDelegateCommandsTest, AScreenshotNeedsALiveFrameAndIsRevealed) {
    launchWithStudio();
    header("screenshot");
    EXPECT_EQ(statusText(), "screenshot failed — wait for a live frame");
    EXPECT_TRUE(std::filesystem::is_empty(studioFolder.path()));

    deliverCaptureFrame(390, 844);
    // The agent's batch does not stop a screenshot.
    ASSERT_TRUE(app->deviceActionGate().beginExclusive(DeviceActionGate::ExclusiveOwner::agentBatch));
    header("screenshot");
    // The status names the folder too, the home folder as "~".
    EXPECT_EQ(statusText(), "screenshot · " + studioFile(".png").filename().string() + " in " + studioFolder.path().string());
    {
        EnvironmentScope home;
        home.set("HOME", studioFolder.path().parent_path().string());
        app->menuAction(QStringLiteral("Screenshot"))->trigger();
    }
    EXPECT_EQ(statusText(), "screenshot · " + studioFile("-2.png").filename().string() + " in ~/" +
                                studioFolder.path().filename().string());
    EXPECT_EQ(workspace.revealedFiles, (std::vector<std::filesystem::path>{studioFile(".png"), studioFile("-2.png")}));
    EXPECT_EQ(QImage(QString::fromStdString(studioFile(".png").string())).size(), QSize(390, 844));
    EXPECT_EQ(beeper.beeps, 0);
    EXPECT_TRUE(recorder.events.empty());

    // Two seconds without a frame: the last one is no longer live.
    advance(2s);
    header("screenshot");
    EXPECT_EQ(statusText(), "screenshot failed — wait for a live frame");
    EXPECT_EQ(workspace.revealedFiles.size(), 2u);
}

// The folder a screenshot went to reads whole on one line of the status chip, "~/Desktop" never
// broken at its slash, at the size the window opens at and under each font set the test loads.
TEST_F(AppDelegateCommandsTest, TheStatusLineNamesTheFolderOnOneLine) {
    const auto folder = studioFolder.path() / "Desktop";
    std::filesystem::create_directory(folder);
    for (const FontSet& fonts : fontSets()) {
        SCOPED_TRACE(fonts.name);
        const FontSetInForce inForce(fonts);
        ASSERT_EQ(inForce.missing(), "");
        launchWithStudioIn(folder);
        deliverCaptureFrame(390, 844);
        {
            EnvironmentScope home;
            home.set("HOME", studioFolder.path().string());
            header("screenshot");
        }
        ASSERT_TRUE(QString::fromStdString(statusText()).endsWith(QStringLiteral(" in ~/Desktop"))) << statusText();
        const QStringList lines = app->status()->label()->visibleLines();
        EXPECT_GT(lines.size(), 1) << "the line is long enough to wrap";
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& line) { return line.endsWith(QStringLiteral("~/Desktop")); }))
            << lines.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(cutTexts(*app->status()), std::vector<std::string>{});
        app->applicationWillTerminate();
        app.reset();
        run();
        for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove(entry);
    }
}

TEST_F(AppDelegateCommandsTest, ARecordingStartedBeforeThePictureIsKnownIsOfTheDefaultSize) {
    launchWithStudio();
    header("record");
    EXPECT_EQ(statusText(), "recording…");
    EXPECT_TRUE(app->dock()->recordOn);
    EXPECT_TRUE(studio->isRecording());
    // A frame of the picture's own size, fitted into the movie's.
    deliverCaptureFrame(390, 844);
    std::this_thread::sleep_for(100ms);
    app->menuAction(QStringLiteral("Start/Stop Recording"))->trigger();
    EXPECT_FALSE(studio->isRecording());
    ASSERT_TRUE(finishRecording());
    EXPECT_EQ(statusText(), "saved · " + studioFile(".mov").filename().string() + " in " + studioFolder.path().string());
    EXPECT_EQ(workspace.revealedFiles, std::vector<std::filesystem::path>{studioFile(".mov")});
    const auto movie = readMovie(studioFile(".mov"));
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->width, 1170);
    EXPECT_EQ(movie->height, 2532);
    EXPECT_EQ(movie->frames, 1);
    EXPECT_TRUE(recorder.events.empty());

    // Now the picture's size is known.
    header("record");
    deliverCaptureFrame(390, 844);
    std::this_thread::sleep_for(100ms);
    header("record");
    ASSERT_TRUE(finishRecording());
    const auto second = readMovie(studioFile("-2.mov"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->width, 390);
    EXPECT_EQ(second->height, 844);
}

// A writer measured at 60 million pixels a second cannot encode the full size 60 times a second:
// the movie is the largest of the picture's aspect that it can, and the status line says so.
TEST_F(AppDelegateCommandsTest, ARecordingOnASlowWriterIsMadeSmallerAndSaysSo) {
    launchWithStudio({0, 1 / 60e6});
    header("record");
    EXPECT_EQ(statusText(), "recording… at 608×1314 to keep 60 fps");
    deliverCaptureFrame(1170, 2532);
    std::this_thread::sleep_for(100ms);
    header("record");
    ASSERT_TRUE(finishRecording());
    const auto movie = readMovie(studioFile(".mov"));
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->width, 608);
    EXPECT_EQ(movie->height, 1314);
}

TEST_F(AppDelegateCommandsTest, ARecordingThatCannotStartOrFinishSaysSo) {
    launchWithStudio();
    std::filesystem::remove(studioFolder.path());
    header("record");
    EXPECT_EQ(statusText(), "record failed — cannot write in " + studioFolder.path().string());
    EXPECT_FALSE(app->dock()->recordOn);
    std::filesystem::create_directory(studioFolder.path());

    header("record");
    ASSERT_TRUE(app->dock()->recordOn);
    {
        // As on a full disk. The picture may wait in the writer's buffer until the end, or fail
        // at once and end the recording by itself: either way nothing whole was kept.
        const FileSizeLimit limit(16 * 1024);
        deliverCaptureFrame(1170, 2532);
        std::this_thread::sleep_for(100ms);
        ::testing::internal::CaptureStderr();
        if (app->dock()->recordOn) header("record");
        ASSERT_TRUE(finishRecording());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "CaptureStudio: finish failed File too large\n");
    }
    EXPECT_EQ(statusText(), "recording failed: File too large");
    EXPECT_TRUE(workspace.revealedFiles.empty());
}

// With a live frame at hand, a screenshot that fails blames the folder, not the picture.
TEST_F(AppDelegateCommandsTest, AScreenshotThatCannotBeWrittenNamesTheFolder) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::function<void()> mend;
    };
    const auto folder = studioFolder.path() / "Desktop";
    std::optional<FileSizeLimit> full;
    std::vector<Case> cases{
        {"removed", [&] { std::filesystem::remove(folder); }, [&] { std::filesystem::create_directory(folder); }},
        {"full", [&] { full.emplace(0); }, [&] { full.reset(); }},
    };
    // Root writes into any folder whatever its mode.
    if (::geteuid() != 0)
        cases.push_back({"read-only",
                         [&] { std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec); },
                         [&] { std::filesystem::permissions(folder, std::filesystem::perms::owner_all); }});
    std::filesystem::create_directory(folder);
    launchWithStudioIn(folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deliverCaptureFrame(390, 844);
        c.spoil();
        header("screenshot");
        c.mend();
        EXPECT_EQ(statusText(), "screenshot failed — cannot write in " + folder.string());
        EXPECT_TRUE(std::filesystem::is_empty(folder));
    }
    EXPECT_TRUE(workspace.revealedFiles.empty());
}

// The user moved the folder while the movie was written: it is whole, and saved where it went.
TEST_F(AppDelegateCommandsTest, ARecordingWhoseFolderMovedIsSavedWhereItWent) {
    const auto desktop = studioFolder.path() / "Desktop";
    const auto moved = studioFolder.path() / "Videos";
    std::filesystem::create_directory(desktop);
    launchWithStudioIn(desktop);
    deliverCaptureFrame(390, 844);
    header("record");
    deliverCaptureFrame(390, 844);
    std::filesystem::rename(desktop, moved);
    deliverCaptureFrame(390, 844);
    header("record");
    ASSERT_TRUE(finishRecording());
    const auto movie = moved / (CaptureFiles::stem(wallTime) + ".mov");
    EXPECT_EQ(statusText(), "saved · " + movie.filename().string() + " in " + moved.string() + " (moved with its folder)");
    EXPECT_EQ(workspace.revealedFiles, std::vector<std::filesystem::path>{movie});
    ASSERT_TRUE(readMovie(movie));
}

// The user removed the movie's folder, or the movie itself, while it was written: nothing is kept,
// and the status line says which was removed and where, not the system's "No such file or
// directory".
TEST_F(AppDelegateCommandsTest, ARecordingWhoseFolderOrFileWasRemovedSaysWhichAndThatNothingWasKept) {
    const auto desktop = studioFolder.path() / "Desktop";
    const auto movie = desktop / (CaptureFiles::stem(wallTime) + ".mov");
    const struct {
        const char* name;
        std::function<void()> remove;
        std::string status;
    } cases[] = {
        {"the folder", [&] { std::filesystem::remove_all(desktop); },
         "recording failed: " + desktop.string() + " was removed · nothing kept of " + movie.filename().string()},
        {"the file", [&] { std::filesystem::remove(movie); },
         "recording failed: " + movie.filename().string() + " was removed from " + desktop.string() + " · nothing kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directory(desktop);
        launchWithStudioIn(desktop);
        deliverCaptureFrame(390, 844);
        header("record");
        ASSERT_TRUE(app->dock()->recordOn);
        deliverCaptureFrame(390, 844);
        c.remove();
        deliverCaptureFrame(390, 844);
        ::testing::internal::CaptureStderr();
        header("record");
        ASSERT_TRUE(finishRecording());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "CaptureStudio: finish failed No such file or directory\n");
        EXPECT_EQ(statusText(), c.status);
        EXPECT_TRUE(workspace.revealedFiles.empty());
        app->applicationWillTerminate();
        app.reset();
        run();
    }
}

// A disk that fills up cuts the movie short; what it kept plays, and the status says how much and
// where.
TEST_F(AppDelegateCommandsTest, ARecordingCutShortSaysWhatItKeptAndWhere) {
    launchWithStudio();
    std::vector<PixelBuffer> pictures;
    for (std::uint32_t seed = 0; seed < 8; ++seed) {
        auto frame = *PixelBuffer::make(160, 320);
        std::uint32_t state = seed * 2654435761u + 1;
        for (std::size_t i = 0; i < frame.dataSize(); ++i) {
            state = state * 1664525u + 1013904223u;
            frame.mutableData()[i] = static_cast<std::byte>(state >> 24);
        }
        pictures.push_back(frame);
    }
    const std::uint64_t start = monotonicNow();
    std::uint64_t time = start;
    const auto deliver = [&](int i) {
        app->handleCapturedFrame(pictures[static_cast<std::size_t>(i) % 8].repeated(time), nullptr, app->currentGeneration());
        time += 16'666'667;
    };
    deliver(0);
    run();
    header("record");
    ASSERT_TRUE(app->dock()->recordOn);
    // Frames the writer has no room for are left out; the clock goes on, so fragments follow.
    // The file grows by the writer's buffer, so its size alone does not tell that a whole
    // fragment is on disk: the disk fills once one plays.
    const auto movie = studioFile(".mov");
    std::error_code ignored;
    const auto aFragmentPlays = [&] {
        if (std::filesystem::file_size(movie, ignored) < 64 * 1024) return false;
        const auto kept = readMovie(movie);
        return kept && !kept->presentationTimes.empty();
    };
    for (int i = 1; i % 64 != 0 || !aFragmentPlays(); ++i) {
        ASSERT_LT(i, 1'000'000) << "no fragment on disk";
        deliver(i);
        if (i % 64 == 0) run();
        std::this_thread::yield();
    }
    {
        // The disk fills: the recording ends by itself at the first picture that is not written,
        // without a stop, and says so at once.
        const FileSizeLimit full(std::filesystem::file_size(movie));
        ::testing::internal::CaptureStderr();
        for (int i = 1; app->dock()->recordOn; ++i) {
            ASSERT_LT(i, 1'000'000) << "the recording went on past the full disk";
            deliver(i);
            if (i % 16 == 0) run();
            std::this_thread::yield();
        }
        ::testing::internal::GetCapturedStderr();
    }
    EXPECT_FALSE(studio->isRecording());
    EXPECT_EQ(redPixels(app->headerBar()->quickButton("record")->grab().toImage()), 0);
    const std::string status = statusText();
    const std::string prefix = "recording failed: File too large · nothing kept after ";
    const std::string suffix = " s · " + movie.filename().string() + " in " + studioFolder.path().string();
    ASSERT_EQ(status.rfind(prefix, 0), 0u) << status;
    ASSERT_GT(status.size(), prefix.size() + suffix.size()) << status;
    EXPECT_EQ(status.substr(status.size() - suffix.size()), suffix) << status;
    const double seconds = std::stod(status.substr(prefix.size(), status.size() - prefix.size() - suffix.size()));
    const auto kept = readMovie(movie);
    ASSERT_TRUE(kept);
    // From the first picture kept to the end of the last one, whose time on screen lasts until the
    // next frame the writer took.
    EXPECT_GE(seconds, kept->presentationTimes.back() - kept->presentationTimes.front() - 0.05);
    EXPECT_LE(seconds, static_cast<double>(time - start) / 1e9);
    EXPECT_GT(seconds, 0);
    EXPECT_EQ(workspace.revealedFiles, std::vector<std::filesystem::path>{movie});
    EXPECT_EQ(cutTexts(*app->status()), std::vector<std::string>{}) << "the cause and what it kept are not elided";
}

// The status line shows a failure whole in the window as it opens, its cause and its folder (it
// takes more lines, growing upwards inside the picture); and once the chip of a started recording
// has gone, the header's record button still says that it runs. Under each font set the test
// loads.
TEST_F(AppDelegateCommandsTest, TheStatusLineShowsAFailureWholeAndTheHeaderARunningRecording) {
    const auto folder = studioFolder.path() / "Desktop";
    for (const FontSet& fonts : fontSets()) {
        SCOPED_TRACE(fonts.name);
        const FontSetInForce inForce(fonts);
        ASSERT_EQ(inForce.missing(), "");
        std::filesystem::create_directory(folder);
        launchWithStudioIn(folder);
        EXPECT_EQ(contentSize().width(), 692);
        deliverCaptureFrame(390, 844);
        StatusChip& chip = *app->status();
        const auto shownWhole = [&] {
            EXPECT_TRUE(chip.isVisible());
            EXPECT_EQ(cutTexts(chip), std::vector<std::string>{}) << chip.text().toStdString();
            EXPECT_TRUE(chip.parentWidget()->rect().contains(chip.geometry()));
        };
        std::filesystem::remove(folder);
        header("screenshot");
        ASSERT_EQ(statusText(), "screenshot failed — cannot write in " + folder.string());
        shownWhole();
        header("record");
        ASSERT_EQ(statusText(), "record failed — cannot write in " + folder.string());
        shownWhole();
        std::filesystem::create_directory(folder);

        QWidget& record = *app->headerBar()->quickButton("record");
        EXPECT_EQ(redPixels(record.grab().toImage()), 0);
        header("record");
        // The phone goes on sending pictures while the chip fades.
        for (Nanoseconds waited{0}; waited <= StatusChip::messageDuration; waited += 100ms) {
            deliverCaptureFrame(390, 844);
            advance(90ms);
        }
        EXPECT_FALSE(chip.isVisible());
        EXPECT_GT(redPixels(record.grab().toImage()), 20) << "the record button shows the recording that runs";
        header("record");
        ASSERT_TRUE(finishRecording());
        ASSERT_EQ(statusText().rfind("saved · ", 0), 0u) << statusText();
        shownWhole();
        EXPECT_EQ(redPixels(record.grab().toImage()), 0);

        app->applicationWillTerminate();
        app.reset();
        run();
        std::filesystem::remove_all(folder);
    }
}

}  // namespace
}  // namespace tessaray::testing
