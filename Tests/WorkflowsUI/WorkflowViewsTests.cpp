// The workflow bar and the step timeline on their own.
#include "TessarayApp/App/QtMainExecutor.h"
#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/Symbols.h"
#include "TessarayApp/WorkflowsUI/PathBar.h"
#include "TessarayApp/WorkflowsUI/WorkflowLiveStrip.h"
#include "WorkflowsUITestSupport.h"

#include <QApplication>
#include <QStandardItemModel>
#include <QTest>

#include <gtest/gtest.h>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;

// Starts at index 0, so the placeholder row is part of the result and expected lists begin with
// "Saved workflows".
std::vector<std::string> listed(const PathBar& bar) {
    std::vector<std::string> titles;
    for (int index = 0; index < bar.pathsPopup()->count(); ++index)
        titles.push_back(bar.pathsPopup()->itemText(index).toStdString());
    return titles;
}

std::string text(const ElidedLabel& label) { return label.text().toStdString(); }

// The callbacks write one line per call into a shared vector, so a test can compare which
// callbacks ran, in which order and with which name, in a single expectation. Tests that repeat an
// action have to clear it between rounds.
class PathBarTest : public ::testing::Test {
protected:
    PathBarTest() {
        bar.onPlay = [this](const std::string& name) { calls.push_back("play " + name); };
        bar.onStopPlay = [this] { calls.push_back("stop"); };
        bar.onExport = [this](const std::string& name) { calls.push_back("export " + name); };
        bar.onDelete = [this](const std::string& name) { calls.push_back("delete " + name); };
        bar.onSelect = [this](const std::string& name) { calls.push_back("select " + name); };
        bar.onRecordToggle = [this] { calls.push_back("record"); };
    }

    // Members are built in this order: the library sets its environment variable before the bar
    // exists, and the executor is there before the bar takes its address and still there when the
    // bar is destroyed.
    TestLibrary library;
    QtMainExecutor mainQueue;
    PathBar bar{nullptr, &mainQueue};
    std::vector<std::string> calls;
};

TEST_F(PathBarTest, TheListHoldsEachLoadableNameOnceNewestFileFirst) {
    library.add("alpha", TestLibrary::workflow("Alpha"), 10s);
    library.addRaw("broken", "{\"name\": ", 5s);
    library.add("beta", TestLibrary::workflow("Beta"), 20s);
    library.add("gamma", TestLibrary::workflow("Gamma"), 1s);
    // An older file holding a name already listed moves that name down to its own place.
    library.add("alpha copy", TestLibrary::workflow("Alpha"), 30s);
    library.addRaw("notes", "not a workflow", 2s);

    bar.reloadPaths();
    // Gamma's file is 1 s old and Beta's 20 s. Alpha was first added at 10 s, but a file 30 s old
    // also holds that name, so it comes after Beta. The files "broken" and "notes" are younger
    // than Beta and still missing, because neither can be loaded.
    EXPECT_EQ(listed(bar), (std::vector<std::string>{"Saved workflows", "Gamma", "Beta", "Alpha"}));
    EXPECT_EQ(bar.pathsPopup()->currentIndex(), 0);
    // The placeholder is disabled so that it can't be picked from the open list. The cast relies
    // on the popup having a QStandardItemModel; with another model it would give null here.
    EXPECT_FALSE(qobject_cast<QStandardItemModel*>(bar.pathsPopup()->model())->item(0)->isEnabled());

    bar.nameField()->setText(QStringLiteral("typed"));
    // A name passed in selects its item and also overwrites whatever was typed in the field.
    bar.reloadPaths("Beta");
    EXPECT_EQ(bar.pathsPopup()->currentText(), QStringLiteral("Beta"));
    EXPECT_EQ(bar.nameField()->text(), QStringLiteral("Beta"));
    // No name: what was selected stays selected.
    bar.nameField()->setText(QStringLiteral("typed"));
    bar.reloadPaths();
    EXPECT_EQ(bar.pathsPopup()->currentText(), QStringLiteral("Beta"));
    EXPECT_EQ(bar.nameField()->text(), QStringLiteral("Beta"));
    // A name without an item: the placeholder, and the field keeps its text.
    bar.nameField()->setText(QStringLiteral("typed"));
    // Names match by exact case: "beta" doesn't find "Beta". A failed match also drops the earlier
    // selection instead of keeping it.
    bar.reloadPaths("beta");
    EXPECT_EQ(bar.pathsPopup()->currentIndex(), 0);
    EXPECT_EQ(bar.nameField()->text(), QStringLiteral("typed"));
    // Reloading changes the selection without reporting it, so onSelect stays reserved for a pick
    // made in the list.
    EXPECT_TRUE(calls.empty());
}

