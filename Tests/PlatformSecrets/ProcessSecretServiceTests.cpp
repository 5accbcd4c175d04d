/*
 * Tests the token store against a real secret service on the session bus, with libsecret's own
 * searches as a second witness of what the daemon holds. The environment names the kind of
 * session, and a test skips itself when it is in the wrong one. Expected failures are reduced to
 * their kind, so that locked, timed out and unavailable are told apart from a token that does not
 * exist. Tests in one session share the daemon and its items, so what one leaves behind the next
 * can see.
 */
#include "Platform/Secrets/SecretServiceStore.h"
#include "SecretServiceSession.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace tessaray {

// GoogleTest finds this printer by argument-dependent lookup in the enum's namespace, so it must
// stay outside the unnamed one. Failures then show a word instead of a number.
void PrintTo(SecretStoreError::Kind kind, std::ostream* out) {
    // Indexed by the enum's value, so the order must follow the declaration of Kind.
    static const char* const names[] = {"locked", "unavailable", "timedOut", "failed"};
    *out << names[static_cast<int>(kind)];
}

namespace {

using namespace std::chrono_literals;
using Kind = SecretStoreError::Kind;
using testing::secretItems;

const std::string service = "app.tessaray.test-token";
const std::string account = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The kind of error a call ends with; none when it succeeds.
std::optional<Kind> failureOf(const std::function<void()>& call) {
    // An exception of another type passes through and fails the test, instead of being taken for
    // one of the expected kinds.
    try {
        call();
    } catch (const SecretStoreError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// GTEST_SKIP returns from this function only, so a caller has to ask IsSkipped before it goes on.
void requireSession(const std::string& session) {
    if (testing::secretServiceSession() != session)
        GTEST_SKIP() << "needs a session of its own: run through Tests/PlatformSecrets/with-secret-service.sh (ctest does)";
}

class ProcessSecretService : public ::testing::Test {
protected:
    void SetUp() override {
        requireSession("keyring");
        if (IsSkipped()) return;
        // Waits for the daemon to own its bus name, since a call made earlier could start another
        // daemon. A failure here keeps the test body from running.
        ASSERT_TRUE(testing::secretServiceIsUp()) << "the keyring daemon never took org.freedesktop.secrets";
    }
};

TEST_F(ProcessSecretService, StoresReadsReplacesAndDeletesAToken) {
    auto& store = *SecretServiceStore::shared();
    // A missing token is an empty result and its removal a quiet success, neither one an error.
    EXPECT_EQ(store.find(service, account), std::nullopt);
    EXPECT_NO_THROW(store.remove(service, account));

    store.store(service, account, "sk-first");
    EXPECT_EQ(store.find(service, account), "sk-first");
    EXPECT_EQ(secretItems(service, account).label, service + "/" + account);
    // Ten bytes, "sk-", a zero and "second": the length is given because the token must survive
    // whole, not end at its zero byte.
    store.store(service, account, std::string("sk-\0second", 10));
    EXPECT_EQ(store.find(service, account), std::string("sk-\0second", 10));
    EXPECT_EQ(secretItems(service, account).count, 1) << "replaced, not added";
    // Both attributes have to match; sharing one of them with a stored item finds nothing.
    EXPECT_EQ(store.find(service, "another-account"), std::nullopt);
    EXPECT_EQ(store.find("another.service", account), std::nullopt);

    store.remove(service, account);
    EXPECT_EQ(store.find(service, account), std::nullopt);
    EXPECT_EQ(secretItems(service, account).count, 0);
}

TEST_F(ProcessSecretService, CallsLeaveNoSessionOpenInTheDaemon) {
    auto& store = *SecretServiceStore::shared();
    // The store's own session, opened by its first call, stays for the next ones.
    store.store(service, account, "sk-first");
    EXPECT_EQ(store.find(service, account), "sk-first");
    // Taken after the first calls, so the store's lasting session is already counted. The six
    // calls and the removal that follow must not raise the number, which covers every client of
    // the daemon.
    const int before = testing::openSecretSessions();
    ASSERT_GE(before, 0);
    for (int round = 0; round < 3; ++round) {
        store.store(service, account, "sk-" + std::to_string(round));
        EXPECT_EQ(store.find(service, account), "sk-" + std::to_string(round));
    }
    store.remove(service, account);
    EXPECT_EQ(testing::openSecretSessions(), before);
}

// Locking ends the session's usefulness for the other tests, so ctest runs this one in a session
// of its own.
TEST_F(ProcessSecretService, LockedNothingIsReadChangedOrDeleted) {
    auto& store = *SecretServiceStore::shared();
    store.store(service, account, "sk-kept");
    // Compared with an empty string so that a failed lock prints its reason; without the lock the
    // checks below would prove nothing.
    ASSERT_EQ(testing::lockDefaultCollection(), "");

    EXPECT_EQ(failureOf([&] { store.find(service, account); }), Kind::locked) << "a locked token is not a missing one";
    EXPECT_EQ(failureOf([&] { store.remove(service, account); }), Kind::locked);
    EXPECT_EQ(secretItems(service, account).count, 1) << "the refused delete left the item";
    EXPECT_EQ(failureOf([&] { store.store(service, account, "sk-new"); }), Kind::locked);
    // A new item is refused like a replacement, because it would have to be written into the
    // locked collection.
    EXPECT_EQ(failureOf([&] { store.store(service, "another-account", "sk-new"); }), Kind::locked);
    EXPECT_EQ(secretItems(service, "another-account").count, 0);
    // Without an item there is nothing the lock hides.
    EXPECT_EQ(store.find(service, "another-account"), std::nullopt);
}

// Run in a session of its own too: the daemon is stopped while it runs.
TEST_F(ProcessSecretService, HungEveryCallEndsAtItsLimit) {
    // A store of its own with a short limit, so the three timeouts do not wait for the shared
    // store's. The token is stored while the daemon still answers.
    SecretServiceStore store(300ms);
    store.store(service, account, "sk-kept");
    // Needs its name: a temporary would wake the daemon at the end of this line. Declared after
    // the store, it is destroyed first, so the daemon runs again before the store goes.
    const testing::FrozenSecretService frozen(testing::secretServiceDaemon());
    EXPECT_EQ(failureOf([&] { store.find(service, account); }), Kind::timedOut);
    EXPECT_EQ(failureOf([&] { store.store(service, account, "sk-new"); }), Kind::timedOut);
    EXPECT_EQ(failureOf([&] { store.remove(service, account); }), Kind::timedOut);
}

// Not part of the fixture, which skips every session but "keyring". Having no bus and having a bus
// without the service must look the same to a caller.
TEST(ProcessNoSecretService, EveryCallSaysThatNoServiceIsRunning) {
    const std::string session = testing::secretServiceSession();
    if (session != "no-service" && session != "no-bus")
        GTEST_SKIP() << "needs a session without a secret service: run through with-secret-service.sh (ctest does)";
    auto& store = *SecretServiceStore::shared();
    EXPECT_EQ(failureOf([&] { store.find(service, account); }), Kind::unavailable);
    EXPECT_EQ(failureOf([&] { store.store(service, account, "sk"); }), Kind::unavailable);
    EXPECT_EQ(failureOf([&] { store.remove(service, account); }), Kind::unavailable);
}

}  // namespace
}  // namespace tessaray
