// The controller's first-run flow on a virtual clock: the gate, the checklist and the picker of a
// launch without --udid, and the boot of the chosen phone.
#include "AppDelegateFixture.h"

#include "ControlKit/TessaraySettings.h"
#include "Platform/Desktop/FakeCameraAuthorization.h"
#include "TessarayApp/Onboarding/FirstUseHintsOverlay.h"

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;

// Shared by the tests that need an engine which comes up; a test for a failing engine builds its
// own behaviour, such as Exits{1}.
const EngineBehaviour ready{EngineBehaviour::Ready{}};

// A test sets the camera status and the stored flags first and launches afterwards, because the
// launch picks the first overlay from them. Leaving an overlay through its button or Return then
// brings up the next stage that is still due.
class OnboardingFlowTest : public AppDelegateTest {
protected:
    // AppArgs stays at its defaults, so no phone is named and the flow has to ask for one. The
    // camera goes in by pointer, so a status that a test sets later is seen by the running
    // controller.
    void launchWithoutUdid() {
        auto with = dependencies();
        with.cameraAuthorization = &camera;
        app = AppDelegate::create(AppArgs{}, std::move(with));
        app->applicationDidFinishLaunching();
        run();
    }
    // The overlays of that kind in the window now (removed ones go at the next turn).
    template <typename View>
    qsizetype shown() const {
        // Counting the window's children, and not asking the controller, also finds a second
        // overlay stacked on the first, which the controller's single accessor would hide.
        return app->contentView()->findChildren<View*>(QString(), Qt::FindDirectChildrenOnly).size();
    }
    // Asks in the order in which the flow shows the overlays, so the earliest stage wins if two
    // exist. A plain word for the empty case keeps EXPECT_STREQ messages readable.
    const char* firstOverlay() const {
        if (app->permissionsGate()) return "gate";
        if (app->setupChecklist()) return "checklist";
        if (app->picker()) return "picker";
        return "none";
    }
    // The key goes to the mirror view and not to the overlay, so the tests also check that Return
    // is passed on to the overlay in front.
    void pressReturn() {
        QTest::keyClick(app->mirrorView(), Qt::Key_Return);
        run();
    }

    FakeCameraAuthorization camera;
};

