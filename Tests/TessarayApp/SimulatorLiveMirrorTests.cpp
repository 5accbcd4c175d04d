// The live mirror end to end: the phone simulator, the real engine and the controller in this
// process on the offscreen platform, with the real frame sources. The simulator stamps every frame
// in its bottom-left corner; the stamps read back from the window's picture must advance.
#include "AppFakes.h"
#include "CutTexts.h"
#include "ProcessAppFixture.h"
#include "RenderedContrast.h"
#include "TessarayApp/App/SessionTexts.h"
#include "TessarayApp/Chrome/ControlCenterDock.h"
#include "TessarayApp/Chrome/DeviceHubHeaderBar.h"
#include "TessarayApp/Chrome/StatusChip.h"
#include "TestSupport/MovieFile.h"

#include "PhoneModel.h"

#include <QImage>
#include <QWheelEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;

class SimulatorLiveMirrorTest : public ProcessAppTest {
protected:
    SimulatorLiveMirrorTest() : ProcessAppTest({"TESSARAY_RCTL", "TESSARAY_NATIVE", "TESSARAY_API_PORT"}) {
        collectSanitizerReports();
    }

    // The simulator at its default screen size, with or without its capture socket, and the
    // controller booting its phone.
    void launch(bool withCapture) {
        startMirroredPhone(withCapture);
        if (IsSkipped()) return;
        AppDelegate::Dependencies dependencies = mirrorDependencies();
        dependencies.captureStudio = studio_;
        launchOnSimulator(std::move(dependencies));
    }

    // The frame number in the corner of the picture the view draws now; 0 when none can be read.
    std::uint64_t drawnFrameNumber() const {
        FrameView* view = app->mirrorView();
        const Size video = view->videoSize();
        const auto topLeft = view->contentPoint(0, 0);
        const auto bottomRight = view->contentPoint(1, 1);
        if (!topLeft || !bottomRight || video.width < 64 || video.height < 40) return 0;
        const QImage window = view->grab().toImage();
        const qreal scale = window.devicePixelRatio();
        const QRectF picture(QPointF(topLeft->x * scale, topLeft->y * scale), QPointF(bottomRight->x * scale, bottomRight->y * scale));
        // Back to the phone's own pixels, where the simulator drew its blocks.
        const QImage phone = window.copy(picture.toAlignedRect())
                                 .scaled(static_cast<int>(video.width), static_cast<int>(video.height), Qt::IgnoreAspectRatio,
                                         Qt::SmoothTransformation)
                                 .convertToFormat(QImage::Format_RGB32);
        const auto stamp = phonesim::PhoneModel::readFrameStamp(phone.constBits(), phone.width(), phone.height(),
                                                                static_cast<int>(phone.bytesPerLine()));
        return stamp ? stamp->frameNumber : 0;
    }

    // Distinct frame numbers read from the window, in the order they were seen, until `wanted` of
    // them or `limit` (a slow machine, or a sanitizer build, draws far fewer frames a second).
    std::vector<std::uint64_t> drawnFrameNumbers(std::size_t wanted, std::chrono::milliseconds limit) {
        std::vector<std::uint64_t> seen;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (seen.size() < wanted && std::chrono::steady_clock::now() < end) {
            QTest::qWait(100);
            const std::uint64_t number = drawnFrameNumber();
            if (number != 0 && (seen.empty() || seen.back() != number)) seen.push_back(number);
        }
        return seen;
    }