// A file is read again when it changes; past the synchronous limit the list keeps what it shows
// until the loading thread is done, and only the newest reload fills it.
TEST_F(PathBarTest, ChangedFilesAreReadAgainAndLargeLoadsFinishLater) {
    library.add("alpha", TestLibrary::workflow("Alpha"), 10s);
    bar.reloadPaths();
    EXPECT_EQ(listed(bar), (std::vector<std::string>{"Saved workflows", "Alpha"}));
    // This replaces the contents of alpha.json, so the name Alpha has to vanish from the list
    // although the file name is the same.
    library.add("alpha", TestLibrary::workflow("Renamed"), 5s);
    library.add("beta", TestLibrary::workflow("Beta"), 1s);

    // With a limit of 0 even two small files count as a large load, which makes the threaded path
    // testable without a big library.
    bar.libraryNames().setSynchronousLimit(0);
    bar.reloadPaths();
    // Asked for while the first load is still running. Its selection, "Renamed", is the one that
    // must be in force at the end.
    bar.reloadPaths("Renamed");
    EXPECT_TRUE(bar.libraryNames().isLoading());
    EXPECT_EQ(listed(bar), (std::vector<std::string>{"Saved workflows", "Alpha"}));
    // qWaitFor keeps handling events while it polls, for at most 5000 ms. A plain sleep would
    // block the event loop of this thread.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bar.libraryNames().isLoading(); }, 5000));
    EXPECT_EQ(listed(bar), (std::vector<std::string>{"Saved workflows", "Beta", "Renamed"}));
    EXPECT_EQ(bar.pathsPopup()->currentText(), QStringLiteral("Renamed"));
    // Nothing new: answered at once whatever the limit.
    bar.reloadPaths("Beta");
    // The limit is still 0, but no file changed since the last load, so no thread is needed and
    // the selection is already right on the next line.
    EXPECT_FALSE(bar.libraryNames().isLoading());
    EXPECT_EQ(bar.pathsPopup()->currentText(), QStringLiteral("Beta"));
}

