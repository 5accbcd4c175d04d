// Recording and playback in the window, end to end: the phone simulator, the real engine, and the
// controller in this process with the workflow services the program builds. What the phone
// received while the user worked is what it receives again when the workflow plays.
#include "TessarayApp/ProcessAppFixture.h"
#include "TessarayApp/Workflows/WorkflowCoding.h"
#include "TessarayApp/Workflows/WorkflowTiming.h"
#include "TessarayApp/WorkflowsUI/WorkflowLiveStrip.h"
#include "TessarayApp/WorkflowsUI/WorkflowSidebarServices.h"
#include "WorkflowsUITestSupport.h"

#include "PhoneModel.h"

#include <QTest>

#include <algorithm>

#include <gtest/gtest.h>

namespace tessaray::testing {
namespace {

using nlohmann::json;

class SimulatorWorkflowTest : public ProcessAppTest {
protected:
    SimulatorWorkflowTest() : ProcessAppTest({"TESSARAY_RCTL", "TESSARAY_NATIVE", "TESSARAY_API_PORT", "TESSARAY_KB_PHONE"}) {}
    ~SimulatorWorkflowTest() override {
        closeApp();
        services_.reset();
    }

    // The phone types with `layout`, and the application knows it, so that playback types the
    // recorded text.
    void launch(const std::string& layout = "us") {
        environment_.set("TESSARAY_KB_PHONE", layout);
        startMirroredPhone(true, {"--keyboard", layout});
        if (IsSkipped()) return;
        services_ = std::make_shared<WorkflowSidebarServices>(desk_.dependencies(*mainExecutor_, recorder_, player_));

        AppDelegate::Dependencies dependencies = mirrorDependencies();
        dependencies.neighbours.workflows = services_;
        launchOnSimulator(std::move(dependencies));
        awaitThePhonesPicture();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(phoneBecomes([](const json& state) { return state["frontApp"] == "com.apple.springboard"; }));
    }

    PathBar* bar() const { return app->window()->findChild<PathBar*>(); }
    std::string barStatus() const { return bar()->statusLabel()->text().toStdString(); }
    bool phoneBecomes(const std::function<bool(const json&)>& condition) { return phoneStateBecomes(condition, 15000); }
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
    // Where a point of the phone's screen is in the window.
    QPoint onScreen(phonesim::TouchPoint touch) const {
        const auto point = app->mirrorView()->contentPoint(touch.x / 65535.0, touch.y / 65535.0);
        EXPECT_TRUE(point) << "the picture is not shown";
        return point ? QPoint(static_cast<int>(std::lround(point->x)), static_cast<int>(std::lround(point->y))) : QPoint();
    }
    QPoint textAppIcon() const {
        return onScreen(*phone_.iconCenter(std::string(phonesim::PhoneModel::textAppBundleIdentifier)));
    }
    // Opens the text app from its icon on the window; whether the phone shows it.
    bool openTextApp() {
        click(textAppIcon());
        return phoneBecomes([](const json& state) {
            return state["frontApp"] == std::string(phonesim::PhoneModel::textAppBundleIdentifier);
        });
    }

    TestLibrary library_;
    WiringDesk desk_;
    std::shared_ptr<WorkflowRecorder> recorder_ = WorkflowRecorder::create(*mainExecutor_, SystemClock::shared());
    std::shared_ptr<WorkflowPlayer> player_ = WorkflowPlayer::create(*mainExecutor_);
    std::shared_ptr<WorkflowSidebarServices> services_;
    const phonesim::PhoneModel phone_{phonesim::PhoneConfig{}};
};

TEST_F(SimulatorWorkflowTest, TapsAndTypingRecordedInTheWindowPlayBackToThePhone) {
    launch();
    if (IsSkipped() || HasFatalFailure()) return;
    bar()->setFieldName("Notes hi1");
    bar()->recordButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder_->isRecording(); }, 5000)) << barStatus();

    const std::uint64_t recordingFrom = nextEvent();
    ASSERT_TRUE(openTextApp());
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