    // Connected with one of `codecs`, and the stamps in the window's picture advance.
    void expectTheScreenAdvances(const std::set<std::string>& codecs) {
        awaitRevealedMirror();
        if (HasFatalFailure()) return;
        const auto connected = [&] {
            const auto* state = std::get_if<ConnectionState::Connected>(&app->connectionState().value());
            return state && codecs.contains(state->codec);
        };
        ASSERT_TRUE(QTest::qWaitFor(connected, 10000)) << app->connectionState().title() << " with " << [&] {
            const auto* state = std::get_if<ConnectionState::Connected>(&app->connectionState().value());
            return state ? state->codec : std::string("no codec");
        }();
        const auto numbers = drawnFrameNumbers(5, 20000ms);
        ASSERT_GE(numbers.size(), 3u) << "frame numbers read from the window: " << ::testing::PrintToString(numbers);
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << ::testing::PrintToString(numbers);
    }

    // The window's point over a phone touch point.
    QPoint windowPoint(phonesim::TouchPoint touch) {
        const auto point = app->mirrorView()->contentPoint(touch.x / 65535.0, touch.y / 65535.0);
        EXPECT_TRUE(point);
        if (!point) return {};
        return {static_cast<int>(std::lround(point->x)), static_cast<int>(std::lround(point->y))};
    }
    // A click on the app's home-screen icon, and the app in front.
    void openApp(std::string_view bundleIdentifier) {
        const auto icon = phone_.iconCenter(std::string(bundleIdentifier));
        ASSERT_TRUE(icon);
        const QPoint click = windowPoint(*icon);
        FrameView* view = app->mirrorView();
        QTest::mousePress(view, Qt::LeftButton, {}, click);
        QTest::mouseRelease(view, Qt::LeftButton, {}, click, 30);
        ASSERT_TRUE(phoneStateBecomes([&](const nlohmann::json& state) { return state["frontApp"] == std::string(bundleIdentifier); }))
            << phoneState()["frontApp"];
    }
    // Wheel notches as X11 reports them, toward the user for positive counts.
    void turnWheel(QPoint at, int notchesTowardsTheUser) {
        FrameView* view = app->mirrorView();
        QWheelEvent wheel(at, view->mapToGlobal(QPointF(at)), QPoint(), QPoint(0, -120 * notchesTowardsTheUser),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(view, &wheel);
    }
    // The mirror up, the phone's picture at its size and the home screen in front.
    void awaitThePhone() {
        awaitThePhonesPicture();
        if (HasFatalFailure()) return;
        ASSERT_EQ(phoneState()["frontApp"], "com.apple.springboard");
    }
    // The phone's app in front, opened with a click on the mirror of a freshly launched phone.
    void launchAndOpenApp(std::string_view bundleIdentifier) {
        launch(true);
        if (IsSkipped()) return;
        awaitThePhone();
        if (HasFatalFailure()) return;
        openApp(bundleIdentifier);
    }

    // A writer fast enough for the phone's size: the movie's size follows the machine's measured
    // writer, which a loaded machine makes smaller, and these tests are about the window.
    std::shared_ptr<CaptureStudio> studio_ =
        CaptureStudio::create(CaptureStudio::Options{folder_.path(), mainExecutor_.get(), {}, HevcMovieWriter::Speed{0, 1e-12}});
    const phonesim::PhoneModel phone_{phonesim::PhoneConfig{}};
};

TEST_F(SimulatorLiveMirrorTest, TheScreenCaptureDrawsThePhoneWhileTheEnginesFramesAreAcknowledged) {
    launch(true);
    if (IsSkipped()) return;
    // The reveal and the capture's activation both apply connected; the later one wins.
    expectTheScreenAdvances({"screen capture", "screen · Tessaray Simulator"});
    EXPECT_TRUE(app->mirrorView()->continuousCapture());
    EXPECT_TRUE(FrameRouter::isFresh(app->frameRouter().lastCaptureNs(), monotonicNow()));
}

TEST_F(SimulatorLiveMirrorTest, TheTelemetryPanelShowsTheLiveSession) {
    launch(true);
    if (IsSkipped()) return;
    awaitThePhone();
    DeviceTelemetryPanel* panel = app->telemetryPanel();
    ASSERT_NE(panel, nullptr);
    const auto row = [&](const char* label) {
        for (const auto& [name, value] : panel->detailRows()) {
            if (name == QString::fromUtf8(label)) return value.toStdString();
        }
        return std::string();
    };
    // The panel's own start figures give way to the session's at its next poll. The session runs
    // on the phone's control peer, which the simulator also lists on the network.
    ASSERT_NE(app->session(), nullptr);
    const std::string link = app->session()->device().connectionType;
    ASSERT_TRUE(QTest::qWaitFor([&] { return row("HID Tunnel") == link; }, 5000)) << row("HID Tunnel");
    // The capture may take over from the engine's video after a poll: the next poll shows it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return row("Video Pipeline") == app->codecLabel(); }, 5000))
        << row("Video Pipeline") << " against " << app->codecLabel();
    EXPECT_EQ(row("Keyboard Map"), "auto");
    EXPECT_EQ(row("HTTP API Server"), "Offline");
    EXPECT_EQ(panel->resolutionChip()->valueLabel()->text().toStdString(), "390×844");
    EXPECT_EQ(panel->linkChip()->valueLabel()->text().toStdString(), link == "USB" ? "USB" : "Network");
    // The simulator draws 30 frames a second; the mirror shows no more than it gets. The phone
    // sends a picture when it draws, so a second that holds a late picture and the ones that
    // catch up after it counts one or two more.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->fpsChip()->valueLabel()->text().toInt() > 0; }, 5000));
    EXPECT_LE(panel->fpsChip()->valueLabel()->text().toInt(), 33);
}

TEST_F(SimulatorLiveMirrorTest, WithoutTheCaptureTheEnginesVideoDrawsThePhone) {
    launch(false);
    if (IsSkipped()) return;
    expectTheScreenAdvances({"rako3"});
    EXPECT_FALSE(app->mirrorView()->continuousCapture());
    EXPECT_EQ(app->frameRouter().lastCaptureNs(), 0u);
}

// Every geometry a widget takes, from its resizes and moves.
class GeometryLog final : public QObject {
public:
    explicit GeometryLog(QWidget* widget) : widget_(widget) { widget->installEventFilter(this); }
    std::vector<QRect> seen;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Move) seen.push_back(widget_->geometry());
        return false;
    }

