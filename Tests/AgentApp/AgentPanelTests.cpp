/*
 * Runs a real AgentPanel on a ManualExecutor over a VirtualClock, so polling ticks and posted work
 * happen only when a test moves them. Each snapshot request parks a continuation in `pending` and
 * bumps `requests`; a test then hands the panel its reply through answer() and checks labels,
 * buttons, the log or the scroll bar. Goals and step counts that Run lets through land in `runs`.
 * Steps have an order: a request must have been caused, by showing the window, a poll tick, Run or
 * Stop, before answer() can find one. The layout and contrast tests measure the panel at a width
 * of 319, the sidebar's.
 */
#include "Platform/Desktop/FakeBeeper.h"
#include "Support/Executor.h"
#include "TessarayApp/AgentApp/AgentPanel.h"
#include "TessarayApp/CutTexts.h"
#include "TessarayApp/FontSets.h"
#include "TessarayApp/RenderedContrast.h"
#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/Spinner.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <deque>

namespace tessaray {
namespace {

// Counting starts at 1, so numbered("log ", 25) ends with "log 25" and the entry at index i reads
// i + 1.
std::vector<std::string> numbered(const std::string& prefix, int count) {
    std::vector<std::string> lines;
    for (int i = 1; i <= count; ++i) lines.push_back(prefix + std::to_string(i));
    return lines;
}

// Takes the lines from the zero-based index `from` to the end, with a newline between lines and
// none after the last. joined(actions, 20) therefore begins with "action 21". A `from` at or past
// the end gives an empty string.
std::string joined(const std::vector<std::string>& lines, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < lines.size(); ++i) text += (i > from ? "\n" : "") + lines[i];
    return text;
}

// A panel in a shown window on a virtual main thread, whose snapshot requests wait for the test.
class AgentPanelTest : public ::testing::Test {
protected:
    AgentPanelTest() {
        panel = new AgentPanel(main, &beeper, &window);
        window.resize(400, 600);
        panel->resize(400, 600);
        // The copy in `pending` and the local `answer` stand for the same wait: resuming the
        // queued one lets this coroutine return the snapshot. Until then the panel has a request
        // in flight.
        panel->snapshotProvider = [this]() -> Task<AgentPanelSnapshot> {
            Continuation<AgentPanelSnapshot> answer;
            pending.push_back(answer);
            ++requests;
            co_return co_await answer;
        };
        panel->onRun = [this](const std::string& goal, std::int64_t steps) { runs.emplace_back(goal, steps); };
    }
    ~AgentPanelTest() override {
        // A request may still be posted: every one it makes is answered, so no frame is left waiting.
        main.runUntilIdle();
        // The queue is looked at again after every answer, because running the main thread can add
        // another request to it. The request is copied and popped before it is resumed, so the
        // deque may grow meanwhile.
        while (!pending.empty()) {
            const auto request = pending.front();
            pending.pop_front();
            request.resume(AgentPanelSnapshot{});
            main.runUntilIdle();
        }
    }

    // Answers the oldest request in flight.
    void answer(AgentPanelSnapshot snapshot) {
        // Work the test has just caused may only be posted so far; running it first lets the
        // request reach the provider and enter `pending`.
        main.runUntilIdle();
        ASSERT_FALSE(pending.empty());
        pending.front().resume(std::move(snapshot));
        pending.pop_front();
        // Lets the panel take the snapshot in, so that the caller can check its widgets right
        // after answer().
        main.runUntilIdle();
    }
    // The window has to be the active one for QApplication::focusWidget() to report the goal
    // field. Running the main thread afterwards brings the first snapshot request into `pending`.
    void show() {
        window.show();
        QApplication::setActiveWindow(&window);
        main.runUntilIdle();
    }

