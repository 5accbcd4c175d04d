// The wiring of the workflow bar and the timeline, on a manual executor over a virtual clock, with
// a recording control for the phone and fakes for the controller and the desktop.
#include "ControlKit/ControlClient.h"
#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Workflows/WorkflowCoding.h"
#include "TessarayApp/WorkflowsUI/WorkflowSidebarWiring.h"
#include "Workflows/WorkflowTestSupport.h"
#include "WorkflowsUITestSupport.h"

#include <gtest/gtest.h>

#include <regex>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The fixture plays the host around the real bar, strip, recorder and player. The wiring asks it
// whether an agent runs, whether the phone is connected and whether playback may take the gate,
// and tests steer those answers through the plain flags below. Time passes only when a test
// advances the clock or the loop, and queued work is carried out by run().
class WiringTest : public ::testing::Test {
protected:
    // The body runs after all members are built, so the desk, loop, bar and strip exist when they
    // are handed over. The callbacks capture `this` and read the flags at each call, so a test can
    // change an answer between two clicks.
    WiringTest() {
        WorkflowServices::Host host;
        host.isAgentRunActive = [this] { return agentActive; };
        host.isPhoneConnected = [this] { return connected; };
        // Playback gets the lease only if the gate is free and no lease is out. A playback that
        // failed to give its lease back would make the next start fail here.
        host.beginWorkflowPlayback = [this] {
            if (!gateFree || leaseHeld) return false;
            leaseHeld = true;
            return true;
        };
        // Releases are counted as well as cleared, so that a test can tell one release from two.
        host.releaseWorkflowPlaybackLease = [this] {
            leaseHeld = false;
            ++releases;
        };
        host.showStatusMessage = [this](const std::string& message) { chips.push_back(message); };
        host.control = [this] { return client; };
        host.touchMode = [] { return TouchMap::Mode::portrait; };
        auto dependencies = desk.dependencies(loop, recorder, player, control);
        // The wiring's wall clock stands at the same instant that defaultName() formats, which
        // makes the default name predictable.
        dependencies.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'797'000'000)); };
        wiring = WorkflowSidebarWiring::wire(bar.get(), strip.get(), std::move(host), std::move(dependencies));
    }