private:
    QWidget* widget_;
};

// A still phone goes away and comes back, then turns to landscape and back: the header keeps its
// height and the picture its place all along, the window comes back where it was and as large,
// and a click on the same point of the window reaches the same point of the phone.
TEST_F(SimulatorLiveMirrorTest, ThePictureAndTheWindowKeepTheirPlaceAcrossAPhonesGoingAndATurn) {
    startMirroredPhone(true, {"--frame-stamp", "off"});
    if (IsSkipped()) return;
    // The screen of make run's X server, where the window opens at its default size.
    AppDelegate::Dependencies dependencies = mirrorDependencies();
    dependencies.availableArea = [] { return QRect(0, 0, 1600, 1200); };
    launchOnSimulator(std::move(dependencies));
    awaitThePhone();
    if (HasFatalFailure()) return;
    DeviceHubHeaderBar& header = *app->headerBar();
    const auto pill = [&] { return header.linkBadgeLabel()->text().toStdString(); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return pill().find("Live") != std::string::npos; }, 20000)) << pill();
    QWidget& content = *app->contentView();
    // A point of the window over the middle of the picture.
    const QPoint spot = app->mirrorView()->mapTo(&content, app->mirrorView()->rect().center());
    std::int64_t since = 0;
    // One click there, and the first contact the phone takes: every input reaches the phone whole,
    // the first after its coming back too. What the phone logged of the touches is kept for the
    // failure message.
    std::string touchesSeen;
    const auto touchAtSpot = [&]() -> std::optional<std::pair<int, int>> {
        std::optional<std::pair<int, int>> contact;
        touchesSeen.clear();
        const QPoint at = app->mirrorView()->mapFrom(&content, spot);
        QTest::mousePress(app->mirrorView(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(app->mirrorView(), Qt::LeftButton, {}, at, 30);
        // Every entry logged since the last look, page by page, until the click's contact.
        static_cast<void>(QTest::qWaitFor(
            [&] {
                for (;;) {
                    const nlohmann::json reply = simulator_->control({{"op", "events"}, {"since", since}});
                    if (reply["events"].empty()) break;
                    for (const auto& entry : reply["events"]) {
                        if (entry["kind"] != "hid.touch") continue;
                        touchesSeen += entry.dump() + "\n";
                        if (!contact && entry["phase"] != "release") contact.emplace(entry["x"].get<int>(), entry["y"].get<int>());
                    }
                    since = reply["next"].get<std::int64_t>();
                }
                return contact.has_value();
            },
            10000));
        return contact;
    };
    // Within a phone pixel: a turn gives the stage the picture's own aspect, which places the
    // picture a fraction of a point apart.
    const auto samePhonePixel = [](std::optional<std::pair<int, int>> a, std::pair<int, int> b) {
        return a && std::abs(a->first - b.first) * 390 < 65535 && std::abs(a->second - b.second) * 844 < 65535;
    };
    const auto first = touchAtSpot();
    ASSERT_TRUE(first) << touchesSeen;
    // Back to the home screen, which the spot may have left.
    app->dock()->button("home")->click();
    ASSERT_TRUE(phoneStateBecomes([](const nlohmann::json& state) { return state["frontApp"] == "com.apple.springboard"; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pill().find("Live") != std::string::npos; }, 20000)) << pill();
    const QRect window = app->window()->geometry();
    const QRect headerPlace = header.geometry();
    const QRect stagePlace = app->stage()->geometry();

    {
        const GeometryLog headerLog(&header);
        const GeometryLog stageLog(app->stage());
        simulator_->restart();
        ASSERT_TRUE(QTest::qWaitFor([&] { return pill().find("Live") == std::string::npos; }, 20000)) << "the phone never went";
        ASSERT_TRUE(QTest::qWaitFor([&] { return pill().find("Live") != std::string::npos; }, 40000)) << pill();
        EXPECT_EQ(headerLog.seen, std::vector<QRect>{}) << "the header took another height: " << pill();
        EXPECT_EQ(stageLog.seen, std::vector<QRect>{});
    }
    // The phone that came back keeps a log of its own, and takes touches once the engine's link
    // to it has set up its keyboard again.
    since = 0;
    ASSERT_TRUE(phoneStateBecomes([](const nlohmann::json& state) { return state["counters"]["keyboardServices"].get<int>() > 0; },
                                  40000));
    EXPECT_EQ(touchAtSpot(), first) << touchesSeen;
    app->dock()->button("home")->click();

    ASSERT_EQ(simulator_->control({{"op", "fault"}, {"name", "videoSize"}, {"width", 844}, {"height", 390}})["ok"], true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->window()->width() > window.width(); }, 20000)) << "no landscape fit";
    ASSERT_EQ(simulator_->control({{"op", "clearFaults"}})["ok"], true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->mirrorView()->videoSize() == (Size{390, 844}); }, 20000));
    // Past the time a resize of the user's would take to settle.
    QTest::qWait(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(AppDelegate::resizeSettle).count()) + 200);
    EXPECT_EQ(app->window()->geometry(), window);
    EXPECT_EQ(header.geometry(), headerPlace);
    EXPECT_EQ(app->stage()->geometry(), stagePlace);
    const auto turned = touchAtSpot();
    EXPECT_TRUE(samePhonePixel(turned, *first)) << ::testing::PrintToString(turned) << " against " << ::testing::PrintToString(*first)
                                                << "\n" << touchesSeen;
}

