// Recording and playback in the window, end to end: the phone simulator, the real engine, and the
// controller in this process with the workflow services the program builds. What the phone
// received while the user worked is what it receives again when the workflow plays.
#include "Platform/Capture/SimulatorCaptureSystem.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/FakeBeeper.h"
#include "Platform/Desktop/FakeSleepWakeSource.h"
#include "Platform/Desktop/FakeWorkspace.h"
#include "TessarayApp/App/AppDelegate.h"
#include "TessarayApp/App/LiveVideoSources.h"
#include "TessarayApp/App/QtMainExecutor.h"
#include "TessarayApp/Workflows/WorkflowCoding.h"
#include "TessarayApp/WorkflowsUI/WorkflowSidebarServices.h"
#include "TestSupport/EngineProcess.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/FreePort.h"
#include "TestSupport/SimulatorProcess.h"
#include "TestSupport/TempDir.h"
#include "WorkflowsUITestSupport.h"

#include "PhoneModel.h"

#include <QKeyEvent>
#include <QTest>

#include <gtest/gtest.h>

namespace tessaray::testing {
namespace {

using nlohmann::json;

class SimulatorWorkflowTest : public ::testing::Test {
protected:
    SimulatorWorkflowTest()
        : environment_({"TESSARAY_ENGINE", "TESSARAY_RSD_PATH", "TESSARAY_HID_SOCK", "TESSARAY_VIDEO_SOCK",
                        "TESSARAY_VIDEO_SHM", "TESSARAY_RCTL", "TESSARAY_NATIVE", "TESSARAY_API_PORT",
                        "USBMUXD_SOCKET_ADDRESS", "TESSARAY_KB_PHONE"}) {
        UserDefaults::setStandard(UserDefaults::inMemory());
        // The layout the simulated phone types with, so that playback types the recorded text.
        environment_.set("TESSARAY_KB_PHONE", "us");
    }
    ~SimulatorWorkflowTest() override {
        if (app) app->applicationWillTerminate();
        bootQueue_->shutdown();
        app.reset();
        services_.reset();
        mainExecutor_->shutdown();
        UserDefaults::setStandard(nullptr);
    }

    void launch() {
        if (tessarayEnginePath().empty() || phoneSimulatorPath().empty()) GTEST_SKIP() << "this build has no engine or simulator";
        const std::string captureSocket = folder_.file("capture");
        simulator_ = std::make_unique<SimulatorProcess>(std::vector<std::string>{
            "--width", "390", "--height", "844", "--fps", "30", "--keyboard", "us", "--capture-socket", captureSocket});
        environment_.set("USBMUXD_SOCKET_ADDRESS", simulator_->usbmuxSocketAddress());
        environment_.set("TESSARAY_ENGINE", tessarayEnginePath());
        environment_.set("TESSARAY_RSD_PATH", folder_.file("rsd.json"));
        environment_.set("TESSARAY_HID_SOCK", folder_.file("hid.sock"));
        environment_.set("TESSARAY_VIDEO_SOCK", folder_.file("video.sock"));
        environment_.set("TESSARAY_VIDEO_SHM", folder_.file("video.shm"));

        services_ = std::make_shared<WorkflowSidebarServices>(desk_.dependencies(*mainExecutor_, recorder_, player_));

        AppDelegate::Dependencies dependencies;
        dependencies.workspace = &workspace_;
        dependencies.sleepWake = &sleepWake_;
        dependencies.beeper = &beeper_;
        dependencies.mainExecutor = mainExecutor_;
        dependencies.bootExecutor = bootQueue_;
        dependencies.video = LiveVideoSources::make();
        dependencies.captureSystem = std::make_shared<SimulatorCaptureSystem>(SimulatorCaptureSystem::Options{captureSocket});
        dependencies.neighbours.workflows = services_;
        AppArgs args;
        args.udid = std::string(SimulatorProcess::udid);
        args.httpPort = freeLoopbackPort() - 1;
        app = AppDelegate::create(args, std::move(dependencies));
        app->applicationDidFinishLaunching();
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->didRevealMirror(); }, 40000)) << app->connectionState().title();
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->mirrorView()->videoSize() == (Size{390, 844}); }, 5000));
        ASSERT_TRUE(phoneBecomes([](const json& state) { return state["frontApp"] == "com.apple.springboard"; }));
    }

    PathBar* bar() const { return app->window()->findChild<PathBar*>(); }
    std::string barStatus() const { return bar()->statusLabel()->text().toStdString(); }
    json phoneState() { return simulator_->control({{"op", "state"}})["state"]; }
    bool phoneBecomes(const std::function<bool(const json&)>& condition) {
        return QTest::qWaitFor([&] { return condition(phoneState()); }, 15000);
    }
    std::uint64_t nextEvent() { return simulator_->control({{"op", "events"}})["next"].get<std::uint64_t>(); }

    // The phone's input between two points of its event log, as a sequence to compare: touches
    // and key reports, repeats of one touch phase or one key state as one, empty key reports
    // (the keyboard resets) left out; with the first contact's point.
    struct Input {
        std::vector<std::string> sequence;
        std::optional<std::pair<int, int>> firstContact;
    };
    Input inputBetween(std::uint64_t since, std::uint64_t until) {
        Input input;
        const json events = simulator_->control({{"op", "events"}, {"since", since}, {"limit", 4096}})["events"];
        for (const json& event : events) {
            if (event["seq"].get<std::uint64_t>() > until) break;
            std::string entry;
            if (event["kind"] == "hid.touch") {
                entry = "touch " + event["phase"].get<std::string>();
                if (!input.firstContact) input.firstContact = {event["x"].get<int>(), event["y"].get<int>()};
            } else if (event["kind"] == "hid.keyboard" && !event["usages"].empty()) {
                entry = "keys " + event["usages"].dump();
            } else if (event["kind"] == "hid.button") {
                entry = "button " + event["usage"].dump() + (event["down"].get<bool>() ? " down" : " up");
            } else {
                continue;
            }
            if (input.sequence.empty() || input.sequence.back() != entry) input.sequence.push_back(entry);
        }
        return input;
    }

    void click(QPoint at) {
        QTest::mousePress(app->mirrorView(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(app->mirrorView(), Qt::LeftButton, {}, at, 30);
    }
    // As X11 delivers keys: the evdev code plus 8 as the native scan code.
    void typeKey(int key, std::uint32_t evdevCode, const QString& text) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, evdevCode + 8, 0, 0, text);
        QCoreApplication::sendEvent(app->mirrorView(), &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, evdevCode + 8, 0, 0, text);
        QCoreApplication::sendEvent(app->mirrorView(), &release);
    }

    EnvironmentScope environment_;
    TestLibrary library_;
    TempDir folder_;
    FakeWorkspace workspace_;
    FakeSleepWakeSource sleepWake_;
    FakeBeeper beeper_;
    WiringDesk desk_;
    std::unique_ptr<SimulatorProcess> simulator_;
    std::shared_ptr<QtMainExecutor> mainExecutor_ = std::make_shared<QtMainExecutor>();
    std::shared_ptr<SerialQueue> bootQueue_ = std::make_shared<SerialQueue>("tessaray.test.boot");
    std::shared_ptr<WorkflowRecorder> recorder_ = WorkflowRecorder::create(*mainExecutor_, SystemClock::shared());
    std::shared_ptr<WorkflowPlayer> player_ = WorkflowPlayer::create(*mainExecutor_);
    std::shared_ptr<WorkflowSidebarServices> services_;
    std::shared_ptr<AppDelegate> app;
    const phonesim::PhoneModel phone_{phonesim::PhoneConfig{}};
};

