/*
 * Drives the telemetry panel and the API panel through their own widgets and checks the text a
 * user would read. Both panels take their timers from a ManualExecutor on a VirtualClock, so polls
 * and title restores run only when a test advances the time, and limits can be checked to the
 * millisecond. Telemetry reaches its panel by a direct update or through a provider the poll
 * calls. The API panel's snippet follows the chosen example and the server's port, and its copies
 * land in an in-memory pasteboard installed as the general one.
 */
#include "Platform/Desktop/InMemoryPasteboard.h"
#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/DeviceAPIPanel.h"
#include "TessarayApp/Chrome/DeviceTelemetryPanel.h"
#include "Platform/Desktop/Qt/Mnemonics.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessaray {
namespace {
namespace sidebar_panels_tests {

using namespace std::chrono_literals;
using Rows = std::vector<std::pair<std::string, std::string>>;

// toStdString gives UTF-8, so expected literals such as 390×844 or ● compare byte for byte.
std::string str(const QString& text) { return text.toStdString(); }

// The four cards' values, in reading order.
std::vector<std::string> cardValues(const DeviceTelemetryPanel& panel) {
    return {str(panel.fpsChip()->valueLabel()->text()), str(panel.latencyChip()->valueLabel()->text()),
            str(panel.resolutionChip()->valueLabel()->text()), str(panel.linkChip()->valueLabel()->text())};
}

// The rows keep the panel's order, so the tests can compare whole lists and pick a row by its
// index.
Rows detailRows(const DeviceTelemetryPanel& panel) {
    Rows rows;
    for (const auto& [label, value] : panel.detailRows()) rows.emplace_back(str(label), str(value));
    return rows;
}

// The order of the members matters: the executor refers to the clock and the panel holds a pointer
// to the executor, so they are built in this order and destroyed in reverse, the panel first.
class TelemetryPanelTest : public ::testing::Test {
protected:
    VirtualClock clock_;
    ManualExecutor timers_{clock_};
    DeviceTelemetryPanel panel_{&timers_};
};

TEST_F(TelemetryPanelTest, StartsWithItsOwnFiguresAndKeepsThemWithoutAProvider) {
    // Pairs a card with its fixed title and unit; the changing values are compared apart from
    // these, through cardValues.
    const std::vector<std::pair<TelemetryMetricCard*, std::pair<std::string, std::string>>> cards{
        {panel_.fpsChip(), {"FPS", "fps"}},
        {panel_.latencyChip(), {"LATENCY P95", "ms"}},
        {panel_.resolutionChip(), {"SURFACE", "px"}},
        {panel_.linkChip(), {"TUNNEL LINK", "usbmux"}}};
    for (const auto& [card, texts] : cards) {
        EXPECT_EQ(str(card->titleLabel()->text()), texts.first);
        EXPECT_EQ(str(card->unitLabel()->text()), texts.second);
    }
    const Rows startRows{{"Video Pipeline", "screen capture"},
                         {"Rendering API", "—"},
                         {"HID Tunnel", "USB usbmux"},
                         {"Keyboard Map", "Auto (fr)"},
                         {"HTTP API Server", "Active · 127.0.0.1:8090"}};
    EXPECT_EQ(cardValues(panel_), (std::vector<std::string>{"120", "18", "390×844", "USB"}));
    EXPECT_EQ(detailRows(panel_), startRows);

    // Five intervals go by with telemetryProvider unset, so a due poll has nothing to show and
    // must leave the start figures alone.
    timers_.advance(5 * DeviceTelemetryPanel::pollInterval);
    EXPECT_EQ(cardValues(panel_), (std::vector<std::string>{"120", "18", "390×844", "USB"}));
    EXPECT_EQ(detailRows(panel_), startRows);
}

TEST_F(TelemetryPanelTest, WritesEachSnapshotIntoTheCardsAndRows) {
    struct Case {
        const char* name;
        DeviceTelemetryPanel::TelemetrySnapshot snapshot;
        std::vector<std::string> cards;
        std::string hidTunnel, server;
    };
    // Sets neither the keyboard map nor the video pipeline, so those two rows show the snapshot's
    // defaults: the start's "Auto (fr)" becomes plain "Auto".
    const auto snapshot = [](double fps, double latency, const char* link, bool running) {
        DeviceTelemetryPanel::TelemetrySnapshot value;
        value.fps = fps;
        value.latencyMs = latency;
        value.width = 1179;
        value.height = 2556;
        value.connectionLink = link;
        value.apiPort = 9100;
        value.apiRunning = running;
        return value;
    };
    // Halves tell the rounding apart: 2.5 gives "2" and 17.5 gives "18", where rounding halves up
    // would give "3" and "18". The link card reads "USB" for "USB" and "USB usbmux" but "Network"
    // for "usb", while the HID Tunnel row repeats the link's text unchanged.
    for (const Case& c : {
             Case{"rounded like %.0f", snapshot(59.6, 0.4, "USB", true), {"60", "0", "1179×2556", "USB"}, "USB",
                  "Active · 127.0.0.1:9100"},
             Case{"halves to even", snapshot(2.5, 17.5, "USB usbmux", true), {"2", "18", "1179×2556", "USB"}, "USB usbmux",
                  "Active · 127.0.0.1:9100"},
             Case{"network link", snapshot(30, 12, "Network", true), {"30", "12", "1179×2556", "Network"}, "Network",
                  "Active · 127.0.0.1:9100"},
             Case{"lower-case usb is not the cable", snapshot(30, 12, "usb", true), {"30", "12", "1179×2556", "Network"}, "usb",
                  "Active · 127.0.0.1:9100"},
             Case{"stopped server", snapshot(0, 0, "USB", false), {"0", "0", "1179×2556", "USB"}, "USB", "Offline"},
         }) {
        SCOPED_TRACE(c.name);
        // One panel takes all the cases in turn, so a snapshot must also replace what the one
        // before it wrote: the last case turns an active server's row to "Offline", though its
        // port is still 9100.
        panel_.updateTelemetry(c.snapshot);
        EXPECT_EQ(cardValues(panel_), c.cards);
        const Rows rows = detailRows(panel_);
        ASSERT_EQ(rows.size(), 5u);
        EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"Video Pipeline", "screen capture"}));
        EXPECT_EQ(rows[2], (std::pair<std::string, std::string>{"HID Tunnel", c.hidTunnel}));
        EXPECT_EQ(rows[3], (std::pair<std::string, std::string>{"Keyboard Map", "Auto"}));
        EXPECT_EQ(rows[4], (std::pair<std::string, std::string>{"HTTP API Server", c.server}));
    }
}