TEST_F(SimulatorLiveMirrorTest, AClickOnAnIconOpensItsAppAndTheKeysTypeIntoItsField) {
    launchAndOpenApp(phonesim::PhoneModel::textAppBundleIdentifier);
    if (IsSkipped() || HasFatalFailure()) return;

    // KEY_H, KEY_I, KEY_1.
    typeKey(Qt::Key_H, 35, QStringLiteral("h"));
    typeKey(Qt::Key_I, 23, QStringLiteral("i"));
    typeKey(Qt::Key_1, 2, QStringLiteral("1"));
    EXPECT_TRUE(phoneStateBecomes([](const nlohmann::json& state) { return state["typedText"] == "hi1"; }))
        << phoneState()["typedText"];
}

// A notch is a short drag on the phone, not a tap: the list scrolls and no row is chosen; a run
// of notches scrolls as far again for each notch.
TEST_F(SimulatorLiveMirrorTest, WheelNotchesScrollTheListWithoutChoosingARow) {
    launchAndOpenApp(phonesim::PhoneModel::listAppBundleIdentifier);
    if (IsSkipped() || HasFatalFailure()) return;
    const auto row = phone_.listRowCenter(6);
    ASSERT_TRUE(row);
    const QPoint over = windowPoint(*row);
    const auto scrolled = [&] { return phoneState()["phone"]["listScrollPx"].get<int>(); };
    const auto fingerUp = [&] { return !phoneState()["finger"]["down"].get<bool>(); };

    turnWheel(over, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return scrolled() > 0 && fingerUp(); }, 10000)) << phoneState()["phone"];
    const int oneNotch = scrolled();
    EXPECT_EQ(phoneState()["phone"]["selectedListRow"], -1);

    for (int notch = 0; notch < 3; ++notch) turnWheel(over, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return scrolled() > oneNotch && fingerUp(); }, 10000)) << phoneState()["phone"];
    EXPECT_NEAR(scrolled(), 4 * oneNotch, 4) << "one notch scrolled " << oneNotch;
    EXPECT_EQ(phoneState()["phone"]["selectedListRow"], -1);
}