    VirtualClock clock;
    ManualExecutor main{clock};
    FakeBeeper beeper;
    // Declared after `main` and `beeper`, so it is destroyed before them, and the panel it owns as
    // a child goes while both still exist.
    QWidget window;
    AgentPanel* panel = nullptr;
    std::deque<Continuation<AgentPanelSnapshot>> pending;
    int requests = 0;
    std::vector<std::pair<std::string, std::int64_t>> runs;
};

// A number outside 1 to 32 is clamped, so "100" gives 32 and "-3" gives 1. Text that is not a
// plain number falls back to 12: empty, with a space on either side, or with two signs. A number
// too large to parse also gives 12, not 32. runClicked() is called directly, so it runs each case
// even though no snapshot has ended the run before it.
TEST_F(AgentPanelTest, TheStepFieldAsWritten) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"0", 1}, {"100", 32}, {"", 12}, {"twelve", 12}, {" 5", 12}, {"+7", 7}, {"-3", 1}, {"32", 32},
        {"99999999999999999999", 12}, {"+-4", 12}, {"5 ", 12},
    };
    panel->goalField()->setText(QStringLiteral("  Open Settings\n"));
    for (const auto& [written, steps] : cases) {
        SCOPED_TRACE(written);
        runs.clear();
        panel->stepsField()->setText(QString::fromUtf8(written));
        panel->runClicked();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0], (std::pair<std::string, std::int64_t>{"Open Settings", steps}));
        // The field is rewritten with the count that was really used: "twelve" turns into "12".
        EXPECT_EQ(panel->stepsField()->text().toStdString(), std::to_string(steps));
    }
}

// A goal of nothing but whitespace counts as empty. The refusal must leave Run enabled, or the
// user could not try again after typing a goal.
TEST_F(AgentPanelTest, AnEmptyGoalBeepsAndRunsNothing) {
    panel->goalField()->setText(QStringLiteral(" \n\t "));
    panel->runClicked();
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(beeper.beeps, 1);
    EXPECT_EQ(panel->statusLabel()->text(), QStringLiteral("Enter a goal first"));
    EXPECT_TRUE(panel->runButton()->isEnabled());

    // Return in the goal field is the Run button.
    panel->goalField()->setText(QStringLiteral("Open Notes"));
    // `runs` is still empty here, so a size of one means that Return started exactly one run.
    QTest::keyClick(panel->goalField(), Qt::Key_Return);
    EXPECT_EQ(runs.size(), 1u);
}

// The window is never shown in this test, so no polling takes place; the requests that answer()
// finds come from the button clicks. Run switches the buttons at once, and later snapshots decide
// through their running flag.
TEST_F(AgentPanelTest, ButtonsFollowTheRunAndTheSnapshots) {
    panel->goalField()->setText(QStringLiteral("Open Notes"));
    panel->runClicked();
    // Before any snapshot has come back.
    EXPECT_FALSE(panel->runButton()->isEnabled());
    EXPECT_TRUE(panel->stopButton()->isEnabled());
    EXPECT_TRUE(panel->isRunActive());

    // Close is refused while the run is active.
    int closes = 0;
    panel->onClose = [&] { ++closes; };
    panel->closeClicked();
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(panel->statusLabel()->text(), QStringLiteral("Stop the active run before closing."));
    EXPECT_EQ(panel->statusLabel()->palette().color(QPalette::WindowText), Colors::systemRed());

    // The fields are, in order, state, detail, logs, actions, running, provider, mode and vision.
    // The status line joins the first two with a middle dot.
    AgentPanelSnapshot running{"acting", "step 2", {}, {}, true, "Local \u00B7 qwen", "mode", "vision"};
    answer(running);
    EXPECT_FALSE(panel->goalField()->isEnabled());
    EXPECT_TRUE(panel->progress()->isAnimating());
    EXPECT_EQ(panel->statusLabel()->text().toStdString(), "acting \u00B7 step 2");
    EXPECT_EQ(panel->providerLabel()->text().toStdString(), "Provider: Local \u00B7 qwen");

    AgentPanelSnapshot failed{"failed", "Run failed: boom", {}, {}, false, "p", "m", "v"};
    // Stop asks for a fresh snapshot. Without that request `pending` would be empty and the next
    // answer() would fail.
    panel->stopClicked();
    answer(failed);
    EXPECT_TRUE(panel->runButton()->isEnabled());
    EXPECT_TRUE(panel->goalField()->isEnabled());
    EXPECT_FALSE(panel->stopButton()->isEnabled());
    EXPECT_FALSE(panel->progress()->isAnimating());
    EXPECT_EQ(panel->statusLabel()->text().toStdString(), "failed \u00B7 Run failed: boom");
    EXPECT_EQ(panel->statusLabel()->palette().color(QPalette::WindowText), Colors::systemRed());

    panel->closeClicked();
    EXPECT_EQ(closes, 1);
}