TEST_F(TelemetryPanelTest, PollsTheProviderEveryEightTenthsOfASecond) {
    int calls = 0;
    // The count doubles as the frame rate, so the first card tells which poll was shown last.
    panel_.telemetryProvider = [&] {
        ++calls;
        DeviceTelemetryPanel::TelemetrySnapshot snapshot;
        snapshot.fps = calls;
        return snapshot;
    };
    timers_.advance(799ms);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(cardValues(panel_)[0], "120");
    timers_.advance(1ms);
    EXPECT_EQ(calls, 1);
    // The provider set only the frame rate; the latency of 0, the size and the link come from a
    // snapshot's defaults, and the start's 18 ms is gone.
    EXPECT_EQ(cardValues(panel_), (std::vector<std::string>{"1", "0", "390×844", "USB"}));
    // Two more whole intervals of 800 ms, so the count goes from 1 to 3.
    timers_.advance(1600ms);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(cardValues(panel_)[0], "3");

    // A restart begins the interval again.
    timers_.advance(400ms);
    // The restart comes 400 ms into an interval. Had the old timer survived, it would fire 400 ms
    // later, within the 799 ms that must pass without a call.
    panel_.startPolling();
    timers_.advance(799ms);
    EXPECT_EQ(calls, 3);
    timers_.advance(1ms);
    EXPECT_EQ(calls, 4);
}

// Counts the paint events of a widget and everything in it.
class PaintCounter final : public QObject {
public:
    // findChildren returns the descendants that exist now, at all depths; a widget made later goes
    // uncounted. That is why the test below also checks that the last row is still the same
    // widget.
    explicit PaintCounter(QWidget& root) {
        root.installEventFilter(this);
        for (QWidget* child : root.findChildren<QWidget*>()) child->installEventFilter(this);
    }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        // Returning false passes the event on, so the widgets still paint as usual while they are
        // counted.
        return false;
    }
};