// The settings panel's Done reopens the running capture at the chosen rate, and the performance
// panel reads the live sources.
TEST_F(SimulatorLiveMirrorTest, SettingsDoneReopensTheCaptureAtTheNewRateAndThePerformancePanelReadsItsFigures) {
    // Done writes the settings' variables into the environment.
    const EnvironmentScope settingsVariables({"TESSARAY_CAPTURE_FPS", "TESSARAY_KB_PHONE", "TESSARAY_LANDSCAPE", "TESSARAY_HID_ORIENT"});
    launch(true);
    if (IsSkipped()) return;
    awaitThePhone();
    if (HasFatalFailure()) return;
    const auto captureStarts = [&] {
        std::vector<std::int64_t> periods;
        const nlohmann::json reply = simulator_->control({{"op", "events"}});
        for (const auto& entry : reply["events"])
            if (entry["kind"] == "capture.start") periods.push_back(entry["periodNs"].get<std::int64_t>());
        return periods;
    };
    // The engine's video can reveal the phone before the capture has started.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !captureStarts().empty(); }, 10000));
    const std::size_t startsBefore = captureStarts().size();
    EXPECT_EQ(captureStarts().back(), 1'000'000'000 / 120);

    app->menuAction(QStringLiteral("Settings…"))->trigger();
    ASSERT_NE(app->settingsPanel(), nullptr);
    SettingsPanel* settings = app->settingsPanel();
    settings->fpsPopup()->setCurrentIndex(settings->fpsPopup()->findData(60));
    QTest::mouseClick(settings->done(), Qt::LeftButton);
    EXPECT_EQ(app->status()->text().toStdString(), "settings saved · 60 fps · auto");
    ASSERT_TRUE(QTest::qWaitFor([&] { return captureStarts().size() > startsBefore; }, 10000));
    EXPECT_EQ(captureStarts().back(), 1'000'000'000 / 60);
    expectTheScreenAdvances({"screen capture", "screen · Tessaray Simulator"});

    app->menuAction(QStringLiteral("Performance…"))->trigger();
    ASSERT_NE(app->performancePanel(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return app->performancePanel()->grid()->isVisible(); }, 2000));
    const DiagnosticsReport report = app->makeDiagnostics();
    EXPECT_EQ(report.videoTransport, "Screen capture device");
    EXPECT_EQ(report.inputTransport, "Engine input socket (HID)");
    EXPECT_TRUE(report.engineAlive);
    EXPECT_FALSE(report.captureStalled);
    EXPECT_GT(report.captureFps, 0);
    EXPECT_EQ(report.targetFps, 60);
    EXPECT_EQ(report.udid, SimulatorProcess::udid);

    // One panel at a time: settings opened over the performance panel replaces it, and the other
    // way round.
    app->menuAction(QStringLiteral("Settings…"))->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return app->settingsPanel() != nullptr && app->performancePanel() == nullptr; }, 5000));
    app->menuAction(QStringLiteral("Performance…"))->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return app->settingsPanel() == nullptr && app->performancePanel() != nullptr; }, 5000));
}