// When a snapshot has actions the log shows the last 80 of them; otherwise it shows the last 20
// log lines. With 100 actions that is "action 21" onwards, and with 25 logs "log 6" onwards, hence
// the 20 and 5 given to joined().
TEST_F(AgentPanelTest, TheLogShowsTheTailsAndKeepsTheScrollPosition) {
    show();
    const auto actions = numbered("action ", 100);
    const auto logs = numbered("log ", 25);
    answer(AgentPanelSnapshot{"acting", "", logs, actions, true, "", "", ""});
    EXPECT_EQ(panel->logView()->toPlainText().toStdString(), joined(actions, 20));
    // Moves virtual time on by one interval so that the next poll is due; answer() needs that
    // request.
    main.advance(AgentPanel::pollInterval);
    answer(AgentPanelSnapshot{"acting", "", logs, {}, true, "", "", ""});
    EXPECT_EQ(panel->logView()->toPlainText().toStdString(), joined(logs, 5));

    // The user scrolls up; the same lines again leave the view where it is.
    QScrollBar* scroll = panel->logView()->verticalScrollBar();
    // Without a range to scroll, setValue(1) would be clamped to 0 and the check on the kept
    // position would mean nothing.
    ASSERT_GT(scroll->maximum(), 0);
    scroll->setValue(1);
    main.advance(AgentPanel::pollInterval);
    answer(AgentPanelSnapshot{"acting", "", logs, {}, true, "", "", ""});
    EXPECT_EQ(scroll->value(), 1);
    // A new line scrolls to the end.
    auto more = logs;
    // With 26 logs the tail moves from "log 6".."log 25" to "log 7".."log 26". The number of lines
    // shown stays at 20, but the text differs, and that is what sends the view to the end.
    more.push_back("log 26");
    main.advance(AgentPanel::pollInterval);
    answer(AgentPanelSnapshot{"acting", "", more, {}, true, "", "", ""});
    EXPECT_EQ(scroll->value(), scroll->maximum());

    main.advance(AgentPanel::pollInterval);
    // A snapshot with neither logs nor actions clears the view instead of leaving the last run's
    // lines in it.
    answer(AgentPanelSnapshot{"idle", "", {}, {}, false, "", "", ""});
    EXPECT_EQ(panel->logView()->toPlainText(), QString());
}

// Polling needs both a shown window and an active presentation; losing either one stops it. A
// request still in flight holds back every other, whether a tick or Stop would have made it.
TEST_F(AgentPanelTest, PollingFollowsTheWindowAndThePresentationWithOneRequestAtATime) {
    // Not shown yet: no polling.
    main.advance(std::chrono::seconds(2));
    EXPECT_EQ(requests, 0);

    show();
    EXPECT_TRUE(panel->isPolling());
    // The first request comes with the showing itself, before any virtual time has passed.
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(QApplication::focusWidget(), panel->goalField());
    // A slow answer: ticks and Stop ask nothing more while it is out.
    main.advance(std::chrono::seconds(2));
    panel->stopClicked();
    EXPECT_EQ(requests, 1);
    answer({});
    main.advance(AgentPanel::pollInterval);
    EXPECT_EQ(requests, 2);
    answer({});

    // The window stays visible here, so this alone is what stops the timer. The previous request
    // was answered first; one still out would hold back the immediate request expected on
    // reactivation.
    panel->setPresentationActive(false);
    EXPECT_FALSE(panel->isPolling());
    main.advance(std::chrono::seconds(2));
    EXPECT_EQ(requests, 2);

    // Active again: at once, then every 0.35 s.
    panel->setPresentationActive(true);
    main.runUntilIdle();
    EXPECT_EQ(requests, 3);
    answer({});
    // 349 ms and then 1 ms pin the tick to exactly 350 ms after reactivation, so the interval
    // starts afresh and does not carry on from the earlier ticks.
    main.advance(std::chrono::milliseconds(349));
    EXPECT_EQ(requests, 3);
    main.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(requests, 4);
    answer({});

    // Out of the window.
    window.hide();
    // The presentation is still active at this point; hiding the window is enough to stop polling.
    EXPECT_FALSE(panel->isPolling());
    main.advance(std::chrono::seconds(2));
    EXPECT_EQ(requests, 4);
}

