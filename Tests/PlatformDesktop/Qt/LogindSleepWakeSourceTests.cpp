/*
 * Checks that logind's PrepareForSleep signal reaches observers as sleep and wake transitions. A
 * private bus takes the place of the system bus, and one of its connections plays logind by owning
 * the name org.freedesktop.login1. Signals arrive asynchronously, so the tests run the Qt event
 * loop until an observer has been called and compare only then.
 */
#include "Platform/Desktop/Qt/LogindSleepWakeSource.h"

#include "PrivateBus.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <vector>

namespace tessaray {
namespace {

using Transition = SleepWakeSource::Transition;

TEST(LogindSleepWakeSourceTest, WithoutASystemBusItSaysSoOnce) {
    ::testing::internal::CaptureStderr();
    LogindSleepWakeSource source(
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/tessaray-system-bus"), "tessaray-no-system-bus"));
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, "SleepWakeSource: no system bus; sleep and wake are not observed\n");
}

class DBusSleepWakeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.isRunning()); }

    // Sends from the connection it is given, so the same signal can come from the owner of
    // logind's name or from any other peer. The flag is true before sleep, seen as willSleep, and
    // false after it, seen as didWake.
    static void emitPrepareForSleep(QDBusConnection& connection, bool start) {
        auto signal = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                 "PrepareForSleep");
        signal << start;
        ASSERT_TRUE(connection.send(signal));
    }

    testing::PrivateBus bus;
};

TEST_F(DBusSleepWakeTest, LogindsSignalBecomesSleepAndWakeOnTheMainThread) {
    QDBusConnection logind = bus.connect("logind");
    ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));
    LogindSleepWakeSource source(bus.connect("application"));
    std::vector<Transition> seen;
    bool onMainThread = true;
    source.addObserver([&](Transition transition) {
        seen.push_back(transition);
        // Accumulated over the calls, so a single one on another thread leaves the flag false for
        // good.
        onMainThread = onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    });

    emitPrepareForSleep(logind, true);
    emitPrepareForSleep(logind, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 2; }, 5000));
    EXPECT_EQ(seen, (std::vector<Transition>{Transition::willSleep, Transition::didWake}));
    EXPECT_TRUE(onMainThread);
}

TEST_F(DBusSleepWakeTest, OnlyLogindCanSayTheMachineSleeps) {
    QDBusConnection logind = bus.connect("logind");
    ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));
    QDBusConnection impostor = bus.connect("impostor");
    LogindSleepWakeSource source(bus.connect("application"));
    std::vector<Transition> seen;
    source.addObserver([&](Transition transition) { seen.push_back(transition); });

    // The two senders use opposite flags, so the transition tells whose signal got through. Had
    // this one been accepted, it would stand first in the list as willSleep, and the comparison
    // with a lone didWake would fail.
    emitPrepareForSleep(impostor, true);
    // Once the bus has answered the impostor, it has passed on its signal, if at all; logind's
    // comes after it.
    const QDBusMessage reply = impostor.call(
        QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"));
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    emitPrepareForSleep(logind, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.empty(); }, 5000));
    EXPECT_EQ(seen, std::vector<Transition>{Transition::didWake});
}

TEST_F(DBusSleepWakeTest, RemovedObserversHearNothing) {
    QDBusConnection logind = bus.connect("logind");
    ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));
    LogindSleepWakeSource source(bus.connect("application"));
    int removedCalls = 0;
    int keptCalls = 0;
    const auto removed = source.addObserver([&](Transition) { ++removedCalls; });
    source.addObserver([&](Transition) { ++keptCalls; });
    source.removeObserver(removed);
    emitPrepareForSleep(logind, true);
    // The observer that was kept shows that the signal has been delivered. Without it, a count of
    // zero for the removed one could just mean that nothing had arrived yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return keptCalls == 1; }, 5000));
    EXPECT_EQ(removedCalls, 0);
}

}  // namespace
}  // namespace tessaray