    // A click that starts recording or playback only queues its checks. Without run() after it the
    // status stays at the checking text and nothing has started.
    void run() { loop.runUntilIdle(); }
    std::string status() const { return bar->statusLabel()->text().toStdString(); }
    bool statusIsRed() const { return textColor(*bar->statusLabel()) == Colors::redText(); }
    std::string title() const { return strip->titleLabel()->text().toStdString(); }
    void press(QPushButton* button) { button->click(); }
    // Advancing the virtual clock gives the touch a length of 60 ms and sets it 200 ms apart from
    // the next input, with no real waiting. The time after a lone tap adds no step: such a
    // recording is saved as 1 step.
    void tapPhone(double x, double y) {
        recorder->touchDown(x, y);
        clock.advance(60ms);
        recorder->touchUp(x, y);
        clock.advance(200ms);
    }
    // Record, the input, Record again.
    void record(const std::function<void()>& input) {
        // The start needs run() before the recorder is on. The second press needs none: the stop
        // and the save finish inside the click, so callers read the status and the stored file
        // straight away.
        press(bar->recordButton());
        run();
        // A failed assertion returns from this helper only: the input is skipped and the calling
        // test goes on.
        ASSERT_TRUE(recorder->isRecording()) << status();
        input();
        press(bar->recordButton());
    }
    std::string defaultName() const {
        return WorkflowSidebarWiring::defaultWorkflowName(std::chrono::system_clock::time_point(std::chrono::seconds(1'797'000'000)));
    }

    // Members are built in this order and destroyed in reverse, so the library folder is there
    // before anything else and goes last.
    TestLibrary library;
    VirtualClock clock;
    // The loop, the recorder and the control all take the clock, so it has to be declared before
    // them.
    ManualExecutor loop{clock};
    std::shared_ptr<WorkflowRecorder> recorder = WorkflowRecorder::create(loop, clock);
    std::shared_ptr<WorkflowPlayer> player = WorkflowPlayer::create(loop);
    // Stands for the phone: playback's input is counted here, for example as "tap 32767,32767".
    std::shared_ptr<RecordingControl> control = std::make_shared<RecordingControl>(clock);
    std::shared_ptr<ControlClient> client = ControlClient::create("http://127.0.0.1:9");
    WiringDesk desk;
    // These are references into the desk, so setting an answer here changes the fakes the desk
    // owns. They have to stay below `desk`.
    FakeAlerts& alerts = desk.alerts;
    FakeSaveDialog& saveDialog = desk.saveDialog;
    FakeWorkspace& workspace = desk.workspace;
    // Without a Qt parent the bar belongs to this pointer alone. It is given the address of the
    // loop, which outlives it by the order of declaration.
    std::unique_ptr<PathBar> bar = std::make_unique<PathBar>(nullptr, &loop);
    std::unique_ptr<WorkflowLiveStrip> strip = std::make_unique<WorkflowLiveStrip>();
    bool agentActive = false;
    bool connected = true;
    bool gateFree = true;
    bool leaseHeld = false;
    int releases = 0;
    std::vector<std::string> chips;
    // Declared last and so released first, before the bar and the strip that it was given as raw
    // pointers.
    std::shared_ptr<WorkflowSidebarWiring> wiring;
};

TEST(WorkflowDefaultName, IsTheLocalDateAndTimeWithDots) {
    EnvironmentScope environment;
    // The name uses local time, so the zone is fixed for the test; the C library takes up the new
    // value at tzset().
    environment.set("TZ", "Europe/Paris");
    ::tzset();
    // 14:57:16 in UTC is 15:57:16 in Paris, which is one hour ahead in December.
    const auto at = std::chrono::sys_days{std::chrono::December / 14 / 2026} + 14h + 57min + 16s;
    EXPECT_EQ(WorkflowSidebarWiring::defaultWorkflowName(at), "Workflow 2026-12-14 15.57.16");
    // Unsetting the variable is not enough on its own: the C library could keep the Paris zone for
    // later tests until tzset() runs again.
    environment.set("TZ", std::nullopt);
    ::tzset();
}

// For each start, the checks in their order: the first that applies answers, and nothing else
// changes.
TEST_F(WiringTest, RecordingAndPlaybackAreRefusedInTheirOrder) {
    // Only "Morning" exists, so asking for "Evening" is how a case has no file.
    library.add("Morning", TestLibrary::workflow("Morning"), 1s);
    // A null answer means that this start is not tried in the case. `file` chooses the name to
    // play, and the other flags set up the state.
    struct Case {
        const char* label;
        bool agent, phone, playing, recording, file, gate;
        const char* recordAnswer;
        const char* playAnswer;
    };
    // Each case leaves later reasons true as well, to show which one wins. Recording checks the
    // agent, then the phone, then a playback. Playback checks the agent, the phone, a recording,
    // the file and last the gate: with no file and the gate taken, the answer is about the file.
    const std::vector<Case> cases = {
        {"an agent run, no phone, a playback", true, false, true, false, true, true, "Stop the active AI run first",
         nullptr},
        {"an agent run while recording", true, true, false, true, true, true, nullptr, "Stop the active AI run first"},
        {"no phone, a playback", false, false, true, false, true, true, "Connect and unlock the phone first", nullptr},
        {"no phone while recording", false, false, false, true, true, true, nullptr, "Connect and unlock the phone first"},
        {"a playback", false, true, true, false, true, true, "Stop playback before recording", nullptr},
        {"recording, no file, the gate taken", false, true, false, true, false, false, nullptr,
         "Stop recording before playback"},
        {"no file, the gate taken", false, true, false, false, false, false, nullptr, "Workflow not found: Evening"},
        {"the gate taken", false, true, false, false, true, false, nullptr, "Another action is controlling the phone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The flags are opened again first, since the previous case's refusal would otherwise stop
        // the playback or recording that this case needs running.
        agentActive = false;
        connected = true;
        gateFree = true;
        if (c.playing) {
            bar->setFieldName("Morning");
            press(bar->playButton());
            run();
            ASSERT_TRUE(player->isPlaying()) << status();
        }
        if (c.recording) {
            press(bar->recordButton());
            run();
            ASSERT_TRUE(recorder->isRecording()) << status();
        }
        // The refusing flags are set only now, after the set-up has started what it needs.
        agentActive = c.agent;
        connected = c.phone;
        gateFree = c.gate;
        // A refusal may change the status line but must post no chip, so the count is compared at
        // the end.
        const std::size_t chipsBefore = chips.size();
        if (c.recordAnswer) {
            // Record is disabled during a playback: the wiring is asked directly.
            bar->onRecordToggle();
            // The checking text appears within the call; the answer replaces it once the queued
            // check has run.
            EXPECT_EQ(status(), "Checking automation state…");
            run();
            EXPECT_EQ(status(), c.recordAnswer);
            EXPECT_TRUE(statusIsRed());
            EXPECT_FALSE(recorder->isRecording());
        }
        if (c.playAnswer) {
            const std::string name = c.file ? "Morning" : "Evening";
            bar->onPlay(name);
            EXPECT_EQ(status(), "Checking automation state…");
            run();
            EXPECT_EQ(status(), c.playAnswer);
            EXPECT_TRUE(statusIsRed());
            EXPECT_FALSE(player->isPlaying());
        }
        EXPECT_EQ(chips.size(), chipsBefore);
        // The playback is stopped and its lease given back, or the next case that starts one would
        // be refused by the gate.
        if (c.playing) {
            bar->onStopPlay();
            run();
            EXPECT_FALSE(leaseHeld);
        }
        if (c.recording) {
            recorder->stop();
            run();
        }
    }
}

TEST_F(WiringTest, ARecordingIsSavedUnderAnUnusedDefaultName) {
    // The default name is already taken, so the wiring has to move on to the same name with " 2"
    // after it.
    library.add(defaultName(), TestLibrary::workflow(defaultName()), 5s);
    record([&] {
        EXPECT_EQ(bar->fieldName(), defaultName() + " 2");
        EXPECT_EQ(status(), "Recording manual phone input");
        EXPECT_EQ(title(), "Recording");
        tapPhone(0.25, 0.5);
        EXPECT_EQ(status(), "Recording · 1 steps");
        // The highlight follows the newest step, counted from 0: index 0 after one step, 2 after
        // three.
        EXPECT_EQ(strip->highlightIndex(), 0);
        // Typed text is not a step at once. It becomes one after the typing has paused, hence the
        // 500 ms and the run() before the rows are counted.
        recorder->typed("hi");
        clock.advance(500ms);
        run();
        EXPECT_EQ(strip->rowViews().size(), 3u);
        EXPECT_EQ(strip->highlightIndex(), 2);
    });
    const Workflow saved = WorkflowStore::load(WorkflowStore::url(defaultName() + " 2"));
    EXPECT_EQ(saved.name, defaultName() + " 2");
    // The recorder still holds its steps after the stop, so they can be compared with what was
    // stored.
    EXPECT_EQ(saved.steps, recorder->steps());
    EXPECT_EQ(status(), "Saved · 3 steps");
    EXPECT_FALSE(statusIsRed());
    EXPECT_EQ(title(), "Timeline");
    EXPECT_EQ(strip->rowViews().size(), 3u);
    EXPECT_EQ(bar->pathsPopup()->currentText().toStdString(), defaultName() + " 2");
    EXPECT_EQ(chips, (std::vector<std::string>{"recording workflow…", "workflow saved · " + defaultName() + " 2"}));
    EXPECT_TRUE(alerts.shown.empty());
    // The library's change reloads the list after the handler, with the field's name selected.
    run();
    EXPECT_EQ(bar->pathsPopup()->currentText().toStdString(), defaultName() + " 2");
    // Two workflows and one entry that is no workflow; with an empty library the list still counts
    // 1.
    EXPECT_EQ(bar->pathsPopup()->count(), 3);
}

// An empty recording is reported in red but is not kept, so the next Record starts without a
// question.
TEST_F(WiringTest, NothingRecordedSavesNothing) {
    bar->setFieldName("Empty");
    record([] {});
    EXPECT_EQ(status(), "Nothing was recorded");
    EXPECT_TRUE(statusIsRed());
    EXPECT_EQ(chips.back(), "workflow empty");
    EXPECT_FALSE(library.has("Empty"));
    // isHidden() reads the label's own state. isVisible() would be false for any child of a strip
    // that has not been shown.
    EXPECT_FALSE(strip->emptyLabel()->isHidden());
    EXPECT_FALSE(wiring->keptRecording());
}

// A save that fails keeps the recording; the next Record offers it again, under the name then in
// the field, or discards it for a new recording.
TEST_F(WiringTest, AFailedSaveKeepsTheRecordingAndOffersItAgain) {
    // A folder where the file would go: the save fails.
    fs::create_directories(library.folder() / "Blocked.json");
    bar->setFieldName("Blocked");
    record([&] { tapPhone(0.5, 0.5); });
    EXPECT_TRUE(status().starts_with("Not saved: ")) << status();
    EXPECT_TRUE(status().ends_with(" The recording is kept; press Record to save it.")) << status();
    EXPECT_TRUE(statusIsRed());
    ASSERT_TRUE(wiring->keptRecording());
    // The failed save leaves what stood under that name in place.
    EXPECT_TRUE(fs::is_directory(library.folder() / "Blocked.json"));
    // Saving over what is there was asked first.
    alerts.shown.clear();

    // Answers are indexes into the alert's buttons: 0 is Save, 1 is Discard and Record, 2 is
    // Cancel. Cancel keeps the recording and starts no new one.
    alerts.answer = [](const Alert&) { return std::size_t{2}; };
    press(bar->recordButton());
    run();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Save the kept recording?");
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Save", "Discard and Record", "Cancel"}));
    EXPECT_TRUE(wiring->keptRecording());
    EXPECT_FALSE(recorder->isRecording());

    // Save stores the kept recording under the name now in the field, within the click, and starts
    // no new recording.
    alerts.answer = [](const Alert&) { return std::size_t{0}; };
    bar->setFieldName("Short");
    press(bar->recordButton());
    EXPECT_EQ(status(), "Saved · 1 steps");
    EXPECT_TRUE(library.has("Short"));
    EXPECT_FALSE(wiring->keptRecording());

    // Fails the same way once more, to have a kept recording that can be discarded.
    bar->setFieldName("Blocked");
    record([&] { tapPhone(0.5, 0.5); });
    ASSERT_TRUE(wiring->keptRecording());
    // Discard and Record drops the kept steps and then goes through the normal start, which needs
    // run().
    alerts.answer = [](const Alert&) { return std::size_t{1}; };
    press(bar->recordButton());
    run();
    EXPECT_FALSE(wiring->keptRecording());
    EXPECT_TRUE(recorder->isRecording());
}

TEST_F(WiringTest, SavingOverAnExistingNameAsksFirst) {
    // The stored workflow is a single 900 ms wait, so it cannot be mistaken for the recorded tap.
    library.add("Morning", TestLibrary::workflow("Morning", {WorkflowStep::wait(900)}), 5s);
    bar->setFieldName("Morning");
    // Index 1 is Cancel in the replace question.
    alerts.answer = [](const Alert&) { return std::size_t{1}; };
    record([&] { tapPhone(0.5, 0.5); });
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Replace “Morning”?");
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Replace", "Cancel"}));
    // Return and Escape both keep what the library holds.
    EXPECT_EQ(alerts.shown[0].defaultButton, 1u);
    EXPECT_EQ(alerts.shown[0].cancelButton, 1u);
    EXPECT_EQ(WorkflowStore::load(WorkflowStore::url("Morning")).steps, (std::vector{WorkflowStep::wait(900)}));
    // Declining to replace counts as not saved, so the recording is kept for the next Record.
    EXPECT_TRUE(wiring->keptRecording());
    EXPECT_TRUE(statusIsRed());

    // Index 0 is Save for the kept recording and Replace for the name that is still taken, so one
    // click can go through both.
    alerts.answer = [](const Alert& alert) { return alert.title == "Save the kept recording?" ? std::size_t{0} : 0; };
    press(bar->recordButton());
    EXPECT_EQ(WorkflowStore::load(WorkflowStore::url("Morning")).steps.size(), 1u);
    EXPECT_EQ(WorkflowStore::load(WorkflowStore::url("Morning")).steps[0].kind, WorkflowStep::Kind::tap);
    EXPECT_EQ(status(), "Saved · 1 steps");
}

// The list keeps the last saved or picked workflow selected while the user types a new name; the
// stop's reload of the list must not put that selection back into the field, or the new recording
// would be offered as a replacement of the old one (Return replacing it). A reload in the middle of
// the recording leaves the field alone as well.
TEST_F(WiringTest, ARecordingIsSavedUnderTheNameTypedWhileAnotherIsSelected) {
    library.add("Morning", TestLibrary::workflow("Morning", {WorkflowStep::wait(900)}), 5s);
    // Loads the list with "Morning" in it, so that pickMorning finds an index to choose.
    bar->reloadPaths(std::nullopt);
    // Qt emits activated() only for a choice the user makes, not for setCurrentIndex(), so the
    // pick emits it by hand.
    const auto pickMorning = [&] {
        const int index = bar->pathsPopup()->findText(QStringLiteral("Morning"));
        bar->pathsPopup()->setCurrentIndex(index);
        bar->pathsPopup()->activated(index);
    };
    const auto saveMorning = [&] {
        bar->setFieldName("Morning");
        record([&] { tapPhone(0.5, 0.5); });
    };
    struct Case {
        const char* label;
        // Makes "Morning" the list's selection.
        std::function<void()> select;
        std::string typed;
        // Another save reloads the list while the recording runs.
        bool reloadMeanwhile;
        std::string savedAs;
    };
    const std::vector<Case> cases = {
        {"picked in the list", pickMorning, "Evening", false, "Evening"},
        {"just saved", saveMorning, "Noon", false, "Noon"},
        {"picked, the field emptied", pickMorning, "", false, defaultName()},
        {"just saved, a reload meanwhile", saveMorning, "Night", true, "Night"},
    };
    // Saving over "Morning" is answered with Replace.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Index 0 lets saveMorning replace the existing "Morning". The answer is taken away again
        // before the recording under test, which must not ask anything.
        alerts.answer = [](const Alert&) { return std::size_t{0}; };
        c.select();
        alerts.answer = nullptr;
        run();
        ASSERT_EQ(bar->pathsPopup()->currentText().toStdString(), "Morning");
        // Questions from the set-up are forgotten, so the check for no alerts below covers this
        // recording alone.
        alerts.shown.clear();
        bar->setFieldName(c.typed);
        // An emptied field is filled with the default name when recording starts; a typed name
        // stays as it is.
        const std::string field = c.typed.empty() ? defaultName() : c.typed;
        record([&] {
            tapPhone(0.3, 0.3);
            if (c.reloadMeanwhile) {
                // Saving another workflow changes the library, and run() delivers the reload while
                // the recording is still going. The tap after it shows that recording goes on.
                WorkflowStore::save(TestLibrary::workflow("Elsewhere"));
                run();
                EXPECT_EQ(bar->fieldName(), field);
            }
            tapPhone(0.6, 0.6);
        });
        run();
        EXPECT_TRUE(alerts.shown.empty()) << alerts.shown.front().title;
        EXPECT_EQ(bar->fieldName(), c.savedAs);
        ASSERT_TRUE(fs::exists(WorkflowStore::url(c.savedAs)));
        EXPECT_EQ(WorkflowStore::load(WorkflowStore::url(c.savedAs)).steps, recorder->steps());
        // These taps are at 0.3 and 0.6 while "Morning" holds other steps, so equal steps would
        // mean it had been overwritten.
        EXPECT_NE(WorkflowStore::load(WorkflowStore::url("Morning")).steps, recorder->steps());
        EXPECT_EQ(bar->pathsPopup()->currentText().toStdString(), c.savedAs);
        EXPECT_EQ(status(), "Saved · " + std::to_string(recorder->steps().size()) + " steps");
    }
}

TEST_F(WiringTest, APlaybackRunsToItsEndAndGivesTheGateBack) {
    // The stored name differs from the one typed.
    library.add("typed", TestLibrary::workflow("Stored", {WorkflowStep::tap(0.5, 0.5), WorkflowStep::wait(300)}), 1s);
    bar->setFieldName("typed");
    press(bar->playButton());
    run();
    ASSERT_TRUE(player->isPlaying());
    EXPECT_TRUE(leaseHeld);
    // Two chips for one start: the first has the name that was asked for, the second the name
    // stored in the file, which the field then takes over.
    EXPECT_EQ(chips, (std::vector<std::string>{"playing workflow · typed", "playing workflow · Stored"}));
    EXPECT_EQ(bar->fieldName(), "Stored");
    EXPECT_EQ(title(), "Playing");
    // The play button turns into the stop button while a playback runs, and back again at its end.
    EXPECT_EQ(Symbols::nameOf(*bar->playButton()).toStdString(), "stop.fill");
    EXPECT_EQ(strip->highlightIndex(), 0);
    EXPECT_EQ(status(), "1/2 · " + WorkflowStep::tap(0.5, 0.5).summary());

    // A second play while this one runs is dropped.
    bar->onPlay("typed");
    run();
    // The dropped start leaves its checking text on the status line, and the running playback goes
    // on to its end below.
    EXPECT_EQ(status(), "Checking automation state…");

    // Two seconds of loop time cover the 300 ms wait and the rest of the playback.
    loop.advance(2s);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(status(), "Completed");
    EXPECT_EQ(chips.back(), "workflow complete");
    EXPECT_EQ(title(), "Timeline");
    // The last step stays highlighted after the end, index 1 of two steps.
    EXPECT_EQ(strip->highlightIndex(), 1);
    EXPECT_TRUE(strip->rowViews()[1]->isActive());
    EXPECT_FALSE(leaseHeld);
    EXPECT_EQ(releases, 1);
    // 0.5 of the phone's 0 to 65535 range is 32767.5, which arrives as 32767.
    EXPECT_EQ(control->countOf("tap 32767,32767"), 1u);
    EXPECT_EQ(Symbols::nameOf(*bar->playButton()).toStdString(), "play.fill");
}

TEST_F(WiringTest, StoppingAPlaybackGivesTheGateBack) {
    // The loop is never advanced through these 30 seconds, so only the stop can end this playback.
    library.add("Long", TestLibrary::workflow("Long", {WorkflowStep::wait(30'000)}), 1s);
    bar->setFieldName("Long");
    press(bar->playButton());
    run();
    ASSERT_TRUE(player->isPlaying());
    // Stopping must work whatever the field holds, even with no name in it.
    bar->setFieldName("");
    press(bar->playButton());
    // The click only asks for the stop; the player ends and the lease goes back during run().
    EXPECT_EQ(status(), "Stopping…");
    run();
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(status(), "Stopped");
    EXPECT_EQ(chips.back(), "workflow stopped");
    EXPECT_FALSE(leaseHeld);
    EXPECT_EQ(releases, 1);
}

// With nothing to play the run still takes the lease, completes and releases it once, without time
// being advanced. The name appears in two chips as in any start, here the same both times.
TEST_F(WiringTest, AWorkflowWithoutStepsCompletesAtOnce) {
    library.add("None", TestLibrary::workflow("None", {}), 1s);
    bar->setFieldName("None");
    press(bar->playButton());
    run();
    EXPECT_EQ(status(), "Completed");
    EXPECT_EQ(chips, (std::vector<std::string>{"playing workflow · None", "playing workflow · None", "workflow complete"}));
    EXPECT_EQ(releases, 1);
}

TEST_F(WiringTest, SelectingShowsTheStepsOrWhyNot) {
    library.add("Good", TestLibrary::workflow("Good", {WorkflowStep::tap(0.1, 0.1), WorkflowStep::wait(100)}), 2s);
    strip->reload({WorkflowStep::wait(5)});
    // The text goes into the library as it is. Its 70-second wait is beyond what a step may have,
    // so loading it fails, and the message counts steps from 1.
    library.addRaw("Bad", WorkflowCoding::encode(TestLibrary::workflow("Bad", {WorkflowStep::wait(70'000)})), 1s);
    bar->onSelect("Bad");
    EXPECT_EQ(status(), "Workflow step 1 is invalid or exceeds its safety limit.");
    EXPECT_TRUE(statusIsRed());
    EXPECT_EQ(strip->rowViews().size(), 1u);
    bar->onSelect("Good");
    EXPECT_EQ(title(), "Timeline");
    EXPECT_EQ(strip->rowViews().size(), 2u);
    // A selected workflow is only shown, so no row is highlighted; -1 stands for none.
    EXPECT_EQ(strip->highlightIndex(), -1);
}

TEST_F(WiringTest, ExportWritesWhereTheUserChoseAndRevealsIt) {
    // The file name has "-" where the workflow's name has ":" and "/". Export is asked by the
    // workflow's name and has to find this file.
    library.add("Morning- run-1", TestLibrary::workflow("Morning: run/1"), 1s);
    const TempDir elsewhere;
    struct Case {
        const char* label;
        // `chosen` is the dialog's answer, with no value for a cancel; `written` is where the file
        // must end up. For a chosen folder the suggested file name is added to it.
        std::optional<fs::path> chosen;
        std::optional<fs::path> written;
    };
    const std::vector<Case> cases = {
        {"cancelled", std::nullopt, std::nullopt},
        {"a file X.JSON", elsewhere.path() / "X.JSON", elsewhere.path() / "X.JSON"},
        {"a folder", elsewhere.path(), elsewhere.path() / "Morning- run-1.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A marker text, so that a cancelled export can be seen to leave the status alone.
        bar->setStatus("before");
        saveDialog.answer = c.chosen;
        bar->onExport("Morning: run/1");
        EXPECT_EQ(saveDialog.shown.back().title, "Export Workflow");
        EXPECT_EQ(saveDialog.shown.back().suggestedName, "Morning- run-1.json");
        EXPECT_EQ(saveDialog.shown.back().extension, "json");
        if (!c.written) {
            EXPECT_EQ(status(), "before");
            EXPECT_TRUE(workspace.revealedFiles.empty());
            continue;
        }
        // Decoding the exported file gives back the original name with its colon and slash; only
        // the file name is changed.
        EXPECT_EQ(WorkflowCoding::decode(std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(*c.written)), {})).name,
                  "Morning: run/1");
        EXPECT_EQ(status(), "Exported · " + c.written->filename().string());
        EXPECT_EQ(chips.back(), "workflow exported");
        EXPECT_EQ(workspace.revealedFiles.back(), *c.written);
    }
    // An unknown workflow is refused before a dialog opens, so the number of dialogs stays the
    // same.
    const std::size_t dialogs = saveDialog.shown.size();
    bar->onExport("Evening");
    EXPECT_EQ(status(), "Workflow not found: Evening");
    EXPECT_TRUE(statusIsRed());
    EXPECT_EQ(saveDialog.shown.size(), dialogs);
    // A destination that cannot be written.
    saveDialog.answer = elsewhere.path() / "missing" / "Y.json";
    // The chosen path lies in a folder that does not exist, and the failed write is reported in
    // red.
    bar->onExport("Morning: run/1");
    EXPECT_TRUE(statusIsRed());
}

TEST_F(WiringTest, DeleteRemovesTheFileAfterAsking) {
    library.add("Morning", TestLibrary::workflow("Morning"), 1s);
    bar->reloadPaths("Morning");
    bar->onSelect("Morning");
    // Index 1 is Cancel, which is also what Escape gives, and the file stays.
    alerts.answer = [](const Alert&) { return std::size_t{1}; };
    press(bar->deleteButton());
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Delete “Morning”?");
    EXPECT_EQ(alerts.shown[0].cancelButton, 1u);
    EXPECT_TRUE(library.has("Morning"));

    alerts.answer = [](const Alert&) { return std::size_t{0}; };
    press(bar->deleteButton());
    EXPECT_FALSE(library.has("Morning"));
    EXPECT_EQ(status(), "Deleted · Morning");
    EXPECT_EQ(chips.back(), "workflow deleted");
    // Only the entry that is no workflow is left, and the strip has let go of the deleted
    // workflow's rows.
    EXPECT_EQ(bar->pathsPopup()->count(), 1);
    EXPECT_TRUE(strip->rowViews().empty());
    EXPECT_EQ(title(), "Timeline");

    // The bar still asks for "Morning" after the deletion. The file is looked up before the
    // question, so no third alert appears.
    press(bar->deleteButton());
    EXPECT_EQ(status(), "Workflow not found: Morning");
    EXPECT_EQ(alerts.shown.size(), 2u);
}

}  // namespace
}  // namespace tessaray::testing