// A shortcut made on the window is recorded as what the phone got, a key with its modifiers, and
// plays back as that key: never as the letter typed.
TEST_F(SimulatorWorkflowTest, AShortcutRecordedInTheWindowPlaysBackAsTheShortcut) {
    launch();
    if (IsSkipped() || HasFatalFailure()) return;
    bar()->setFieldName("Notes shortcut");
    ASSERT_TRUE(openTextApp());
    const std::string before = phoneState()["typedText"].get<std::string>();

    bar()->recordButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder_->isRecording(); }, 5000)) << barStatus();
    const std::uint64_t recordingFrom = nextEvent();
    // Control+A (KEY_A) on the desktop: Command+A on the phone.
    typeKey(Qt::Key_A, 30, QStringLiteral("\x01"), Qt::ControlModifier);
    QTest::qWait(700);
    const std::uint64_t recordingTo = nextEvent();
    bar()->recordButton()->click();
    ASSERT_FALSE(recorder_->isRecording());
    ASSERT_TRUE(library_.has("Notes shortcut")) << barStatus();
    const Workflow saved = WorkflowStore::load(WorkflowStore::url("Notes shortcut"));
    std::vector<WorkflowStep> keys;
    for (const auto& step : saved.steps) {
        EXPECT_NE(step.kind, WorkflowStep::Kind::type) << WorkflowCoding::encode(saved);
        if (step.kind == WorkflowStep::Kind::key) keys.push_back(step);
    }
    ASSERT_EQ(keys.size(), 1u) << WorkflowCoding::encode(saved);
    EXPECT_EQ(keys[0].usage, 4);
    EXPECT_EQ(keys[0].mods, 8) << "command";

    const std::uint64_t playbackFrom = nextEvent();
    bar()->playButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return barStatus() == "Completed"; }, 20000)) << barStatus();
    QTest::qWait(300);
    const Input recorded = inputBetween(recordingFrom, recordingTo);
    const Input played = inputBetween(playbackFrom, nextEvent());
    EXPECT_EQ(played.sequence, recorded.sequence);
    EXPECT_NE(std::find(played.sequence.begin(), played.sequence.end(), "keys [4,227]"), played.sequence.end())
        << ::testing::PrintToString(played.sequence);
    EXPECT_EQ(phoneState()["typedText"], before) << "nothing typed";
}

// On a French phone the timeline names a shortcut by what the phone's layout types with the key it
// got: Control+A on the desktop presses the key of "a" on the phone, which US keycaps call Q, and
// the row reads Command+A. (Control+Q is the window's own Quit.)
TEST_F(SimulatorWorkflowTest, OnAFrenchPhoneTheTimelineNamesAShortcutByWhatTheLayoutTypes) {
    launch("fr");
    if (IsSkipped() || HasFatalFailure()) return;
    bar()->setFieldName("Notes french shortcuts");
    ASSERT_TRUE(openTextApp());
    struct Case {
        Qt::Key key;
        std::uint32_t evdevCode;
        const char* controlCharacter;
        int usage;
        const char* row;
    };
    const Case cases[] = {{Qt::Key_A, 30, "\x01", 20, "Command+A"},
                          {Qt::Key_Z, 44, "\x1a", 26, "Command+Z"},
                          {Qt::Key_W, 17, "\x17", 29, "Command+W"}};
    bar()->recordButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder_->isRecording(); }, 5000)) << barStatus();
    const std::uint64_t recordingFrom = nextEvent();
    for (const Case& c : cases) {
        typeKey(c.key, c.evdevCode, QString::fromLatin1(c.controlCharacter), Qt::ControlModifier);
        QTest::qWait(200);
    }
    QTest::qWait(500);
    const Input phoneGot = inputBetween(recordingFrom, nextEvent());
    bar()->recordButton()->click();
    ASSERT_FALSE(recorder_->isRecording());
    ASSERT_TRUE(library_.has("Notes french shortcuts")) << barStatus();

    const auto* strip = app->window()->findChild<WorkflowLiveStrip*>();
    ASSERT_NE(strip, nullptr);
    std::vector<std::string> rows;
    for (const WorkflowStepRow* row : strip->rowViews())
        if (row->title()->text() == QStringLiteral("Key")) rows.push_back(row->detail()->text().toStdString());
    std::vector<std::string> expectedRows;
    for (const Case& c : cases) {
        expectedRows.push_back(c.row);
        // The phone got the key the row names, with Command (227).
        const std::string keys = "keys [" + std::to_string(c.usage) + ",227]";
        EXPECT_NE(std::find(phoneGot.sequence.begin(), phoneGot.sequence.end(), keys), phoneGot.sequence.end())
            << keys << " in " << ::testing::PrintToString(phoneGot.sequence);
    }
    EXPECT_EQ(rows, expectedRows);
}