TEST_F(SimulatorWorkflowTest, TapsAndTypingRecordedInTheWindowPlayBackToThePhone) {
    launch();
    if (IsSkipped() || HasFatalFailure()) return;
    bar()->setFieldName("Notes hi1");
    bar()->recordButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder_->isRecording(); }, 5000)) << barStatus();

    const std::uint64_t recordingFrom = nextEvent();
    const auto icon = phone_.iconCenter(std::string(phonesim::PhoneModel::textAppBundleIdentifier));
    ASSERT_TRUE(icon);
    const auto point = app->mirrorView()->contentPoint(icon->x / 65535.0, icon->y / 65535.0);
    ASSERT_TRUE(point);
    click(QPoint(static_cast<int>(std::lround(point->x)), static_cast<int>(std::lround(point->y))));
    ASSERT_TRUE(phoneBecomes([](const json& state) {
        return state["frontApp"] == std::string(phonesim::PhoneModel::textAppBundleIdentifier);
    }));
    // KEY_H, KEY_I, KEY_1.
    typeKey(Qt::Key_H, 35, QStringLiteral("h"));
    typeKey(Qt::Key_I, 23, QStringLiteral("i"));
    typeKey(Qt::Key_1, 2, QStringLiteral("1"));
    ASSERT_TRUE(phoneBecomes([](const json& state) { return state["typedText"] == "hi1"; })) << phoneState()["typedText"];
    // The typing becomes one step once it has paused.
    QTest::qWait(700);
    const std::uint64_t recordingTo = nextEvent();
    bar()->recordButton()->click();
    ASSERT_FALSE(recorder_->isRecording());
    ASSERT_TRUE(library_.has("Notes hi1")) << barStatus();
    const Workflow saved = WorkflowStore::load(WorkflowStore::url("Notes hi1"));
    std::vector<WorkflowStep::Kind> kinds;
    for (const auto& step : saved.steps)
        if (step.kind != WorkflowStep::Kind::wait) kinds.push_back(step.kind);
    EXPECT_EQ(kinds, (std::vector{WorkflowStep::Kind::tap, WorkflowStep::Kind::type})) << WorkflowCoding::encode(saved);
    EXPECT_EQ(barStatus(), "Saved · " + std::to_string(saved.steps.size()) + " steps");

    app->control()->button("home", "press");
    ASSERT_TRUE(phoneBecomes([](const json& state) { return state["frontApp"] == "com.apple.springboard"; }));
    const std::uint64_t playbackFrom = nextEvent();
    bar()->playButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return barStatus() == "Completed"; }, 20000)) << barStatus();
    EXPECT_EQ(phoneState()["frontApp"], std::string(phonesim::PhoneModel::textAppBundleIdentifier));
    EXPECT_TRUE(app->deviceActionGate().allowsManualInput());
    QTest::qWait(300);
    const std::uint64_t playbackTo = nextEvent();

    const Input recorded = inputBetween(recordingFrom, recordingTo);
    const Input played = inputBetween(playbackFrom, playbackTo);
    EXPECT_EQ(played.sequence, recorded.sequence);
    EXPECT_EQ(recorded.sequence.front(), "touch contact") << ::testing::PrintToString(recorded.sequence);
    ASSERT_TRUE(recorded.firstContact && played.firstContact);
    // The tap lands where the click did, within the rounding of a window point.
    EXPECT_NEAR(played.firstContact->first, recorded.firstContact->first, 400);
    EXPECT_NEAR(played.firstContact->second, recorded.firstContact->second, 400);
}

}  // namespace
}  // namespace tessaray::testing
