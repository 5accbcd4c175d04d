// The first-run views on a virtual clock: the device picker, the permissions gate, the setup
// checklist and the first-use hints.
#include "AppDelegateFixture.h"

#include "ControlKit/TessaraySettings.h"
#include "DeviceKit/DeviceKitError.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/FakeCameraAuthorization.h"
#include "Platform/Desktop/FakeWorkspace.h"
#include "Support/Executor.h"
#include "TessarayApp/Chrome/KeyEquivalentRouter.h"
#include "TessarayApp/Chrome/Symbols.h"
#include "TessarayApp/Onboarding/DevicePickerView.h"
#include "TessarayApp/Onboarding/FirstUseHintsOverlay.h"
#include "TessarayApp/Onboarding/OnboardingTexts.h"
#include "TessarayApp/Onboarding/PermissionsGateView.h"
#include "TessarayApp/Onboarding/SetupChecklistView.h"

#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QPointer>
#include <QTest>

#include <atomic>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessaray {
namespace {
namespace onboarding_views_tests {

using namespace std::chrono_literals;

// Gives UTF-8, the encoding the expected literals are compared in, and a type that gtest prints
// readably.
std::string str(const QString& text) { return text.toStdString(); }

// A window with its key router, over the controller fixture's manual main queue and user
// defaults in memory; no controller is made.
class OnboardingViewTest : public testing::AppDelegateTest {
protected:
    // The focus sits on a plain widget beside the overlay under test. Return sent there has no
    // effect of its own, so a reaction of the overlay shows that the key was routed through the
    // window.
    OnboardingViewTest() {
        window.resize(480, 760);
        new KeyEquivalentRouter(&window);
        focus = new QWidget(&window);
        focus->setFocusPolicy(Qt::StrongFocus);
        window.show();
        focus->setFocus();
    }
    // settle() does not run the manual main queue's work, so what a test sees directly after this
    // call was done while the key was handled.
    void pressReturn() {
        QTest::keyClick(focus, Qt::Key_Return);
        settle();
    }

    QWidget window;
    QWidget* focus;
};

// The picker over a scripted device list.
class DevicePickerTest : public OnboardingViewTest {
protected:
    // Without a queue of its own the list is read on the main loop, so the run() below carries
    // both the first reading and its answer. With another queue the picker comes back still
    // unanswered, and the test decides when the reading happens.
    DevicePickerView& open(std::shared_ptr<Executor> listQueue = nullptr) {
        DevicePickerView::Dependencies dependencies;
        // Reads the fixture's fields at call time, so a test changes `listed` or `listFails` and
        // the next poll or refresh sees it. The call is counted before the throw, so failed
        // readings count too.
        dependencies.usbDevices = [this] {
            ++listCalls;
            if (listFails) throw DeviceKitError::usbmuxUnavailable();
            return listed;
        };
        dependencies.listQueue = listQueue ? listQueue : loop;
        dependencies.mainQueue = loop;
        picker = new DevicePickerView(&window, std::move(dependencies));
        // Stands in for the controller: the chosen device is recorded and nothing boots, which
        // leaves the picker in the window for further checks.
        picker->onSelect = [this](const DeviceInfo& device) { selected.push_back(device.udid); };
        run();
        return *picker;
    }
    // Asks the selection model and not the current row, because Qt keeps the current row when the
    // selection is cleared. Nullopt means that no row is selected.
    std::optional<int> selectedRow() const {
        const auto rows = picker->table()->selectionModel()->selectedRows();
        if (rows.isEmpty()) return std::nullopt;
        return rows.front().row();
    }
    // The cast is unchecked: the button must carry a QGraphicsOpacityEffect whenever this is
    // called.
    qreal connectOpacity() const {
        return static_cast<QGraphicsOpacityEffect*>(picker->connectButton()->graphicsEffect())->opacity();
    }
    // The look shared by an empty list and a list that could not be read. isVisibleTo judges the
    // label relative to the picker, whatever the state of the window above it.
    void expectEmptyLook() {
        EXPECT_TRUE(picker->emptyLabel()->isVisibleTo(picker));
        EXPECT_EQ(picker->table()->count(), 0);
        EXPECT_FALSE(picker->connectButton()->isEnabled());
        EXPECT_DOUBLE_EQ(connectOpacity(), 0.45);
    }

