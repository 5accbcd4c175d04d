// The session boot and its recovery on a virtual clock, with fake engines.
#include "AppDelegateFixture.h"

#include "TessarayApp/App/SessionTexts.h"

namespace tessaray::testing {
namespace {
namespace session_boot_tests {

using namespace std::chrono_literals;

// Checks how a boot and its recovery react to engine and phone trouble, with fakes in place of
// processes and a clock that moves when a test advances it. A test queues engine behaviours first,
// then launches, then moves time, kills a session or shows a frame, and reads the connection
// state, the overlay and the list of sessions started. Two counts are followed: one for boot
// attempts that fail before the engine is ready, one for restarts of an engine that was ready.
// Limits are probed one nanosecond before and exactly at the moment they fall due.
const EngineBehaviour silent{EngineBehaviour::Silent{}};
const EngineBehaviour ready{EngineBehaviour::Ready{}};

// Adds to the application fixture the launch with a known phone and short readings of what the
// user sees. The tests that call showFrame() install a FakeVideoSources before launching, because
// it reads the generation from there.
class SessionBootTest : public AppDelegateTest {
protected:
    // Passing the phone's identifier makes the launch boot that phone directly. The engine
    // behaviours must be queued before this call, since the first session starts within it.
    void launchBooting() {
        AppArgs args;
        args.udid = phone.udid;
        launch(args);
    }
    std::string title() const { return app->connectionState().title(); }
    std::string overlayTitle() const { return app->connecting() ? app->connecting()->titleLabel()->text().toStdString() : ""; }
    // Tells the failed overlay from the waiting one by its retry button. isVisibleTo() asks about
    // the button relative to the overlay, so the answer does not depend on the window really being
    // on screen.
    bool failureLook() const { return app->connecting() && app->connecting()->retryButton()->isVisibleTo(app->connecting()); }
    // The current boot's frame reaches the screen.
    void showFrame() {
        // The generation marks which boot the frame belongs to; a frame that carries an older one
        // is ignored, as the test of the replaced boot shows.
        app->revealMirrorIfNeeded(video->generation);
        run();
    }
};

// Feeds the descriptions the error types really produce, not copies of them, so a reworded
// description that no longer matches its friendly text fails here. Descriptions without a friendly
// text must come through unchanged.
TEST(SessionTextsTest, FriendlyErrorOfTheRealDescriptions) {
    struct Case {
        std::string description;
        std::string expected;
    };
    const std::vector<Case> cases{
        {TunnelError::exited(3).description(), std::string(SessionTexts::engineStopped)},
        {TunnelError::missingEngine().description(), std::string(SessionTexts::engineMissing)},
        {TunnelError::timeout().description(), std::string(SessionTexts::phoneTimeout)},
        {DeviceKitError::noDevice().description(), DeviceKitError::noDevice().description()},
        {DeviceKitError::usbmuxUnavailable().description(), DeviceKitError::usbmuxUnavailable().description()},
        {DeviceKitError::badResponse("no DeviceList").description(), "usbmux bad response: no DeviceList"},
        {DeviceKitError::recvFailed().description(), "usbmux recv failed"},
        // The order of the tests decides: "missingEngine" before "exited", "exited" before "engine".
        {"missingEngine: exited", std::string(SessionTexts::engineMissing)},
        {"Engine EXITED early", std::string(SessionTexts::engineStopped)},
        {"MissingEngine", std::string(SessionTexts::engineMissing)},
        {"status TIMEOUT", std::string(SessionTexts::phoneTimeout)},
    };
    // The description is added to the failure message, since the loop would otherwise not tell
    // which case broke.
    for (const auto& c : cases) EXPECT_EQ(SessionTexts::friendlyError(c.description), c.expected) << c.description;
}

// The whole sequence takes 60 s + 1.2 s + 60 s + 1.2 s + 60 s = 182.4 s of virtual time. One
// queued behaviour serves all three sessions.
TEST_F(SessionBootTest, ASilentEngineFailsAfterExactlyThreeAttempts) {
    engines.queue(silent);
    launchBooting();
    EXPECT_EQ(app->connectionState(), ConnectionState::openingTunnel("USB tunnel"));
    EXPECT_EQ(overlayTitle(), "Opening tunnel…");
    EXPECT_EQ(app->windowTitle().toStdString(), "Léa’s iPhone");
    EXPECT_EQ(app->control()->baseURL(), "http://127.0.0.1:8091");
    ASSERT_EQ(engines.sessions.size(), 1u);

    advance(60s);
    EXPECT_EQ(title(), "Reopening connection… (1/3)");
    // The pause before a retry is 1200 ms: one nanosecond short of it there is still one session,
    // and the next nanosecond starts the second.
    advance(1200ms - 1ns);
    EXPECT_EQ(engines.sessions.size(), 1u);
    advance(1ns);
    ASSERT_EQ(engines.sessions.size(), 2u);
    EXPECT_EQ(app->connectionState(), ConnectionState::openingTunnel("USB tunnel"));
    advance(60s);
    EXPECT_EQ(title(), "Reopening connection… (2/3)");
    advance(1200ms);
    ASSERT_EQ(engines.sessions.size(), 3u);
    // The third attempt gets its full 60 s too; until the last nanosecond the overlay must not
    // look failed.
    advance(60s - 1ns);
    EXPECT_EQ(app->connectionState(), ConnectionState::openingTunnel("USB tunnel"));
    EXPECT_FALSE(failureLook());

    ::testing::internal::CaptureStderr();
    // Capturing just this nanosecond ties the error line to the final time-out.
    advance(1ns);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(app->connectionState(),
              ConnectionState::failed("Couldn’t connect", std::string(SessionTexts::phoneTimeout)));
    EXPECT_TRUE(failureLook());
    EXPECT_NE(errors.find("boot failed: tunnel status timeout\n"), std::string::npos);
    // Nothing more is tried.
    advance(10min);
    EXPECT_EQ(engines.sessions.size(), 3u);
}

// Unlike a silent engine, these two fail without waiting for the 60 s limit, so the attempts fall
// at 0, 1200 and 2400 ms.
TEST_F(SessionBootTest, AnEngineThatExitsOrIsMissing) {
    struct Case {
        const char* name;
        EngineBehaviour behaviour;
        std::string_view text;
    };
    for (const Case& c : {Case{"exits", EngineBehaviour{EngineBehaviour::Exits{1}}, SessionTexts::engineStopped},
                          Case{"missing", EngineBehaviour{EngineBehaviour::Missing{}}, SessionTexts::engineMissing}}) {
        SCOPED_TRACE(c.name);
        // A new fake starts with an empty session list, so the count of three below holds for each
        // case separately.
        engines = FakeEngines(log);
        engines.queue(c.behaviour);
        launchBooting();
        EXPECT_EQ(title(), "Reopening connection… (1/3)");
        advance(1200ms);
        EXPECT_EQ(title(), "Reopening connection… (2/3)");
        ::testing::internal::CaptureStderr();
        advance(1200ms);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(app->connectionState(), ConnectionState::failed("Couldn’t connect", std::string(c.text)));
        EXPECT_EQ(engines.sessions.size(), 3u);
        // The application is ended and destroyed, and the remaining work run, before the next case
        // launches another one.
        app->applicationWillTerminate();
        app.reset();
        run();
    }
}

TEST_F(SessionBootTest, TryAgainGetsThreeAttemptsAndChooseDeviceStopsTheSession) {
    engines.queue(EngineBehaviour{EngineBehaviour::Exits{1}});
    launchBooting();
    ::testing::internal::CaptureStderr();
    // Two pauses of 1200 ms bring the third attempt, which fails at once and ends the sequence.
    advance(2400ms);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(failureLook());
    // The count is of retries, not of attempts: three attempts leave it at 2.
    ASSERT_EQ(app->recoveryAttempt(), 2);

    app->connecting()->retryButton()->click();
    run();
    EXPECT_EQ(title(), "Reopening connection… (1/3)");
    // Three sessions from the failed sequence and the first of the new one, which has already
    // exited and left a retry pending.
    EXPECT_EQ(engines.sessions.size(), 4u);

    // Emptied so that the comparison below sees just the calls caused by the back button.
    log->calls.clear();
    app->connecting()->backButton()->click();
    run();
    EXPECT_EQ(app->connecting(), nullptr);
    EXPECT_EQ(app->session(), nullptr);
    EXPECT_EQ(log->calls, (std::vector<std::string>{"session.stop " + phone.udid}));
    EXPECT_NE(app->picker(), nullptr);
    // The cancelled retry never comes back.
    advance(10s);
    EXPECT_EQ(engines.sessions.size(), 4u);
    EXPECT_EQ(app->connecting(), nullptr);
}

TEST_F(SessionBootTest, AReadyBootAttachesAndWaitsForTheFirstFrame) {
    video = std::make_shared<FakeVideoSources>(log);
    // Distinct socket paths let the test see that the control takes the one the engine reported.
    const RsdSession rsd{"fd00::1", "/tmp/hid.sock", "/tmp/video.sock"};
    engines.queue(EngineBehaviour{EngineBehaviour::Ready{rsd}});
    launchBooting();
    // A ready engine is not yet a connection: the overlay stays until a frame of this boot
    // arrives.
    EXPECT_EQ(app->connectionState(), ConnectionState::startingCapture());
    EXPECT_EQ(app->control()->hidSocketPath(), "/tmp/hid.sock");
    EXPECT_EQ(app->recoveryAttempt(), 0);
    EXPECT_NE(app->connecting(), nullptr);
    EXPECT_FALSE(app->didRevealMirror());

    showFrame();
    EXPECT_TRUE(app->didRevealMirror());
    EXPECT_EQ(app->connectionState(), ConnectionState::connected("rako3"));
    EXPECT_EQ(app->connecting(), nullptr);
}

TEST_F(SessionBootTest, AnEngineThatDiesAfterTheRevealIsRestartedTwice) {
    video = std::make_shared<FakeVideoSources>(log);
    engines.queue(ready);
    launchBooting();
    showFrame();

    ::testing::internal::CaptureStderr();
    engines.sessions.back()->die(9);
    run();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Tessaray: engine exited (9) — recovering\n"), std::string::npos);
    ASSERT_EQ(engines.sessions.size(), 2u);
    EXPECT_EQ(app->engineRecoveryAttempt(), 1);
    EXPECT_EQ(app->connectionState(), ConnectionState::startingCapture());
    // The frame reveals the mirror again but does not clear the restart count by itself; no
    // virtual time passes between the deaths here, so they add up.
    showFrame();

    ::testing::internal::CaptureStderr();
    engines.sessions.back()->die(9);
    run();
    EXPECT_EQ(app->engineRecoveryAttempt(), 2);
    ASSERT_EQ(engines.sessions.size(), 3u);
    showFrame();

    // The third death finds both restarts spent: no fourth session starts, the failure is shown
    // and the count goes back to 0.
    engines.sessions.back()->die(9);
    run();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(app->connectionState(),
              ConnectionState::failed("Control engine stopped", std::string(SessionTexts::engineGaveUp)));
    EXPECT_EQ(app->engineRecoveryAttempt(), 0);
    EXPECT_EQ(engines.sessions.size(), 3u);
    EXPECT_TRUE(failureLook());
}

TEST_F(SessionBootTest, AReadyEngineThatStopsAnsweringIsKilledAndRestarted) {
    video = std::make_shared<FakeVideoSources>(log);
    // The first engine becomes ready and stops answering after 3 s while its process lives on; the
    // second one stays healthy.
    engines.queue(EngineBehaviour{EngineBehaviour::Ready{std::nullopt, 3s}});
    engines.queue(ready);
    launchBooting();
    showFrame();
    ::testing::internal::CaptureStderr();
    // The limit runs from the moment the answers stop, so the kill is due at 3 s plus
    // engineAnswerLimit.
    advance(3s + AppDelegate::engineAnswerLimit - 1ns);
    EXPECT_EQ(engines.sessions.size(), 1u);
    log->calls.clear();
    advance(1ns);
    run();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(std::string(SessionTexts::engineHungLine) + "\n"), std::string::npos) << errors;
    ASSERT_FALSE(log->calls.empty());
    // The kill must be the first call, so that the hung engine is gone before its successor
    // starts.
    EXPECT_EQ(log->calls.front(), "session.kill " + phone.udid);
    EXPECT_FALSE(engines.sessions.front()->isAlive());
    EXPECT_EQ(engines.sessions.size(), 2u);
    EXPECT_EQ(app->engineRecoveryAttempt(), 1);
    EXPECT_EQ(app->connectionState(), ConnectionState::startingCapture());
}

TEST_F(SessionBootTest, TenSecondsOfFramesStartTheRestartCountAgain) {
    video = std::make_shared<FakeVideoSources>(log);
    engines.queue(ready);
    launchBooting();
    showFrame();
    ::testing::internal::CaptureStderr();
    engines.sessions.back()->die(9);
    run();
    showFrame();
    // The ten seconds count from the frame shown after the restart.
    advance(10s - 1ns);
    EXPECT_EQ(app->engineRecoveryAttempt(), 1);
    advance(1ns);
    EXPECT_EQ(app->engineRecoveryAttempt(), 0);
    engines.sessions.back()->die(9);
    run();
    ::testing::internal::GetCapturedStderr();
    // A count that had not been cleared would stand at 2 after this second death.
    EXPECT_EQ(app->engineRecoveryAttempt(), 1);
}

TEST_F(SessionBootTest, AnExitDuringTheWaitIsTheWaitsAffairAfterItADeath) {
    engines.queue(silent);
    engines.queue(ready);
    launchBooting();
    engines.sessions.back()->die(9);
    run();
    // The exit ends the wait for readiness, and the boot's own retry deals with it; the restart
    // count for ready engines stays untouched.
    EXPECT_EQ(engines.sessions.size(), 1u);
    EXPECT_EQ(app->engineRecoveryAttempt(), 0);

    // Ready, no frame yet: a death all the same, or the overlay would wait for ever.
    app->boot(phone, AppDelegate::BootOrigin::user);
    run();
    ASSERT_EQ(engines.sessions.size(), 2u);
    ::testing::internal::CaptureStderr();
    engines.sessions.back()->die(9);
    run();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(engines.sessions.size(), 3u);
    EXPECT_EQ(app->engineRecoveryAttempt(), 1);
}

TEST_F(SessionBootTest, WakeBootsADeadEngineAgainAndRestoresALiveOne) {
    video = std::make_shared<FakeVideoSources>(log);
    engines.queue(ready);
    launchBooting();
    showFrame();

    ::testing::internal::CaptureStderr();
    // Going to sleep changes the status text but leaves the connection state alone.
    sleepWake.simulate(SleepWakeSource::Transition::willSleep);
    EXPECT_EQ(statusText(), "Computer sleeping…");
    EXPECT_EQ(app->connectionState(), ConnectionState::connected("rako3"));

    log->calls.clear();
    sleepWake.simulate(SleepWakeSource::Transition::didWake);
    EXPECT_EQ(title(), "Computer woke — restoring… (1/3)");
    // With a live engine, waking restarts the capture and nothing else; the title returns to
    // connected after 1500 ms.
    EXPECT_EQ(log->calls, std::vector<std::string>{"video.restartCapture"});
    advance(1500ms - 1ns);
    EXPECT_EQ(title(), "Computer woke — restoring… (1/3)");
    advance(1ns);
    EXPECT_EQ(app->connectionState(), ConnectionState::connected("rako3"));
    EXPECT_EQ(engines.sessions.size(), 1u);

    // The engine died in its sleep, without a word.
    engines.sessions.back()->stop();
    sleepWake.simulate(SleepWakeSource::Transition::didWake);
    run();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(engines.sessions.size(), 2u);
    EXPECT_EQ(app->connectionState(), ConnectionState::startingCapture());
    EXPECT_NE(errors.find("Tessaray: the computer will sleep\n"), std::string::npos);
    EXPECT_NE(errors.find("Tessaray: the computer woke — recovering capture\n"), std::string::npos);
    // The new boot's state is not overwritten by the earlier wake's delayed "connected".
    advance(2s);
    EXPECT_EQ(app->connectionState(), ConnectionState::startingCapture());
}

TEST_F(SessionBootTest, ADeviceListErrorWithAUdidShowsTheErrorAndThePicker) {
    devices->pickError = DeviceKitError::usbmuxUnavailable();
    ::testing::internal::CaptureStderr();
    launchBooting();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("boot failed: usbmuxd unavailable (/var/run/usbmuxd)\n"), std::string::npos);
    EXPECT_EQ(statusText(), "error: usbmuxd unavailable (/var/run/usbmuxd)");
    EXPECT_EQ(app->connecting(), nullptr);
    EXPECT_NE(app->picker(), nullptr);
    // The phone list fails before any engine is started, and this error leads to the picker
    // instead of the three attempts.
    EXPECT_TRUE(engines.sessions.empty());
}

TEST_F(SessionBootTest, ANewBootCancelsTheRunningOneWhoseFramesAndExitsChangeNothing) {
    video = std::make_shared<FakeVideoSources>(log);
    engines.queue(silent);
    engines.queue(ready);
    launchBooting();
    // The old boot's generation and session are kept so that its late frame and late exit can be
    // replayed after the new boot has taken over.
    const std::uint64_t oldGeneration = app->currentGeneration();
    const auto oldSession = engines.sessions.back();

    app->boot(phone, AppDelegate::BootOrigin::user);
    run();
    ASSERT_EQ(engines.sessions.size(), 2u);
    EXPECT_FALSE(oldSession->isAlive());
    EXPECT_EQ(app->connectionState(), ConnectionState::startingCapture());

    // A late frame and a late exit of the old boot.
    app->revealMirrorIfNeeded(oldGeneration);
    run();
    EXPECT_FALSE(app->didRevealMirror());
    EXPECT_NE(app->connecting(), nullptr);
    oldSession->die(9);
    run();
    EXPECT_EQ(engines.sessions.size(), 2u);
    // The old boot's time-out never fires.
    advance(2min);
    EXPECT_EQ(engines.sessions.size(), 2u);
    EXPECT_EQ(app->connectionState(), ConnectionState::startingCapture());

    showFrame();
    EXPECT_EQ(app->connectionState(), ConnectionState::connected("rako3"));
}

TEST_F(SessionBootTest, ABootFromThePickerAfterAFailedSequenceStillGetsThreeAttempts) {
    engines.queue(EngineBehaviour{EngineBehaviour::Exits{1}});
    launchBooting();
    ::testing::internal::CaptureStderr();
    advance(2400ms);
    ASSERT_EQ(app->recoveryAttempt(), 2);
    app->boot(phone, AppDelegate::BootOrigin::user);
    run();
    // The count starts again at the first retry although it stood at 2; carried over, it would
    // have ended this boot after one attempt.
    EXPECT_EQ(title(), "Reopening connection… (1/3)");
    advance(2400ms);
    ::testing::internal::GetCapturedStderr();
    // Three sessions from each of the two sequences.
    EXPECT_EQ(engines.sessions.size(), 6u);
    EXPECT_TRUE(failureLook());
}

}  // namespace session_boot_tests
}  // namespace
}  // namespace tessaray::testing