// When the phone saw each tap's first contact and each key go down, in ms from the first of them.
std::vector<double> referenceTimes(const nlohmann::json& events) {
    std::vector<double> times;
    bool touching = false;
    std::vector<int> held;
    for (const auto& event : events) {
        const double at = static_cast<double>(event["t"].get<std::uint64_t>()) / 1e6;
        if (event["kind"] == "hid.touch") {
            const bool contact = event["phase"] == "contact";
            if (contact && !touching) times.push_back(at);
            touching = contact;
        } else if (event["kind"] == "hid.keyboard") {
            const auto usages = event["usages"].get<std::vector<int>>();
            for (const int usage : usages) {
                if (std::find(held.begin(), held.end(), usage) == held.end()) {
                    times.push_back(at);
                    break;
                }
            }
            held = usages;
        }
    }
    for (std::size_t index = times.size(); index-- > 0;) times[index] -= times.front();
    return times;
}

// A span of the playback as the phone saw it against the same span of the saved workflow's plan
// (its waits as playback sizes them, its typing's recorded length): a busy machine delivers each
// input late, by up to a few hundred milliseconds over a playback; waits dropped or counted twice
// fall outside. How close the pace is kept is the playback pace bench's to tell.
void expectRoughlyTheSpan(double played, double planned, const std::string& what, const std::string& both) {
    EXPECT_GE(played, planned - std::max(0.25 * planned, 100.0)) << what << ": " << both;
    EXPECT_LE(played, 1.5 * planned + 400) << what << ": " << both;
}

// What the saved workflow plans between its first step and its last: the whole, the first typing
// and the pause that follows it.
struct PlannedSpans {
    double whole = 0;
    double firstTyping = 0;
    double pauseAfterFirstTyping = 0;
};

PlannedSpans plannedSpans(const Workflow& workflow) {
    PlannedSpans spans;
    const auto& steps = workflow.steps;
    const auto isInput = [](const WorkflowStep& step) { return step.kind != WorkflowStep::Kind::wait; };
    // Waits before the first input or after the last one are no part of what the phone sees.
    const auto first = std::find_if(steps.begin(), steps.end(), isInput);
    const auto last = std::find_if(steps.rbegin(), steps.rend(), isInput).base();
    bool typed = false;
    bool pauseTaken = false;
    for (auto step = first; step < last; ++step) {
        if (step->kind == WorkflowStep::Kind::wait) {
            const auto ms = static_cast<double>(WorkflowTiming::playbackWait(step->ms.value_or(0), workflow.latencyP95Ms));
            spans.whole += ms;
            if (typed && !pauseTaken) spans.pauseAfterFirstTyping += ms;
        } else if (step->kind == WorkflowStep::Kind::type) {
            const auto ms = static_cast<double>(step->ms.value_or(0));
            spans.whole += ms;
            if (!typed) spans.firstTyping = ms;
            pauseTaken = typed;
            typed = true;
        } else if (typed) {
            pauseTaken = true;
        }
    }
    return spans;
}