// The gate comes first when the camera is not authorised and the gate was never completed.
// Otherwise the checklist shows unless it was seen, and the picker is what remains: "restricted,
// both done" passes over both.
TEST_F(OnboardingFlowTest, TheFirstOverlayDependsOnTheCameraAndTheFlags) {
    struct Case {
        const char* what;
        CameraAuthorizationStatus status;
        bool gateCompleted;
        bool checklistSeen;
        const char* first;
    };
    const std::vector<Case> cases{
        {"granted, first launch", CameraAuthorizationStatus::authorized, false, false, "checklist"},
        {"granted, checklist seen", CameraAuthorizationStatus::authorized, false, true, "picker"},
        {"denied, gate never completed", CameraAuthorizationStatus::denied, false, true, "gate"},
        {"not determined, gate never completed", CameraAuthorizationStatus::notDetermined, false, false, "gate"},
        {"denied, gate completed", CameraAuthorizationStatus::denied, true, false, "checklist"},
        {"restricted, both done", CameraAuthorizationStatus::restricted, true, true, "picker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new store drops whatever the previous case's launch wrote, beyond the two flags set
        // below.
        UserDefaults::setStandard(UserDefaults::inMemory());
        TessaraySettings::setPermissionsGateCompleted(c.gateCompleted);
        TessaraySettings::setSetupChecklistSeen(c.checklistSeen);
        camera.setStatus(c.status);
        launchWithoutUdid();
        EXPECT_STREQ(firstOverlay(), c.first);
        EXPECT_EQ(app->connectionState(), ConnectionState::pickingDevice());
        EXPECT_EQ(statusText(), "Select an iPhone");
        // An authorised camera marks the gate completed although it was never shown: the first row
        // stores false and reads true after the launch. In the denied row with false the flag
        // stays false, since the gate is still open.
        EXPECT_EQ(TessaraySettings::permissionsGateCompleted(),
                  c.gateCompleted || c.status == CameraAuthorizationStatus::authorized);
        EXPECT_TRUE(engines.sessions.empty());
        // Ended and destroyed before the next case launches; the last run gives work still in the
        // queue its turn.
        app->applicationWillTerminate();
        app.reset();
        run();
    }
}

TEST_F(OnboardingFlowTest, GateThenChecklistThenPickerThenTheBootOfTheChosenPhone) {
    camera.setStatus(CameraAuthorizationStatus::denied);
    engines.queue(ready);
    launchWithoutUdid();
    ASSERT_NE(app->permissionsGate(), nullptr);
    // Skip finishes the gate; a second finish (Continue before the removal) stacks nothing.
    const QPointer<PermissionsGateView> gate = app->permissionsGate();
    gate->skipButton()->click();
    // The QPointer turns null on deletion, so this also guards the direct call below, which needs
    // a living gate.
    ASSERT_TRUE(gate) << "removed at the next turn";
    gate->nextTapped();
    run();
    EXPECT_EQ(app->permissionsGate(), nullptr);
    EXPECT_EQ(shown<PermissionsGateView>(), 0);
    ASSERT_NE(app->setupChecklist(), nullptr);
    EXPECT_EQ(shown<SetupChecklistView>(), 1);
    EXPECT_TRUE(TessaraySettings::permissionsGateCompleted());

    pressReturn();
    EXPECT_EQ(shown<SetupChecklistView>(), 0);
    EXPECT_TRUE(TessaraySettings::setupChecklistSeen());
    ASSERT_NE(app->picker(), nullptr);
    EXPECT_EQ(app->deviceBadge()->text().toStdString(), "Tessaray");
    ASSERT_EQ(app->picker()->devices(), std::vector<DeviceInfo>{phone});

    // No row is chosen here: the picker selects a lone device by itself, so Return is enough to
    // connect.
    pressReturn();
    EXPECT_EQ(app->picker(), nullptr);
    EXPECT_EQ(shown<DevicePickerView>(), 0);
    ASSERT_EQ(engines.sessions.size(), 1u);
    EXPECT_EQ(engines.sessions.front()->device(), phone);
    EXPECT_NE(app->connecting(), nullptr);
    EXPECT_EQ(app->connectionState(), ConnectionState::startingCapture());
    EXPECT_TRUE(app->mirrorView()->hasFocus());
}

TEST_F(OnboardingFlowTest, ChooseDeviceBringsThePickerBackOrTheGateWhileItIsDue) {
    TessaraySettings::setSetupChecklistSeen(true);
    camera.setStatus(CameraAuthorizationStatus::authorized);
    // An engine that exits makes the boot fail, and the way back to the picker is then the
    // connecting overlay's back button.
    engines.queue(EngineBehaviour{EngineBehaviour::Exits{1}});
    launchWithoutUdid();
    app->picker()->connectClicked();
    ::testing::internal::CaptureStderr();
    advance(2400ms);
    ::testing::internal::GetCapturedStderr();
    ASSERT_NE(app->connecting(), nullptr);
    app->connecting()->backButton()->click();
    run();
    EXPECT_NE(app->picker(), nullptr);
    EXPECT_EQ(shown<DevicePickerView>(), 1);

    // Again while one shows: a fresh picker replaces it.
    const QPointer<DevicePickerView> first = app->picker();
    app->showDevicePicker();
    run();
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(shown<DevicePickerView>(), 1);

    // Camera access withdrawn and the gate never completed: the gate comes first.
    UserDefaults::setStandard(UserDefaults::inMemory());
    // The new store has lost the checklist flag too. Without this line the gate would lead to the
    // checklist and not straight to the picker.
    TessaraySettings::setSetupChecklistSeen(true);
    camera.setStatus(CameraAuthorizationStatus::notDetermined);
    app->showDevicePicker();
    run();
    ASSERT_NE(app->permissionsGate(), nullptr);
    app->permissionsGate()->skipButton()->click();
    run();
    EXPECT_NE(app->picker(), nullptr);
    EXPECT_EQ(shown<DevicePickerView>(), 1);
}

TEST_F(OnboardingFlowTest, AFailedBootWithoutAnOverlayLeavesThePickerAndTheError) {
    TessaraySettings::setSetupChecklistSeen(true);
    camera.setStatus(CameraAuthorizationStatus::authorized);
    devices->pickError = DeviceKitError::noDevice();
    auto with = dependencies();
    with.cameraAuthorization = &camera;
    AppArgs args;
    // With a udid the launch boots at once and shows no picker first; pickError then makes finding
    // the phone fail.
    args.udid = phone.udid;
    ::testing::internal::CaptureStderr();
    app = AppDelegate::create(args, std::move(with));
    app->applicationDidFinishLaunching();
    run();
    ::testing::internal::GetCapturedStderr();
    // The picker comes up after the failure, yet the status keeps the error text and does not go
    // back to "Select an iPhone".
    EXPECT_NE(app->picker(), nullptr);
    EXPECT_EQ(statusText(), "error: " + DeviceKitError::noDevice().description());
}

TEST_F(OnboardingFlowTest, TheFirstShownPictureBringsTheHintsOnceAndTheOverlayLeavesTheWindow) {
    TessaraySettings::setSetupChecklistSeen(true);
    camera.setStatus(CameraAuthorizationStatus::authorized);
    video = std::make_shared<FakeVideoSources>(log);
    engines.queue(ready);
    launchWithoutUdid();
    app->picker()->connectClicked();
    run();
    const QPointer<ConnectingOverlay> overlay = app->connecting();
    ASSERT_TRUE(overlay);
    app->revealMirrorIfNeeded(video->generation);
    run();
    EXPECT_EQ(app->connecting(), nullptr);
    EXPECT_TRUE(TessaraySettings::didShowFirstHints());
    EXPECT_EQ(shown<FirstUseHintsOverlay>(), 1);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // Objects given to deleteLater may not go while events are merely processed inside a
            // test, so their deletion is delivered by hand at each try. The wait runs on real
            // time, up to 3000 ms.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return overlay.isNull();
        },
        3000))
        << "the faded connecting overlay is deleted";

    // A second boot in the same run shows no hints.
    app->boot(phone, AppDelegate::BootOrigin::user);
    run();
    // The generation is read again, since the second boot may have changed it.
    app->revealMirrorIfNeeded(video->generation);
    run();
    // The one overlay is still that of the first boot, which nothing has closed; a second showing
    // would make it two.
    EXPECT_EQ(shown<FirstUseHintsOverlay>(), 1);
}

TEST_F(OnboardingFlowTest, TheEndStopsThePickersRefresh) {
    TessaraySettings::setSetupChecklistSeen(true);
    camera.setStatus(CameraAuthorizationStatus::authorized);
    launchWithoutUdid();
    ASSERT_NE(app->picker(), nullptr);
    EXPECT_TRUE(app->picker()->isPolling());
    app->applicationWillTerminate();
    // The picker outlives applicationWillTerminate, so its polling has to be stopped explicitly
    // and does not end through its deletion.
    EXPECT_FALSE(app->picker()->isPolling());
}

}  // namespace
}  // namespace tessaray::testing