// Each repaint of a window that holds the mirror composes the whole window again, so a poll of a
// still phone must repaint nothing; a figure that changes repaints.
TEST_F(TelemetryPanelTest, APollThatChangesNothingRepaintsNothing) {
    DeviceTelemetryPanel::TelemetrySnapshot snapshot = DeviceTelemetryPanel::startSnapshot();
    snapshot.latencyMs = 7;
    // Captured by reference, so the later changes to the snapshot reach the panel at its next
    // poll.
    panel_.telemetryProvider = [&] { return snapshot; };
    panel_.resize(320, 520);
    panel_.show();
    // The first poll brings in the latency of 7, and the paints of showing the panel are worked
    // off here, before the counter exists.
    timers_.advance(DeviceTelemetryPanel::pollInterval);
    QCoreApplication::processEvents();
    const QWidget* firstRow = panel_.findChildren<ElidedLabel*>().back()->parentWidget();
    PaintCounter counter(panel_);
    for (int poll = 0; poll < 5; ++poll) {
        timers_.advance(DeviceTelemetryPanel::pollInterval);
        // Qt delivers repaints through the event loop. Without this step a needless update would
        // stay queued and the count of 0 would prove nothing.
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(counter.paints, 0);
    EXPECT_EQ(panel_.findChildren<ElidedLabel*>().back()->parentWidget(), firstRow) << "the rows were made again";

    // Changes one figure on a card and one in a row, so both parts of the panel must take the new
    // snapshot.
    snapshot.latencyMs = 9;
    snapshot.apiPort = 9300;
    timers_.advance(DeviceTelemetryPanel::pollInterval);
    QCoreApplication::processEvents();
    EXPECT_GT(counter.paints, 0);
    EXPECT_EQ(cardValues(panel_)[1], "9");
    EXPECT_EQ(detailRows(panel_).back(), (std::pair<std::string, std::string>{"HTTP API Server", "Active · 127.0.0.1:9300"}));
}

TEST(TelemetryPanelLifetimeTest, APanelThatGoesTakesItsPollWithIt) {
    VirtualClock clock;
    ManualExecutor timers(clock);
    auto panel = std::make_unique<DeviceTelemetryPanel>(&timers);
    // Construction alone schedules the poll, even with no provider. The executor outlives the
    // panel, so a poll left behind would run on a destroyed panel.
    EXPECT_TRUE(timers.hasPendingWork());
    panel.reset();
    EXPECT_FALSE(timers.hasPendingWork());
}

class APIPanelTest : public ::testing::Test {
protected:
    // Members are built before this body runs, so the panel already exists when the pasteboard is
    // installed.
    APIPanelTest() { Pasteboard::setGeneral(pasteboard_); }
    // Runs before the members are destroyed and takes the fixture's pasteboard out of the
    // process-wide place, so that it does not carry over into a later test.
    ~APIPanelTest() override { Pasteboard::setGeneral(nullptr); }

    std::string snippet() const { return str(panel_->codeSnippetView()->toPlainText()); }
    // The button's text goes through Mnemonics::shown, so the expected titles are written without
    // a mnemonic mark.
    std::string copyTitle() const { return str(Mnemonics::shown(panel_->copyButton()->text())); }

    std::shared_ptr<InMemoryPasteboard> pasteboard_ = std::make_shared<InMemoryPasteboard>();
    VirtualClock clock_;
    ManualExecutor timers_{clock_};
    // Held by pointer so that a test can destroy the panel while the executor still has work for
    // it.
    std::unique_ptr<DeviceAPIPanel> panel_ = std::make_unique<DeviceAPIPanel>(&timers_);
};

TEST_F(APIPanelTest, EachExampleShowsItsCurlCommandForTheServersPort) {
    EXPECT_EQ(str(panel_->titleLabel()->text()), "API & CLI Studio");
    // It names no command-line tool that the build does not have.
    EXPECT_EQ(str(panel_->subtitleLabel()->text()),
              "Tessaray exposes a zero-latency loopback HTTP API for QA and CI/CD automation; each example is a curl "
              "command.");
    EXPECT_EQ(snippet(), "# Read the server, phone and stream status\n\n# cURL Request:\ncurl -s http://127.0.0.1:8090/v1/status");

    struct Case {
        const char* item;
        const char* snippet;
    };
    // Listed in the popup's order, because the loop below uses one index for both.
    const std::vector<Case> cases{
        {"GET /v1/status", "# Read the server, phone and stream status\n\n# cURL Request:\ncurl -s http://127.0.0.1:9100/v1/status"},
        {"POST /v1/type",
         "# Type text into the focused field on the phone\n\n# cURL Request:\n"
         "curl -X POST http://127.0.0.1:9100/v1/type -d '{\"text\":\"Hello from Tessaray\"}'"},
        {"POST /v1/open",
         "# Open an app on the phone by its name\n\n# cURL Request:\n"
         "curl -X POST http://127.0.0.1:9100/v1/open -d '{\"app\":\"Settings\"}'"},
        {"POST /v1/control/tap",
         "# Send normalized tap gesture (0...1 coordinates)\n\n# cURL Request:\n"
         "curl -X POST http://127.0.0.1:9100/v1/control/tap -d '{\"x\":0.5,\"y\":0.5}'"},
        {"POST /v1/control/home",
         "# Trigger physical hardware Home button\n\n# cURL Request:\ncurl -X POST http://127.0.0.1:9100/v1/control/home"},
        {"GET /v1/screen.jpg?w=720",
         "# Capture low-latency JPEG screen buffer\n\n# cURL Request:\n"
         "curl -s 'http://127.0.0.1:9100/v1/screen.jpg?w=720' > frame.jpg"},
    };
    panel_->setServerStatus(true, 9100);
    QComboBox* popup = panel_->endpointPopup();
    // Must stop the test on a mismatch, since a longer popup would make the loop index past the
    // end of the cases.
    ASSERT_EQ(popup->count(), static_cast<int>(cases.size()));
    for (int index = 0; index < popup->count(); ++index) {
        const Case& c = cases[static_cast<std::size_t>(index)];
        SCOPED_TRACE(c.item);
        popup->setCurrentIndex(index);
        EXPECT_EQ(str(popup->itemText(index)), c.item);
        EXPECT_EQ(snippet(), c.snippet);
    }
    // The snippet follows a later port too.
    panel_->setServerStatus(true, 9200);
    // The last example is still selected, so the new port has to rewrite the snippet without a
    // change of selection.
    EXPECT_EQ(snippet(), "# Capture low-latency JPEG screen buffer\n\n# cURL Request:\n"
                         "curl -s 'http://127.0.0.1:9200/v1/screen.jpg?w=720' > frame.jpg");
    // No selection is the first example.
    popup->setCurrentIndex(-1);
    // The popup's index is now -1, which as an unsigned index would be a huge number, so it has to
    // be mapped to 0.
    EXPECT_EQ(panel_->selectedEndpoint(), 0u);
}

TEST_F(APIPanelTest, TheBadgeTellsTheServersState) {
    EXPECT_EQ(str(panel_->statusBadge()->text()), "● 127.0.0.1:8090 Active");
    panel_->setServerStatus(false, 9100);
    // The stopped badge leaves out the port, even though 9100 was passed along with the state.
    EXPECT_EQ(str(panel_->statusBadge()->text()), "○ Server Stopped");
    EXPECT_EQ(panel_->statusBadge()->palette().color(QPalette::WindowText), Colors::systemRed());
    panel_->setServerStatus(true, 9100);
    EXPECT_EQ(str(panel_->statusBadge()->text()), "● 127.0.0.1:9100 Active");
    EXPECT_EQ(panel_->statusBadge()->palette().color(QPalette::WindowText), Colors::systemGreen());
}

TEST_F(APIPanelTest, CopyPutsOnlyTheCommandOnTheClipboardAndTheTitleComesBack) {
    panel_->setServerStatus(true, 9100);
    panel_->endpointPopup()->setCurrentIndex(4);
    // Puts other text there first, so a click that copied nothing would be noticed.
    pasteboard_->setString("earlier");
    EXPECT_EQ(copyTitle(), "Copy CLI Command");
    panel_->copyButton()->click();
    // Index 4 is the home example; its two comment lines stay out of the copy.
    EXPECT_EQ(pasteboard_->string(), "curl -X POST http://127.0.0.1:9100/v1/control/home");
    EXPECT_EQ(copyTitle(), "Copied to Clipboard!");

    // A second copy within the 1.5 s: the first one's restore still comes at its time.
    timers_.advance(1000ms);
    panel_->copyButton()->click();
    // Brings the time to 1499 ms after the first click. Had the second click, at 1000 ms,
    // restarted the wait, the title would stay until 2500 ms instead of changing at 1500 ms.
    timers_.advance(499ms);
    EXPECT_EQ(copyTitle(), "Copied to Clipboard!");
    timers_.advance(1ms);
    EXPECT_EQ(copyTitle(), "Copy CLI Command");

    // A panel that goes before its restore is left alone.
    panel_->copyButton()->click();
    panel_.reset();
    // Goes past the 1.5 s at which the last click's restore was due. There is nothing left to
    // compare: the check is that the executor runs on without touching the destroyed panel.
    timers_.advance(2s);
}

}  // namespace sidebar_panels_tests
}  // namespace
}  // namespace tessaray