// A recording of taps and typing plays back at its own pace: the phone gets the playback's taps
// and keys in the recording's order, spaced roughly as it got the recording's, over the whole and
// over the typing.
TEST_F(SimulatorWorkflowTest, PlaybackTakesTheRecordingsTime) {
    launch();
    if (IsSkipped() || HasFatalFailure()) return;
    // With no display round trip to take off the waits, playback owes the recording its own time.
    WorkflowTiming::setLatencyProvider([] { return WorkflowTiming::Latency{0, 0}; });
    bar()->setFieldName("Paced");
    bar()->recordButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder_->isRecording(); }, 5000)) << barStatus();

    const std::uint64_t recordingFrom = nextEvent();
    click(textAppIcon());
    ASSERT_TRUE(phoneBecomes([](const json& state) {
        return state["frontApp"] == std::string(phonesim::PhoneModel::textAppBundleIdentifier);
    }));
    QTest::qWait(300);
    // KEY_H, KEY_E, KEY_L, KEY_L, KEY_O, about 90 ms apart.
    const std::pair<Qt::Key, std::uint32_t> hello[] = {
        {Qt::Key_H, 35}, {Qt::Key_E, 18}, {Qt::Key_L, 38}, {Qt::Key_L, 38}, {Qt::Key_O, 24}};
    for (const auto& [key, code] : hello) {
        typeKey(key, code, QString(QChar(key).toLower()));
        QTest::qWait(90);
    }
    QTest::qWait(600);
    click(onScreen(phone_.textFieldCenter()));
    QTest::qWait(500);
    typeKey(Qt::Key_O, 24, QStringLiteral("o"));
    QTest::qWait(120);
    typeKey(Qt::Key_K, 37, QStringLiteral("k"));
    ASSERT_TRUE(phoneBecomes([](const json& state) { return state["typedText"] == "hellook"; })) << phoneState()["typedText"];
    QTest::qWait(700);
    const std::uint64_t recordingTo = nextEvent();
    bar()->recordButton()->click();
    ASSERT_TRUE(library_.has("Paced")) << barStatus();

    app->control()->button("home", "press");
    ASSERT_TRUE(phoneBecomes([](const json& state) { return state["frontApp"] == "com.apple.springboard"; }));
    const std::uint64_t playbackFrom = nextEvent();
    bar()->playButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return barStatus() == "Completed"; }, 20000)) << barStatus();
    QTest::qWait(300);
    const std::uint64_t playbackTo = nextEvent();

    const auto between = [&](std::uint64_t from, std::uint64_t to) {
        const json reply = simulator_->control({{"op", "events"}, {"since", from}, {"limit", 4096}});
        json events = json::array();
        for (const auto& event : reply["events"])
            if (event["seq"].get<std::uint64_t>() <= to) events.push_back(event);
        return referenceTimes(events);
    };
    EXPECT_EQ(inputBetween(playbackFrom, playbackTo).sequence, inputBetween(recordingFrom, recordingTo).sequence);
    const std::vector<double> recorded = between(recordingFrom, recordingTo);
    const std::vector<double> played = between(playbackFrom, playbackTo);
    // The two taps' contacts and the seven keys.
    ASSERT_EQ(recorded.size(), 9u) << ::testing::PrintToString(recorded);
    ASSERT_EQ(played.size(), 9u) << ::testing::PrintToString(played);
    // Judged against the plan that was saved, not against the recording as the phone saw it: an
    // input delivered late while recording moves the phone's times, not the workflow's.
    const Workflow saved = WorkflowStore::load(WorkflowStore::url("Paced"));
    const PlannedSpans plan = plannedSpans(saved);
    const std::string both = WorkflowCoding::encode(saved) + " saved, " + ::testing::PrintToString(recorded) +
                             " recorded, " + ::testing::PrintToString(played) + " played";
    expectRoughlyTheSpan(played.back(), plan.whole, "the whole", both);
    expectRoughlyTheSpan(played[5] - played[1], plan.firstTyping, "\"hello\", from its first key to its last", both);
    // The pause between the typing and the second tap.
    expectRoughlyTheSpan(played[6] - played[5], plan.pauseAfterFirstTyping, "the pause before the second tap", both);
}

// The list shows the workflow saved last while the user types a new name: the next recording is
// saved under that name, and the earlier workflow is neither asked about nor replaced.
TEST_F(SimulatorWorkflowTest, ARecordingIsSavedUnderTheNewlyTypedName) {
    launch();
    if (IsSkipped() || HasFatalFailure()) return;
    const QPoint onIcon = textAppIcon();
    const auto recordTap = [&](const std::string& name) {
        bar()->setFieldName(name);
        bar()->recordButton()->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return recorder_->isRecording(); }, 5000)) << barStatus();
        const std::uint64_t from = nextEvent();
        click(onIcon);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !inputBetween(from, nextEvent()).sequence.empty(); }, 5000));
        bar()->recordButton()->click();
        ASSERT_FALSE(recorder_->isRecording());
        // The library's change reloads the list after the save.
        QTest::qWait(200);
    };
    recordTap("Morning");
    ASSERT_TRUE(library_.has("Morning")) << barStatus();
    const std::string morning = WorkflowCoding::encode(WorkflowStore::load(WorkflowStore::url("Morning")));
    ASSERT_EQ(bar()->pathsPopup()->currentText().toStdString(), "Morning");

    app->control()->button("home", "press");
    ASSERT_TRUE(phoneBecomes([](const json& state) { return state["frontApp"] == "com.apple.springboard"; }));
    recordTap("Evening");
    EXPECT_TRUE(desk_.alerts.shown.empty()) << desk_.alerts.shown.front().title;
    ASSERT_TRUE(library_.has("Evening")) << barStatus();
    EXPECT_EQ(bar()->fieldName(), "Evening");
    EXPECT_EQ(bar()->pathsPopup()->currentText().toStdString(), "Evening");
    EXPECT_EQ(WorkflowCoding::encode(WorkflowStore::load(WorkflowStore::url("Morning"))), morning);
    const Workflow evening = WorkflowStore::load(WorkflowStore::url("Evening"));
    EXPECT_EQ(evening.name, "Evening");
    EXPECT_TRUE(std::any_of(evening.steps.begin(), evening.steps.end(),
                            [](const WorkflowStep& step) { return step.kind == WorkflowStep::Kind::tap; }));
}

}  // namespace
}  // namespace tessaray::testing