// The dock drives the phone; the header's buttons shoot and record what the capture shows.
TEST_F(SimulatorLiveMirrorTest, TheDockDrivesThePhoneAndTheHeaderShootsAndRecordsIt) {
    launchAndOpenApp(phonesim::PhoneModel::listAppBundleIdentifier);
    if (IsSkipped() || HasFatalFailure()) return;
    const auto overlay = [&] { return phoneState()["phone"]["overlay"].get<std::string>(); };

    app->dock()->button("home")->click();
    EXPECT_TRUE(phoneStateBecomes([](const nlohmann::json& state) { return state["frontApp"] == "com.apple.springboard"; }));
    const int volume = phoneState()["phone"]["volume"].get<int>();
    app->dock()->button("volume-down")->click();
    EXPECT_TRUE(phoneStateBecomes([&](const nlohmann::json& state) { return state["phone"]["volume"].get<int>() < volume; }));
    app->dock()->button("apps")->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return overlay() == "switcher"; }, 10000)) << overlay();
    app->dock()->button("home")->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return overlay() == "none"; }, 10000)) << overlay();

    app->headerBar()->quickButton("screenshot")->click();
    ASSERT_EQ(workspace_.revealedFiles.size(), 1u) << app->status()->text().toStdString();
    const auto screenshot = workspace_.revealedFiles[0];
    EXPECT_EQ(app->status()->text().toStdString(),
              "screenshot · " + screenshot.filename().string() + " in " + screenshot.parent_path().string());
    EXPECT_EQ(QImage(QString::fromStdString(screenshot.string())).size(), QSize(390, 844));

    QAbstractButton& record = *app->headerBar()->quickButton("record");
    const auto recordingFrom = std::chrono::steady_clock::now();
    record.click();
    ASSERT_TRUE(app->dock()->recordOn) << app->status()->text().toStdString();
    // Once its chip has gone, the header's record button still shows the recording that runs.
    QTest::qWait(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(StatusChip::messageDuration).count()) + 500);
    EXPECT_FALSE(app->status()->isVisible());
    EXPECT_GT(redPixels(record.grab().toImage()), 20);
    const double recordedFor =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - recordingFrom).count();
    record.click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->dock()->recordOn; }, 30000));
    ASSERT_EQ(workspace_.revealedFiles.size(), 2u) << app->status()->text().toStdString();
    EXPECT_EQ(app->status()->text().toStdString(), "saved · " + workspace_.revealedFiles[1].filename().string() + " in " +
                                                       workspace_.revealedFiles[1].parent_path().string());
    // The line is shown whole, its file and folder too.
    EXPECT_EQ(cutTexts(*app->status()), std::vector<std::string>{});
    EXPECT_EQ(redPixels(record.grab().toImage()), 0);
    const PlayedMovie played = playMovie(workspace_.revealedFiles[1]);
    EXPECT_TRUE(played.playsCleanly()) << played.probeErrors << played.decodeErrors;
    EXPECT_EQ(played.codecTag, "hvc1");
    const auto movie = readMovie(workspace_.revealedFiles[1]);
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->width, 390);
    EXPECT_EQ(movie->height, 844);
    EXPECT_GE(movie->frames, 5);
    // It plays for the time it was recorded, never longer; a busy machine may deliver its last
    // pictures late, but a movie timed at another rate plays for a fraction or a multiple of it.
    EXPECT_GT(movie->durationSeconds, 0.6 * recordedFor) << recordedFor << " s recorded";
    EXPECT_LT(movie->durationSeconds, recordedFor + 0.5) << recordedFor << " s recorded";
}