TEST_F(PathBarTest, PickingAnItemLoadsItsNameAndThePlaceholderDoesNothing) {
    library.add("alpha", TestLibrary::workflow("Alpha"), 1s);
    bar.reloadPaths();
    bar.nameField()->setText(QStringLiteral("typed"));
    bar.pathsPopup()->setCurrentIndex(0);
    // setCurrentIndex doesn't emit activated, which Qt keeps for choices by the user, so the test
    // sends the signal itself after moving the index.
    Q_EMIT bar.pathsPopup()->activated(0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(bar.nameField()->text(), QStringLiteral("typed"));

    bar.pathsPopup()->setCurrentIndex(1);
    Q_EMIT bar.pathsPopup()->activated(1);
    // One pick gives exactly one call, and the placeholder's signal above has left nothing behind.
    EXPECT_EQ(calls, (std::vector<std::string>{"select Alpha"}));
    EXPECT_EQ(bar.nameField()->text(), QStringLiteral("Alpha"));
    EXPECT_EQ(text(*bar.statusLabel()), "Loaded · Alpha");
    EXPECT_EQ(textColor(*bar.statusLabel()), Colors::secondaryLabel());
}

TEST_F(PathBarTest, PlayExportAndDeleteNeedANameAndHandItOverTrimmed) {
    bar.show();
    bar.activateWindow();
    // hasFocus is true only in the active window, so without this wait the focus check below could
    // fail for reasons outside the bar.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&bar));
    struct Case {
        QPushButton* button;
        const char* call;
    };
    for (const Case& c : {Case{bar.playButton(), "play"}, Case{bar.exportButton(), "export"},
                          Case{bar.deleteButton(), "delete"}}) {
        SCOPED_TRACE(c.call);
        // Both an empty text and one of nothing but whitespace count as no name.
        for (const char* blank : {"", "  \n\t "}) {
            calls.clear();
            // A known status and a cleared focus come before the click, so the message and the
            // focus found afterwards must be the click's doing, not left over from the round
            // before.
            bar.setStatus("before");
            bar.nameField()->setText(QString::fromUtf8(blank));
            bar.nameField()->clearFocus();
            QTest::mouseClick(c.button, Qt::LeftButton);
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(text(*bar.statusLabel()), "Enter or select a workflow name");
            EXPECT_EQ(textColor(*bar.statusLabel()), Colors::redText());
            EXPECT_TRUE(bar.nameField()->hasFocus());
        }
        calls.clear();
        bar.nameField()->setText(QStringLiteral("  Morning run \n"));
        QTest::mouseClick(c.button, Qt::LeftButton);
        // Only the ends are trimmed: "  Morning run \n" arrives as "Morning run", with its inner
        // space kept.
        EXPECT_EQ(calls, (std::vector<std::string>{std::string(c.call) + " Morning run"}));
    }
}

// The playing state is looked at before the name. An empty field therefore can't block stopping,
// and the status stays "Ready" instead of asking for a name.
TEST_F(PathBarTest, PlayWhilePlayingIsStopEvenWithoutAName) {
    bar.setPlaying(true);
    bar.nameField()->clear();
    QTest::mouseClick(bar.playButton(), Qt::LeftButton);
    EXPECT_EQ(calls, (std::vector<std::string>{"stop"}));
    EXPECT_EQ(text(*bar.statusLabel()), "Ready");
}

// The look of the idle, recording and playing states.
TEST_F(PathBarTest, TheButtonsFollowTheStates) {
    struct Case {
        const char* label;
        std::function<void(PathBar&)> enter;
        const char* playSymbol;
        const char* playTip;
        const char* recordSymbol;
        const char* recordTip;
        // The list and the export button share one flag because they are enabled and disabled
        // together in these states.
        bool playEnabled, recordEnabled, listAndExportEnabled;
    };
    // A button that ends the current activity stays enabled: play while playing, record while
    // recording, and the other one is locked. The tip names the step count only above zero, so 0
    // gives "Stop recording" and 3 gives "Stop recording · 3 steps". The "ended" rows must match
    // "idle" exactly.
    const std::vector<Case> cases = {
        {"idle", [](PathBar&) {}, "play.fill", "Play the selected workflow", "record.circle",
         "Start recording manual phone input", true, true, true},
        {"recording, no steps yet", [](PathBar& b) { b.setRecording(true, 0); }, "play.fill",
         "Play the selected workflow", "stop.circle.fill", "Stop recording", false, true, false},
        {"recording", [](PathBar& b) { b.setRecording(true, 3); }, "play.fill", "Play the selected workflow",
         "stop.circle.fill", "Stop recording · 3 steps", false, true, false},
        {"recording ended", [](PathBar& b) { b.setRecording(true, 3), b.setRecording(false, 3); }, "play.fill",
         "Play the selected workflow", "record.circle", "Start recording manual phone input", true, true, true},
        {"playing", [](PathBar& b) { b.setPlaying(true); }, "stop.fill", "Stop playback", "record.circle",
         "Start recording manual phone input", true, false, false},
        {"playing ended", [](PathBar& b) { b.setPlaying(true), b.setPlaying(false); }, "play.fill",
         "Play the selected workflow", "record.circle", "Start recording manual phone input", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new bar for each case keeps one state from leaking into the next; the fixture's
        // executor is shared.
        PathBar fresh(nullptr, &mainQueue);
        c.enter(fresh);
        EXPECT_EQ(Symbols::nameOf(*fresh.playButton()).toStdString(), c.playSymbol);
        EXPECT_EQ(fresh.playButton()->toolTip().toStdString(), c.playTip);
        EXPECT_EQ(Symbols::nameOf(*fresh.recordButton()).toStdString(), c.recordSymbol);
        EXPECT_EQ(fresh.recordButton()->toolTip().toStdString(), c.recordTip);
        EXPECT_EQ(fresh.playButton()->isEnabled(), c.playEnabled);
        EXPECT_EQ(fresh.recordButton()->isEnabled(), c.recordEnabled);
        EXPECT_EQ(fresh.exportButton()->isEnabled(), c.listAndExportEnabled);
        EXPECT_EQ(fresh.pathsPopup()->isEnabled(), c.listAndExportEnabled);
        // The name field and the delete button aren't locked in any of these states.
        EXPECT_TRUE(fresh.nameField()->isEnabled());
        EXPECT_TRUE(fresh.deleteButton()->isEnabled());
    }
}

TEST_F(PathBarTest, TheStatusLineOfRecordingAndItsEnd) {
    EXPECT_EQ(text(*bar.statusLabel()), "Ready");
    bar.setRecording(true, 0);
    EXPECT_EQ(text(*bar.statusLabel()), "Recording · 0 steps");
    EXPECT_EQ(textColor(*bar.statusLabel()), Colors::redText());
    bar.setRecording(true, 1);
    // The count is put in as it is, without a singular form.
    EXPECT_EQ(text(*bar.statusLabel()), "Recording · 1 steps");
    bar.setRecording(false, 1);
    // Ending a recording keeps the text with its last count and only takes the red away.
    EXPECT_EQ(text(*bar.statusLabel()), "Recording · 1 steps");
    EXPECT_EQ(textColor(*bar.statusLabel()), Colors::secondaryLabel());
    // An empty status falls back to "Ready", even when a colour comes with it.
    bar.setStatus("", Colors::redText());
    EXPECT_EQ(text(*bar.statusLabel()), "Ready");
}

// The tints are drawn, not recorded: the stop symbol's ink is orange while playing.
TEST_F(PathBarTest, TheStopSymbolIsTintedOrange) {
    bar.setPlaying(true);
    // ARGB32 isn't premultiplied, so a pixel's red, green and blue can be compared with the colour
    // directly.
    const QImage image = bar.playButton()->icon().pixmap(QSize(26, 26)).toImage().convertToFormat(QImage::Format_ARGB32);
    QColor inked;
    // The search stops at the first fully opaque pixel. Half-transparent edge pixels are passed
    // over, since their colour may be rounded. The break leaves only the inner loop; the validity
    // check ends the outer one.
    for (int y = 0; y < image.height() && !inked.isValid(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) == 255) {
                inked = QColor(image.pixel(x, y));
                break;
            }
    ASSERT_TRUE(inked.isValid());
    EXPECT_EQ(inked.rgb(), Colors::systemOrange().rgb());
}

// The timeline.

std::vector<WorkflowStep> steps(std::size_t count) {
    std::vector<WorkflowStep> result;
    // Each step gets a wait of its own, so steps(3) holds 100, 101 and 102 and no two rows are
    // alike.
    for (std::size_t index = 0; index < count; ++index) result.push_back(WorkflowStep::wait(100 + static_cast<std::int64_t>(index)));
    return result;
}

// Gives no value when no row is active. A second active row fails the test but the scan goes on:
// EXPECT is used because ASSERT can't return from a function with a result.
std::optional<std::size_t> activeRow(const WorkflowLiveStrip& strip) {
    std::optional<std::size_t> active;
    for (std::size_t index = 0; index < strip.rowViews().size(); ++index) {
        if (!strip.rowViews()[index]->isActive()) continue;
        EXPECT_FALSE(active) << "two rows are active";
        active = index;
    }
    return active;
}

TEST(WorkflowLiveStripTest, ANewTimelineIsEmptyWithItsHint) {
    WorkflowLiveStrip strip;
    EXPECT_EQ(text(*strip.titleLabel()), "Timeline");
    EXPECT_EQ(text(*strip.countLabel()), "");
    EXPECT_EQ(text(*strip.emptyLabel()), "Choose a saved workflow, or press Record and control the phone.");
    // isHidden tells whether the widget itself was hidden. The strip is never shown here, so
    // isVisible would be false for both widgets and prove nothing.
    EXPECT_FALSE(strip.emptyLabel()->isHidden());
    EXPECT_TRUE(strip.scroll()->isHidden());
    EXPECT_TRUE(strip.rowViews().empty());
    EXPECT_EQ(strip.highlightIndex(), -1);
}

// A sequence of reloads on one timeline: a given highlight replaces the kept one, none keeps it,
// an empty list clears it, and one past the rows marks nothing.
TEST(WorkflowLiveStripTest, TheHighlightFollowsItsRules) {
    struct Reload {
        std::size_t count;
        std::optional<int> highlight;
        int expectedIndex;
        std::optional<std::size_t> expectedActive;
        const char* countText;
    };
    // The order matters, as each row builds on the one before. In the fourth, index 4 is kept
    // although there is one row, so no row is active. In the seventh, the empty list gives -1
    // despite the highlight 1, and the eighth finds nothing to keep.
    const std::vector<Reload> reloads = {
        {5, 2, 2, 2, "5 steps"},
        {5, std::nullopt, 2, 2, "5 steps"},
        {5, 4, 4, 4, "5 steps"},
        {1, std::nullopt, 4, std::nullopt, "1 steps"},
        {8, 7, 7, 7, "8 steps"},
        {3, std::nullopt, 7, std::nullopt, "3 steps"},
        {0, 1, -1, std::nullopt, ""},
        {4, std::nullopt, -1, std::nullopt, "4 steps"},
    };
    // One strip serves the whole sequence, because the kept highlight lives in it.
    WorkflowLiveStrip strip;
    for (std::size_t step = 0; step < reloads.size(); ++step) {
        const Reload& r = reloads[step];
        SCOPED_TRACE("reload " + std::to_string(step + 1));
        strip.reload(steps(r.count), r.highlight);
        EXPECT_EQ(strip.highlightIndex(), r.expectedIndex);
        EXPECT_EQ(activeRow(strip), r.expectedActive);
        EXPECT_EQ(text(*strip.countLabel()), r.countText);
        EXPECT_EQ(strip.rowViews().size(), r.count);
        EXPECT_EQ(strip.emptyLabel()->isHidden(), r.count > 0);
        EXPECT_EQ(strip.scroll()->isHidden(), r.count == 0);
    }
}

TEST(WorkflowLiveStripTest, RowsAreReusedAndReconfigured) {
    WorkflowLiveStrip strip;
    strip.reload(steps(10));
    const std::vector<WorkflowStepRow*> before = strip.rowViews();
    // A QPointer turns null when its object is destroyed, so the check below can't touch a dead
    // row.
    QPointer<WorkflowStepRow> fifth = before[4];
    std::vector<WorkflowStep> four = {WorkflowStep::tap(0.5, 0.25), WorkflowStep::type("hi"), WorkflowStep::key(40, 0),
                                      WorkflowStep::button("home")};
    strip.reload(four, 1);
    // deleteLater waits for the event loop, which isn't running here, so pending deletions are
    // delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The same four objects must remain, not equal new ones; going from 10 steps to 4 drops the
    // rest.
    EXPECT_EQ(strip.rowViews(), std::vector<WorkflowStepRow*>(before.begin(), before.begin() + 4));
    EXPECT_TRUE(fifth.isNull());
    for (std::size_t index = 0; index < four.size(); ++index) {
        SCOPED_TRACE(index);
        const WorkflowStepRow& row = *strip.rowViews()[index];
        EXPECT_EQ(text(*row.indexLabel()), std::to_string(index + 1));
        EXPECT_EQ(text(*row.title()), four[index].title());
        EXPECT_EQ(text(*row.detail()), four[index].detail(KeyboardTranslator::phoneLayout()));
        EXPECT_EQ(row.icon()->symbolName().toStdString(), four[index].symbolName());
        EXPECT_TRUE(row.icon()->hasImage());
        EXPECT_EQ(row.toolTip().toStdString(), four[index].title() + " — " + four[index].detail(KeyboardTranslator::phoneLayout()));
        // Index 1 is the typed text and also the highlighted row; its detail has the full label
        // colour, the other three the secondary one.
        EXPECT_EQ(textColor(*row.detail()), index == 1 ? Colors::label() : Colors::secondaryLabel());
    }
    QColor active = Colors::systemPurple();
    active.setAlphaF(0.28f);
    EXPECT_EQ(strip.rowViews()[1]->background(), active);
    EXPECT_EQ(strip.rowViews()[0]->background(), Colors::white(0.045));
}

TEST(WorkflowLiveStripTest, TheHighlightedRowIsScrolledIntoView) {
    QWidget window;
    // The window owns the strip as its child and deletes it.
    auto* strip = new WorkflowLiveStrip(&window);
    strip->setGeometry(0, 0, 300, 200);
    window.resize(300, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // A row counts as visible only when its whole rectangle, mapped to the viewport's coordinates,
    // lies inside; one cut off at an edge doesn't.
    const auto visible = [strip](std::size_t index) {
        QWidget* viewport = strip->scroll()->viewport();
        const WorkflowStepRow* row = strip->rowViews()[index];
        const QRect inViewport(row->mapTo(viewport, QPoint(0, 0)), row->size());
        return viewport->rect().contains(inViewport);
    };
    // Thirty rows don't fit into 200 pixels, so row 25 and row 0 can't both be in view. There is
    // no wait after the reload: the scrolling must be done when it returns.
    strip->reload(steps(30), 25);
    EXPECT_TRUE(visible(25));
    EXPECT_FALSE(visible(0));
    // The same steps with an earlier highlight show that the list also scrolls back up.
    strip->reload(steps(30), 1);
    EXPECT_TRUE(visible(1));
    EXPECT_FALSE(visible(25));
}

}  // namespace
}  // namespace tessaray::testing