    const DeviceInfo lea{"00008110-001A2B3C4D5E801E", "USB", "Léa’s iPhone", "iPhone15,2", "17.4"};
    // Has just the two required fields, so it stands for a phone whose name, model and system
    // version are not known.
    const DeviceInfo bare{"00008030-000000000000002E", "USB"};
    const DeviceInfo third{"00008120-0000000000000003", "USB", "Lab phone", "iPhone16,1", "18.0"};
    std::vector<DeviceInfo> listed;
    bool listFails = false;
    int listCalls = 0;
    // The window owns the picker. The QPointer turns null when a test deletes it, so no stale
    // pointer is left in the fixture.
    QPointer<DevicePickerView> picker;
    std::vector<std::string> selected;
};

// Name, model and version fall back separately. U3 has a model but neither name nor version, and
// gives "iPhone" with "iPhone12,8 · iOS — · U3"; U2 has none of them and also gets "unknown" as
// its model.
TEST(DevicePickerRowTest, RowTextsFallBackForMissingFields) {
    struct Case {
        DeviceInfo device;
        std::string name;
        std::string detail;
        std::string tooltip;
    };
    const std::vector<Case> cases{
        {{"U1", "USB", "Léa’s iPhone", "iPhone15,2", "17.4"},
         "Léa’s iPhone",
         "iPhone15,2 · iOS 17.4 · U1",
         "Léa’s iPhone\niPhone15,2 · iOS 17.4\nUDID U1"},
        {{"U2", "USB"}, "iPhone", "unknown · iOS — · U2", "iPhone\nunknown · iOS —\nUDID U2"},
        {{"U3", "USB", std::nullopt, "iPhone12,8", std::nullopt},
         "iPhone",
         "iPhone12,8 · iOS — · U3",
         "iPhone\niPhone12,8 · iOS —\nUDID U3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device.udid);
        const auto texts = DevicePickerView::rowTexts(c.device);
        EXPECT_EQ(str(texts.name), c.name);
        EXPECT_EQ(str(texts.detail), c.detail);
        EXPECT_EQ(str(texts.tooltip), c.tooltip);
    }
}

TEST_F(DevicePickerTest, WithoutADeviceConnectIsDisabledAndReturnDoesNothing) {
    open();
    expectEmptyLook();
    EXPECT_EQ(str(picker->emptyLabel()->text()),
              "No USB iPhone found — plug in, unlock, and tap Trust This Computer on the phone.");
    pressReturn();
    // Called directly because click() on a disabled button does nothing; the method itself has to
    // refuse when no row is selected.
    picker->connectClicked();
    EXPECT_TRUE(selected.empty());
    // The polling goes on, so a phone plugged in later is found without Refresh.
    EXPECT_TRUE(picker->isPolling());
}

TEST_F(DevicePickerTest, ALoneDeviceIsAlwaysSelectedAndReturnConnectsIt) {
    listed = {lea};
    open();
    EXPECT_FALSE(picker->emptyLabel()->isVisibleTo(picker));
    EXPECT_TRUE(picker->connectButton()->isEnabled());
    EXPECT_DOUBLE_EQ(connectOpacity(), 1.0);
    EXPECT_EQ(str(picker->table()->item(0)->toolTip()), str(DevicePickerView::rowTexts(lea).tooltip));
    ASSERT_EQ(selectedRow(), 0);

    // Even a cleared selection comes back: the next poll, 1500 ms later, selects the lone row
    // again.
    picker->table()->clearSelection();
    advance(1500ms);
    EXPECT_EQ(selectedRow(), 0);
    pressReturn();
    EXPECT_EQ(selected, std::vector<std::string>{lea.udid});
}

TEST_F(DevicePickerTest, TheSelectionFollowsItsDeviceWhenTheListChanges) {
    listed = {lea, bare};
    open();
    EXPECT_EQ(selectedRow(), std::nullopt) << "two devices: none is chosen for the user";
    pressReturn();
    EXPECT_TRUE(selected.empty());

    picker->table()->setCurrentRow(1);
    // `bare` is at index 1 before and after, so a picker that merely kept its row would pass here
    // too. The next list moves `bare` from 1 to 0 and tells the two apart.
    listed = {third, bare, lea};
    advance(1500ms);
    EXPECT_EQ(selectedRow(), 1);
    listed = {bare, lea};
    advance(1500ms);
    EXPECT_EQ(selectedRow(), 0);
    // The chosen device gone: the row stays where it was.
    listed = {lea, third};
    advance(1500ms);
    // `bare` has left and row 0 now holds `lea`, so the selection passes to a different phone at
    // the same place.
    EXPECT_EQ(selectedRow(), 0);

    picker->table()->setCurrentRow(1);
    // A double click as the window system delivers it: the second press comes as the double click.
    const QPoint row = picker->table()->visualItemRect(picker->table()->item(1)).center();
    // Sent to the viewport, since visualItemRect gives viewport coordinates and the view receives
    // its mouse events there.
    QTest::mouseClick(picker->table()->viewport(), Qt::LeftButton, {}, row);
    QTest::mouseDClick(picker->table()->viewport(), Qt::LeftButton, {}, row);
    // One entry and not two: the single click before the double click selects the row but does not
    // connect.
    EXPECT_EQ(selected, std::vector<std::string>{third.udid});
}

TEST_F(DevicePickerTest, AfterConnectTheListIsNoLongerRead) {
    listed = {lea};
    open();
    advance(1500ms);
    // One reading came from opening the picker and one from the poll at 1500 ms.
    EXPECT_EQ(listCalls, 2);
    picker->connectButton()->click();
    EXPECT_EQ(selected, std::vector<std::string>{lea.udid});
    EXPECT_FALSE(picker->isPolling());
    // Long enough for six more polls at 1500 ms, so a timer left running would raise the count.
    // Refresh is tried as well, because it reads the list without the timer.
    advance(10s);
    picker->refreshButton()->click();
    run();
    EXPECT_EQ(listCalls, 2);
}

TEST_F(DevicePickerTest, AListThatCannotBeReadShowsAsNoDeviceUntilItCanBe) {
    listed = {lea};
    // `listed` still holds a phone, so the empty look below comes from the failure and not from an
    // empty list.
    listFails = true;
    open();
    expectEmptyLook();
    listFails = false;
    advance(1500ms);
    EXPECT_EQ(picker->table()->count(), 1);
    EXPECT_FALSE(picker->emptyLabel()->isVisibleTo(picker));
    // A failure after a good reading clears the rows already shown; the last known list is not
    // kept.
    listFails = true;
    picker->refreshButton()->click();
    run();
    expectEmptyLook();
}

TEST_F(DevicePickerTest, TheListIsReadOffTheMainQueueAndNeverTwiceAtOnce) {
    listed = {lea};
    // The list queue has a clock and executor of its own, so advancing the main loop never runs a
    // reading. The test can hold the first one back for as long as it needs.
    VirtualClock listClock;
    const auto listQueue = std::make_shared<ManualExecutor>(listClock);
    open(listQueue);
    // Until the first answer: no rows, no Connect, and no claim that there is no phone.
    EXPECT_EQ(listCalls, 0);
    EXPECT_FALSE(picker->emptyLabel()->isVisibleTo(picker));
    EXPECT_FALSE(picker->connectButton()->isEnabled());

    advance(4500ms);
    picker->refreshButton()->click();
    // Three polls have come due in 4500 ms and Refresh was clicked, yet one job waits: a new
    // reading is not queued while one is outstanding.
    EXPECT_EQ(listQueue->pendingCount(), 1u);
    listQueue->runUntilIdle();
    EXPECT_EQ(listCalls, 1);
    // The reading ran on the list queue, but its answer waits on the main queue, so the rows
    // appear after this call.
    run();
    EXPECT_EQ(picker->table()->count(), 1);
    // With the answer in, the next poll may queue a reading again. It is left waiting on purpose
    // for the deletion below.
    advance(1500ms);
    EXPECT_EQ(listQueue->pendingCount(), 1u);

    // An answer that comes after the picker went is dropped.
    delete picker.data();
    listQueue->runUntilIdle();
    run();
    // The second reading still runs after the picker is gone; what is dropped is its answer, and
    // run() must get through without touching the deleted view.
    EXPECT_EQ(listCalls, 2);
}

TEST_F(DevicePickerTest, AListReadOnItsOwnThreadReachesThePickerOnTheMainQueue) {
    listed = {lea};
    const auto listQueue = std::make_shared<SerialQueue>("tessaray.test.listed");
    // Atomic because the list queue's thread writes it and the test's thread reads it.
    std::atomic<bool> readElsewhere{false};
    const auto mainThread = std::this_thread::get_id();
    DevicePickerView::Dependencies dependencies;
    dependencies.usbDevices = [&] {
        readElsewhere = std::this_thread::get_id() != mainThread;
        return std::vector<DeviceInfo>{lea};
    };
    dependencies.listQueue = listQueue;
    dependencies.mainQueue = loop;
    picker = new DevicePickerView(&window, std::move(dependencies));
    // The answer comes from a real thread, so virtual time cannot bring it. The manual loop is
    // tried again and again, for up to 5000 ms of real time, until it has run something.
    ASSERT_TRUE(QTest::qWaitFor([&] { return loop->runUntilIdle() > 0; }, 5000));
    settle();
    EXPECT_TRUE(readElsewhere);
    EXPECT_EQ(picker->table()->count(), 1);
    // Shut down while the locals that the closure holds by reference still exist.
    listQueue->shutdown();
}

TEST_F(DevicePickerTest, TheViewsReadTheirTexts) {
    open();
    EXPECT_EQ(str(picker->refreshButton()->text()), "Refresh");
    EXPECT_EQ(str(Symbols::nameOf(*picker->refreshButton())), "arrow.clockwise");
    EXPECT_EQ(str(picker->refreshButton()->toolTip()), "Rechercher à nouveau les iPhones branchés en USB");
    EXPECT_EQ(str(picker->connectButton()->text()), "Connect");
    EXPECT_EQ(str(Symbols::nameOf(*picker->connectButton())), "cable.connector");
    EXPECT_EQ(str(picker->connectButton()->toolTip()), "Miroir et contrôle de l'iPhone sélectionné");
    // The default button is the one that Return presses, which the tests with pressReturn rely on.
    EXPECT_EQ(picker->defaultButton(), picker->connectButton());
    // The picker covers the whole window, so nothing beneath it can be clicked.
    EXPECT_EQ(picker->geometry(), window.rect());
}

// The gate over a fake camera authorisation.
class PermissionsGateTest : public OnboardingViewTest {
protected:
    PermissionsGateView& open() {
        gate = new PermissionsGateView(&window, TessarayPermissions(camera, &workspace), loop);
        gate->onFinished = [this] { ++finished; };
        // settle() and not run(): an authorised camera finishes the gate through the main queue,
        // and the test for it has to look at the gate before that happens.
        settle();
        return *gate;
    }
    bool didAskCamera() const {
        // A key never written counts as not asked.
        return UserDefaults::standard()->boolean(std::string(TessarayPermissions::didAskCameraKey)).value_or(false);
    }

    FakeCameraAuthorization camera;
    FakeWorkspace workspace;
    QPointer<PermissionsGateView> gate;
    // Counts the calls of onFinished and not the gates, so a gate that reports twice is caught.
    // Tests that open several gates set it back to 0.
    int finished = 0;
};

TEST_F(PermissionsGateTest, EachCameraStatusHasItsLook) {
    struct Case {
        const char* what;
        CameraAuthorizationStatus status;
        const char* statusText;
        bool allowShown;
    };
    const std::vector<Case> cases{
        {"not determined", CameraAuthorizationStatus::notDetermined, "Not granted yet", true},
        {"denied", CameraAuthorizationStatus::denied, "Denied — the desktop refuses Tessaray video capture", false},
        {"restricted", CameraAuthorizationStatus::restricted, "Denied — the desktop refuses Tessaray video capture", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        camera.setStatus(c.status);
        open();
        // Gives the gate's poll time to run several times with the status unchanged; none of these
        // may finish the gate or change its look.
        advance(2s);
        EXPECT_EQ(gate->step(), PermissionsGateView::Step::camera);
        EXPECT_EQ(finished, 0);
        EXPECT_EQ(str(gate->stepLabel()->text()), "PERMISSION");
        EXPECT_EQ(str(gate->titleLabel()->text()), "Camera / Continuity");
        EXPECT_EQ(str(gate->statusLabel()->text()), c.statusText);
        // Asking makes sense just while the system has not decided, so Allow is hidden for both
        // refusals. "Continue anyway" and Skip stay in all three rows, so a refusal does not block
        // the user.
        EXPECT_EQ(gate->allowButton()->isVisibleTo(gate), c.allowShown);
        EXPECT_EQ(str(gate->allowButton()->text()), "Allow Camera…");
        EXPECT_EQ(str(gate->nextButton()->text()), "Continue anyway");
        EXPECT_TRUE(gate->skipButton()->isVisibleTo(gate));
        EXPECT_FALSE(TessaraySettings::permissionsGateCompleted());
        // The window would otherwise keep the gate, and the next case would open over one that
        // still polls.
        delete gate.data();
    }
    open();
    EXPECT_EQ(str(gate->bodyLabel()->text()),
              "Tessaray shows your iPhone display through the phone’s screen-capture device; Linux grants it without "
              "asking.\n\n"
              "Tap Allow once — we won’t ask again if it’s already granted.\n\n"
              "The agent uses the live phone frame API, never a capture of your desktop.");
}

TEST_F(PermissionsGateTest, AnAuthorisedCameraFinishesOnTheNextTurnUnseen) {
    camera.setStatus(CameraAuthorizationStatus::authorized);
    open();
    // The gate must not finish inside its constructor: onFinished is assigned after construction,
    // so a report made there would be lost. Waiting for a turn of the main queue gives the owner
    // time to set it.
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(str(gate->titleLabel()->text()), "");
    run();
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(TessaraySettings::permissionsGateCompleted());
    // Finishing again (Continue before the gate is removed) reports nothing more.
    gate->nextButton()->click();
    gate->skipButton()->click();
    advance(2s);
    EXPECT_EQ(finished, 1);
}

TEST_F(PermissionsGateTest, AllowAsksOnceAndTheAnswerDecides) {
    open();
    gate->allowButton()->click();
    EXPECT_EQ(camera.requestCount(), 1);
    // The flag is already stored while the answer is still pending; it is what later keeps the
    // gate from asking a second time.
    EXPECT_TRUE(didAskCamera());
    // Refused, on a thread of the system's.
    std::thread([this] { camera.answer(false); }).join();
    run();
    EXPECT_EQ(finished, 0);
    EXPECT_FALSE(gate->allowButton()->isVisibleTo(gate));
    EXPECT_EQ(str(gate->statusLabel()->text()), "Denied — the desktop refuses Tessaray video capture");

    // Denied: Allow opens System Settings at the camera section instead of asking.
    gate->allowTapped();
    run();
    EXPECT_EQ(camera.requestCount(), 1);
    EXPECT_EQ(workspace.openedURLs,
              std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Camera"});
    EXPECT_EQ(finished, 0);

    camera.setStatus(CameraAuthorizationStatus::notDetermined);
    // One poll interval, after which the gate has noticed the changed status and offers Allow
    // again.
    advance(500ms);
    gate->allowButton()->click();
    // The status alone would permit a request, but the stored flag decides: the count stays at 1
    // from the first click.
    EXPECT_EQ(camera.requestCount(), 1) << "asked already: never again";
    run();
    EXPECT_EQ(finished, 0);
}

TEST_F(PermissionsGateTest, AGrantFinishesTheGateThroughTheAnswerOrThePoll) {
    open();
    gate->allowButton()->click();
    camera.answer(true);
    EXPECT_EQ(finished, 0) << "the answer moves to the main queue first";
    run();
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(TessaraySettings::permissionsGateCompleted());

    // Granted in System Settings while the gate shows.
    finished = 0;
    camera.setStatus(CameraAuthorizationStatus::denied);
    open();
    advance(1000ms);
    camera.setStatus(CameraAuthorizationStatus::authorized);
    // The gate polls every 500 ms. The polls at 500 and 1000 ms still saw a refusal; the grant
    // comes just after and goes unnoticed at 1499 ms, until the poll at 1500 ms finishes the gate.
    advance(499ms);
    EXPECT_EQ(finished, 0);
    advance(1ms);
    EXPECT_EQ(finished, 1);
}

TEST_F(PermissionsGateTest, ContinueSkipAndReturnFinishOnce) {
    camera.setStatus(CameraAuthorizationStatus::denied);
    const std::vector<std::pair<const char*, std::function<void()>>> ways{
        {"continue", [this] { gate->nextButton()->click(); }},
        {"skip", [this] { gate->skipButton()->click(); }},
        {"return", [this] { pressReturn(); }},
    };
    for (const auto& [what, leave] : ways) {
        SCOPED_TRACE(what);
        // A new store for each way out, so that the completed flag checked below was written by
        // this one and not by the one before.
        UserDefaults::setStandard(UserDefaults::inMemory());
        finished = 0;
        open();
        leave();
        EXPECT_EQ(finished, 1);
        EXPECT_TRUE(TessaraySettings::permissionsGateCompleted());
        // Clicking again and letting the poll time pass must not report a second finish. The gate
        // does not delete itself, which is why it can still be clicked and is deleted by the test.
        gate->nextButton()->click();
        advance(2s);
        EXPECT_EQ(finished, 1);
        delete gate.data();
    }
}

TEST(TessarayPermissionsTest, ASectionThatMakesNoURLOpensThePane) {
    EXPECT_EQ(TessarayPermissions::privacySettingsURL("Privacy_Camera"),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera");
    // The space makes the address with this section invalid, so the section is left off and the
    // pane opens at its top.
    EXPECT_EQ(TessarayPermissions::privacySettingsURL("bad section"), "x-apple.systempreferences:com.apple.preference.security");
}

class SetupChecklistTest : public OnboardingViewTest {};

TEST_F(SetupChecklistTest, ListsTheFiveSteps) {
    SetupChecklistView checklist(&window);
    EXPECT_EQ(str(checklist.titleLabel()->text()), "Set up Tessaray");
    EXPECT_EQ(str(checklist.subtitle()->text()),
              "Tessaray controls a development iPhone you own and trust. Complete these steps once, then connect.");
    const std::vector<std::pair<std::string, std::string>> expected{
        {"cable.connector", "Connect your iPhone with a trusted USB cable"},
        {"lock.open", "Unlock the iPhone and tap Trust This Computer"},
        {"hammer.fill", "Enable Developer Mode (Settings → Privacy & Security)"},
        {"wifi", "Pair the phone with this computer once over USB (for touch & keyboard)"},
        {"camera.fill", "Screen capture needs no permission on Linux"},
    };
    const auto rows = checklist.stack()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    // Has to hold before the loop, which uses the index of the expected list on the rows as well.
    ASSERT_EQ(rows.size(), static_cast<qsizetype>(expected.size()));
    for (std::size_t index = 0; index < expected.size(); ++index) {
        SCOPED_TRACE(index);
        const auto labels = rows[static_cast<qsizetype>(index)]->findChildren<ElidedLabel*>();
        ASSERT_EQ(labels.size(), 1);
        EXPECT_EQ(str(labels.front()->text()), expected[index].second);
        bool symbolFound = false;
        // The symbol may sit on any widget within the row, so all of them are searched and the
        // test does not depend on how a row is built.
        for (const QWidget* child : rows[static_cast<qsizetype>(index)]->findChildren<QWidget*>())
            symbolFound = symbolFound || str(Symbols::nameOf(*child)) == expected[index].first;
        EXPECT_TRUE(symbolFound) << expected[index].first;
    }
}

// All ways out store the flag and report once. The last one sets no callback: Continue must work
// with onContinue empty and still mark the checklist as seen.
TEST_F(SetupChecklistTest, ContinueSkipAndReturnMarkItSeenOnce) {
    struct Way {
        const char* what;
        bool withCallback;
        std::function<void(SetupChecklistView&)> leave;
    };
    const std::vector<Way> ways{
        {"continue", true, [](SetupChecklistView& view) { view.continueButton()->click(); }},
        {"skip", true, [](SetupChecklistView& view) { view.skipButton()->click(); }},
        {"return", true, [this](SetupChecklistView&) { pressReturn(); }},
        {"no callback", false, [](SetupChecklistView& view) { view.continueButton()->click(); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        UserDefaults::setStandard(UserDefaults::inMemory());
        auto* checklist = new SetupChecklistView(&window);
        int continued = 0;
        if (way.withCallback) checklist->onContinue = [&] { ++continued; };
        settle();
        way.leave(*checklist);
        EXPECT_TRUE(TessaraySettings::setupChecklistSeen());
        // A second way out after the first, on a view that is still alive; the count has to stay
        // at 1, or at 0 without a callback.
        checklist->skipButton()->click();
        EXPECT_EQ(continued, way.withCallback ? 1 : 0);
        delete checklist;
    }
}

class FirstUseHintsTest : public OnboardingViewTest {
protected:
    // showOnce returns null when the hints were shown before, so the callback is set just for a
    // real overlay and the caller gets the null pointer to check.
    QPointer<FirstUseHintsOverlay> show() {
        QPointer<FirstUseHintsOverlay> overlay = FirstUseHintsOverlay::showOnce(&window, loop);
        if (overlay) overlay->onDismiss = [this] { ++dismissed; };
        settle();
        return overlay;
    }
    // The overlay fades in real time before it is deleted, so virtual time alone would not remove
    // it. Pending deletions are delivered at each try, and false means it was still there after
    // 3000 ms.
    bool gone(const QPointer<FirstUseHintsOverlay>& overlay) {
        return QTest::qWaitFor(
            [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return overlay.isNull();
            },
            3000);
    }
    int dismissed = 0;
};

TEST_F(FirstUseHintsTest, ShownOnceThenClosesAfterTwelveSeconds) {
    const auto overlay = show();
    ASSERT_TRUE(overlay);
    EXPECT_TRUE(TessaraySettings::didShowFirstHints());
    EXPECT_EQ(overlay->parentWidget(), &window);
    EXPECT_EQ(str(overlay->button()->text()), "Got it");
    // The fade-in has to end first; otherwise the check for full opacity below could not tell an
    // overlay still appearing from one already leaving.
    EXPECT_TRUE(QTest::qWaitFor([&] { return overlay->opacity() == 1.0; }, 3000));
    EXPECT_FALSE(show()) << "once per user account";

    advance(12s - 1ns);
    // Real time for a fade-out that began too early to show itself: 300 ms later the opacity must
    // still be exactly 1.0.
    QTest::qWait(300);
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->opacity(), 1.0);
    // This completes the 12 s to the nanosecond, so the closing is tied to the timer and not to
    // some earlier event.
    advance(1ns);
    EXPECT_TRUE(gone(overlay));
    EXPECT_EQ(dismissed, 1);
}

// The backdrop, the card, the button and Return all close the overlay, so a click anywhere on it
// counts. The corner points (3, 3) and (4, 4) keep the clicks off the button.
TEST_F(FirstUseHintsTest, AClickOrReturnClosesItBeforeTheTimer) {
    const std::vector<std::pair<const char*, std::function<void(FirstUseHintsOverlay&)>>> ways{
        {"a click on the backdrop", [](FirstUseHintsOverlay& overlay) { QTest::mouseClick(&overlay, Qt::LeftButton, {}, QPoint(3, 3)); }},
        {"a click on the card", [](FirstUseHintsOverlay& overlay) { QTest::mouseClick(overlay.card(), Qt::LeftButton, {}, QPoint(4, 4)); }},
        {"the button", [](FirstUseHintsOverlay& overlay) { overlay.button()->click(); }},
        {"return", [this](FirstUseHintsOverlay&) { pressReturn(); }},
    };
    for (const auto& [what, close] : ways) {
        SCOPED_TRACE(what);
        // Without a new store the second way would get no overlay, because the first showing has
        // set the flag for good.
        UserDefaults::setStandard(UserDefaults::inMemory());
        dismissed = 0;
        const auto overlay = show();
        ASSERT_TRUE(overlay);
        close(*overlay);
        EXPECT_TRUE(gone(overlay));
        EXPECT_EQ(dismissed, 1);
        // A timer left in the queue would fire later for an overlay that is gone, so closing early
        // has to cancel it.
        EXPECT_FALSE(loop->hasPendingWork()) << "the 12 s timer went with it";
    }
}

// Compares bytes because the look-alikes are hard to tell apart on screen: "You're connected" has
// the plain ASCII apostrophe, while the gate's body uses the three-byte curly one. An editor that
// swaps them would otherwise go unnoticed.
TEST(OnboardingTextsTest, TextsAreExactToTheByte) {
    struct Case {
        std::string_view text;
        std::string_view bytes;
    };
    // The look-alike characters spelled out: em dash, ellipsis, right single quotation mark,
    // arrow, middle dot, non-breaking hyphen.
    const std::vector<Case> cases{
        {OnboardingTexts::pickerEmpty, "No USB iPhone found \xE2\x80\x94 plug in, unlock, and tap Trust This Computer on the phone."},
        {OnboardingTexts::gateAllow, "Allow Camera\xE2\x80\xA6"},
        {OnboardingTexts::gateDenied, "Denied \xE2\x80\x94 the desktop refuses Tessaray video capture"},
        {OnboardingTexts::checklistItems[3].text, "Pair the phone with this computer once over USB (for touch & keyboard)"},
        {OnboardingTexts::hintsTitle, "You're connected"},
        {OnboardingTexts::hintsBody,
         "Click to tap \xC2\xB7 Drag to swipe \xC2\xB7 Scroll with the mouse wheel or trackpad\n"
         "Type with your computer keyboard \xC2\xB7 Dock for Home / Lock / volume"},
        {OnboardingTexts::separator, " \xC2\xB7 "},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.bytes);
    // Just the sentence with the two curly apostrophes is searched for, since the full body is
    // compared in the gate's own test. A hex escape takes in every hex digit after it; the t and
    // the s are none, so both escapes end where they should.
    EXPECT_NE(OnboardingTexts::gateBody.find("we won\xE2\x80\x99t ask again if it\xE2\x80\x99s already granted."), std::string_view::npos);
}

}  // namespace onboarding_views_tests
}  // namespace
}  // namespace tessaray