// The engine this process started (its child named TessarayEngine), or none.
std::optional<pid_t> childEngine() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
        const std::string command = line.substr(open + 1, close - open - 1);
        const pid_t parent = static_cast<pid_t>(std::stol(line.substr(close + 4)));
        if (command == "TessarayEngine" && parent == ::getpid()) return static_cast<pid_t>(std::stol(name));
    }
    return std::nullopt;
}

// A click on the window while the engine is stopped would reach the phone when the engine runs
// again, seconds late, as a tap of no length: it is dropped, and the status line says so.
TEST_F(SimulatorLiveMirrorTest, AClickWhileTheEngineIsStoppedIsDroppedNotSentLate) {
    launch(true);
    if (IsSkipped()) return;
    awaitThePhone();
    if (HasFatalFailure()) return;
    const std::optional<pid_t> engine = childEngine();
    ASSERT_TRUE(engine);
    const auto touchesSince = [&](std::int64_t since) {
        std::vector<nlohmann::json> touches;
        for (;;) {
            const nlohmann::json reply = simulator_->control({{"op", "events"}, {"since", since}});
            if (reply["events"].empty()) return touches;
            for (const auto& entry : reply["events"])
                if (entry["kind"] == "hid.touch") touches.push_back(entry);
            since = reply["next"].get<std::int64_t>();
        }
    };
    // The log's end so far.
    std::int64_t since = 0;
    for (nlohmann::json reply; !(reply = simulator_->control({{"op", "events"}, {"since", since}}))["events"].empty();)
        since = reply["next"].get<std::int64_t>();

    ASSERT_EQ(::kill(*engine, SIGSTOP), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->session() || !app->session()->isAlive(); }, 10000));
    const QPoint click = windowPoint(phonesim::TouchPoint{20000, 40000});
    FrameView* view = app->mirrorView();
    QTest::mousePress(view, Qt::LeftButton, {}, click);
    QTest::mouseRelease(view, Qt::LeftButton, {}, click, 30);
    EXPECT_EQ(app->status()->text().toStdString(), std::string(SessionTexts::windowInputDropped));
    QTest::qWait(2000);
    ASSERT_EQ(::kill(*engine, SIGCONT), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->session() && app->session()->isAlive(); }, 30000));
    // A click after it goes out: once it is at the phone, so would the first one be.
    QTest::mousePress(view, Qt::LeftButton, {}, click);
    QTest::mouseRelease(view, Qt::LeftButton, {}, click, 30);
    std::vector<nlohmann::json> touches;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            touches = touchesSince(since);
            return !touches.empty() && touches.back()["phase"] == "release";
        },
        20000));
    int downs = 0;
    bool down = false;
    for (const auto& touch : touches) {
        const bool contact = touch["phase"] == "contact";
        if (contact && !down) ++downs;
        down = contact;
    }
    EXPECT_EQ(downs, 1) << nlohmann::json(touches).dump();
}

}  // namespace
}  // namespace tessaray::testing