// The same point, (2, 2), is clicked in both presentations. In the overlay it lies outside the
// card and closes the panel; embedded, the card fills the whole panel, and the click must do
// nothing.
TEST_F(AgentPanelTest, EmbeddedItHasNoTitleNorCloseAndIgnoresClicksBesideTheControls) {
    int closes = 0;
    panel->onClose = [&] { ++closes; };
    show();
    // In the overlay a click beside the card closes it.
    QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(closes, 1);

    panel->useEmbeddedPresentation();
    EXPECT_TRUE(panel->isEmbedded());
    EXPECT_FALSE(panel->closeButton()->isVisible());
    EXPECT_EQ(panel->card()->geometry(), panel->rect());
    // QTest delivers the click to the panel itself and not to the child under the point, so it is
    // the panel's own handling that has to ignore it.
    QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(closes, 1);
}

// In the sidebar's width, long provider names and results are read whole, and a state reads in
// words.
TEST_F(AgentPanelTest, EmbeddedInTheSidebarItsLinesAreReadWhole) {
    panel->useEmbeddedPresentation();
    window.resize(319, 600);
    panel->resize(319, 600);
    show();
    panel->goalField()->setText(QStringLiteral("Open Notes"));
    panel->runClicked();
    answer({"completed", "Opened Notes and typed the shopping list into a new note", {}, {}, false,
            "Fake provider on the local endpoint \u00B7 fake-vision-2", "Checkpoint plans \u00B7 up to 3 safe actions",
            "Trusted app state + local OCR \u00B7 lowest latency"});
    // Running the ManualExecutor does not deliver Qt's own events. This lets pending layout work
    // finish before the texts are measured.
    QCoreApplication::processEvents();
    // Comparing with an empty list, rather than asking whether it is empty, makes a failure print
    // the texts that were cut.
    EXPECT_EQ(testing::cutTexts(*panel), std::vector<std::string>{});

    panel->runClicked();
    answer({"max_steps_reached", "Maximum of 12 reasoning steps reached", {}, {}, false, "p", "m", "v"});
    // The state's underscores are shown as spaces, so "max_steps_reached" reads "max steps
    // reached".
    EXPECT_EQ(panel->statusLabel()->text().toStdString(), "max steps reached \u00B7 Maximum of 12 reasoning steps reached");
}

// In the sidebar's width the goal's placeholder reads whole before anything is typed, under each
// font set the test loads: the step count goes below the goal where it would cut it.
TEST(AgentPanelLayoutTest, EmbeddedTheGoalsPlaceholderReadsWhole) {
    VirtualClock clock;
    ManualExecutor main{clock};
    for (const testing::FontSet& fonts : testing::fontSets()) {
        SCOPED_TRACE(fonts.name);
        // Declared before the window, so the window is destroyed while these fonts are still in
        // force.
        const testing::FontSetInForce inForce(fonts);
        ASSERT_EQ(inForce.missing(), "");
        QWidget window;
        auto* panel = new AgentPanel(main, nullptr, &window);
        panel->useEmbeddedPresentation();
        window.resize(319, 600);
        panel->resize(319, 600);
        window.show();
        QCoreApplication::processEvents();
        ASSERT_EQ(panel->goalField()->placeholderText().toStdString(), "For example: Open Settings");
        EXPECT_EQ(testing::cutTexts(*panel), std::vector<std::string>{});
        // A step count moved below the goal could leave the placeholder whole and yet fall outside
        // the card; this rules that out.
        EXPECT_TRUE(panel->card()->rect().contains(panel->stepsField()->geometry()));
    }
}

// The blue line of the run's mode reads against the panel as text must: 4.5:1.
TEST_F(AgentPanelTest, TheModeLineIsReadableOnThePanel) {
    panel->useEmbeddedPresentation();
    // On the window's own dark background, as in the sidebar.
    window.setPalette(Colors::windowPalette());
    window.setAutoFillBackground(true);
    window.resize(319, 600);
    panel->resize(319, 600);
    show();
    const ElidedLabel& mode = *panel->modeLabel();
    // No snapshot has been answered yet: this is the text the label starts with. The assertion
    // makes sure there is ink to measure.
    ASSERT_EQ(mode.text().toStdString(), "Checkpoint plans \u00B7 up to 3 safe actions");
    const QImage pixels = window.grab().toImage();
    // The label's rectangle is mapped into window coordinates because the picture is of the whole
    // window.
    const testing::RenderedInk shown = testing::inkOn(pixels, QRect(mode.mapTo(&window, QPoint(0, 0)), mode.size()));
    EXPECT_GE(shown.contrast, 4.5) << std::hex << "ink " << shown.ink << " on " << shown.background;
}

}  // namespace
}  // namespace tessaray
