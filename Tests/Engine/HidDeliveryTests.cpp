#include "hid_delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "../DeviceServices/test_support.h"
#include "engine_log.h"
#include "fake_backend.h"
#include "HidTestSupport.h"
#include "us_keyboard.h"

namespace tessaray_engine {
namespace {

using asio::awaitable;
using device_services::DeviceServicesError;
using device_services::DeviceServicesErrorKind;
using device_services::FakeButton;
using device_services::FakeDeviceServices;
using device_services::FakeKeyboardReport;
using device_services::FakeOperation;
using device_services::FakeTouch;
using device_services::leftShiftUsage;
using device_services::TouchKind;
using device_services::testing::runTask;
using device_services::testing::sleepFor;
using testing::failure;
using testing::LogCapture;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::exception_ptr systemFailure(std::error_code code) { return failure(std::system_error(code)); }

// The phone's HID log starts with the restore every engine owes it: its state is unknown.
const std::string centreRelease = "release 32768 32768";

class HidDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel = runTask(io, fake.openTunnel(device_services::TunnelRequest{"fake-udid"}));
    hid = std::make_unique<HidDelivery>(io.get_executor(), *tunnel, HidDeliveryTiming{}, [this] { return now; });
  }
  void TearDown() override { run(hid->close()); }

  void run(awaitable<void> task) { runTask(io, std::move(task)); }
  void touch(std::string kind = "contact", int x = 10, int y = 20) { run(hid->touch(std::move(kind), x, y)); }
  void key(bool down, int usage, std::string character, int mods = 0) {
    run(hid->key(down, usage, std::move(character), mods));
  }

  int calls(FakeOperation operation) const { return fake.calls(operation); }
  const std::vector<std::string>& phone() const { return fake.record().hid; }

  LogCapture log;
  asio::io_context io;
  FakeDeviceServices fake{io.get_executor()};
  std::unique_ptr<device_services::Tunnel> tunnel;
  double now = 100.0;
  std::unique_ptr<HidDelivery> hid;
};

TEST_F(HidDeliveryTest, TouchKeyAndButtonReachThePhone) {
  touch("contact", 0, 65535);
  touch("release", 0, 65535);
  touch("lift", 7, 8);  // any other kind lifts the finger
  key(true, 0, "a");
  key(false, 0, "a");
  run(hid->button("home", "press"));
  run(hid->button("home", "up"));
  run(hid->keyboardReset());

  EXPECT_THAT(phone(), ElementsAre(centreRelease, "contact 0 65535", "release 0 65535", "release 7 8",
                                   "keys 1:", "keys 1: 4", "keys 1:", "button 12 64 down", "button 12 64 up",
                                   "keys 1:"));
  // One client of each kind served everything.
  EXPECT_EQ(calls(FakeOperation::connectTouchKeyboard), 1);
  EXPECT_EQ(calls(FakeOperation::connectButtons), 1);
  EXPECT_THAT(log.at(LogLevel::info), ElementsAre("virtual keyboard registered (service_id=1)"));
  EXPECT_THAT(log.at(LogLevel::warning), IsEmpty());
}

TEST_F(HidDeliveryTest, InputThatMapsToNothingSendsNothing) {
  run(hid->button("power", "press"));
  key(true, 0, "");
  key(true, 0, "\xD1\x8A");  // ъ
  EXPECT_EQ(calls(FakeOperation::connectButtons), 0);
  EXPECT_EQ(calls(FakeOperation::sendKeyboardReport), 0);
  EXPECT_THAT(fake.record().buttons, IsEmpty());
}

TEST_F(HidDeliveryTest, OutOfRangeValuesFailInsteadOfWrapping) {
  EXPECT_THROW(touch("contact", -1, 0), std::out_of_range);
  EXPECT_THROW(touch("contact", 0, 65536), std::out_of_range);
  EXPECT_THROW(key(true, 65536, ""), std::out_of_range);
  EXPECT_THROW(key(true, -4, ""), std::out_of_range);
  EXPECT_THAT(fake.record().touches, IsEmpty());
}

// Each held key stays in the report; the modifiers are those of the newest press still held.
TEST_F(HidDeliveryTest, KeysHoldTheirUsagesUntilReleased) {
  key(true, 4, "", 5);  // shift and option
  key(true, 5, "");
  key(false, 4, "");
  key(false, 9, "");  // never pressed: the held set goes out unchanged
  key(true, 0, "A", 4);
  EXPECT_THAT(fake.record().keyboardReports,
              ElementsAre(FakeKeyboardReport{1, {}}, FakeKeyboardReport{1, {4, leftShiftUsage, device_services::leftOptionUsage}},
                          FakeKeyboardReport{1, {4, 5}}, FakeKeyboardReport{1, {5}}, FakeKeyboardReport{1, {5}},
                          FakeKeyboardReport{1, {4, 5, leftShiftUsage}}));
}

struct TransportCase {
  const char* name;
  std::exception_ptr error;
  bool transport;
};

std::exception_ptr nested(std::exception_ptr cause, std::string text) {
  try {
    std::rethrow_exception(cause);
  } catch (...) {
    try {
      std::throw_with_nested(std::runtime_error(text));
    } catch (...) {
      return std::current_exception();
    }
  }
  return {};
}

TEST(HidTransportLoss, LinuxConnectionErrorsEndOfFileAndTheirTextsCount) {
  const std::exception_ptr eof = systemFailure(asio::error::eof);
  const std::exception_ptr refused = failure(DeviceServicesError(DeviceServicesErrorKind::refused, "no keyboard"));
  const TransportCase cases[] = {
      {"broken pipe", systemFailure(asio::error::broken_pipe), true},
      {"reset", systemFailure(asio::error::connection_reset), true},
      {"aborted", systemFailure(asio::error::connection_aborted), true},
      {"not connected", systemFailure(asio::error::not_connected), true},
      {"timed out", systemFailure(asio::error::timed_out), true},
      {"refused", systemFailure(asio::error::connection_refused), true},
      {"end of file", eof, true},
      {"EPIPE, system category", systemFailure(std::error_code(EPIPE, std::system_category())), true},
      {"ECONNRESET, generic category", systemFailure(std::make_error_code(std::errc::connection_reset)), true},
      {"cancelled", systemFailure(asio::error::operation_aborted), false},
      {"permission", systemFailure(std::error_code(EACCES, std::system_category())), false},
      // The numbers of the same errors on macOS mean other things here.
      {"54", systemFailure(std::error_code(54, std::system_category())), false},
      {"57", systemFailure(std::error_code(57, std::system_category())), false},
      {"60", systemFailure(std::error_code(60, std::system_category())), false},
      {"61", systemFailure(std::error_code(61, std::system_category())), false},
      {"another misc error", systemFailure(asio::error::not_found), false},
      {"text: connection lost", failure(std::runtime_error("Connection lost while reading")), true},
      {"text: incomplete read", failure(std::runtime_error("INCOMPLETE READ: 3 bytes")), true},
      {"text: broken pipe", failure(std::logic_error("write: broken pipe")), true},
      {"text: other", failure(std::runtime_error("connection closed")), false},
      {"refusal", refused, false},
      {"nested end of file", nested(eof, "send failed"), true},
      {"nested twice", nested(nested(eof, "inner"), "outer"), true},
      {"nested refusal", nested(refused, "send failed"), false},
      {"not an exception", failure(42), false},
      {"none", std::exception_ptr{}, false},
  };
  for (const TransportCase& test : cases) {
    EXPECT_EQ(HidDelivery::_is_hid_transport_error(test.error), test.transport) << test.name;
  }
}

TEST_F(HidDeliveryTest, ASecondLossInARowResetsWithACooldownAndPressesMeanwhileAreNotDelivered) {
  touch();
  ASSERT_EQ(calls(FakeOperation::connectTouchKeyboard), 1);
  fake.failAlways(FakeOperation::touch, systemFailure(asio::error::broken_pipe));
  // Lost, and lost again on a new connection: the reset's cooldown, and the caller hears it.
  EXPECT_THROW(touch(), InputNotDelivered);
  EXPECT_THAT(log.at(LogLevel::warning), Contains(HasSubstr("cooldown 0.5s (streak=1)")));
  EXPECT_EQ(calls(FakeOperation::connectTouchKeyboard), 2);
  const int touchesBefore = calls(FakeOperation::touch);
  now += 0.49;
  EXPECT_NO_THROW(touch("release"));  // the restore owed lets go for it
  EXPECT_THROW(touch(), InputNotDelivered);
  EXPECT_EQ(calls(FakeOperation::touch), touchesBefore) << "nothing reaches the phone in the cooldown";
}

TEST_F(HidDeliveryTest, CooldownIsSharedByEveryOperation) {
  touch();
  fake.failAlways(FakeOperation::touch, systemFailure(asio::error::broken_pipe));
  EXPECT_THROW(touch(), InputNotDelivered);
  fake.clearFailures(FakeOperation::touch);
  EXPECT_THROW(run(hid->button("lock", "press")), InputNotDelivered);
  EXPECT_THROW(key(true, 4, ""), InputNotDelivered);
  EXPECT_NO_THROW(run(hid->button("lock", "release")));
  EXPECT_THAT(fake.record().buttons, IsEmpty());
  now += 5;  // past any cooldown
  run(hid->button("lock", "press"));
  run(hid->button("lock", "release"));
  EXPECT_THAT(fake.record().buttons, ElementsAre(FakeButton{12, 48, true}, FakeButton{12, 48, false}));
}

TEST_F(HidDeliveryTest, OtherFailuresReachTheCallerWithoutAReset) {
  fake.failNext(FakeOperation::touch, failure(DeviceServicesError(DeviceServicesErrorKind::refused, "busy")));
  EXPECT_THROW(touch(), DeviceServicesError);
  touch();  // no cooldown; the restore the refusal kept from the phone goes first
  EXPECT_THAT(phone(), ElementsAre(centreRelease, "contact 10 20"));
  EXPECT_EQ(calls(FakeOperation::connectTouchKeyboard), 1);
  EXPECT_THAT(log.at(LogLevel::warning), IsEmpty());
}

TEST_F(HidDeliveryTest, KeyboardRegistrationBacksOffOnItsOwnAndKeysInTheMeantimeAreNotDelivered) {
  fake.failAlways(FakeOperation::createKeyboardService,
                  failure(DeviceServicesError(DeviceServicesErrorKind::serviceUnavailable, "no keyboard")));
  touch("contact");
  const int backOff[] = {4, 8, 16, 32, 60, 60};
  for (int attempt = 0; attempt < 6; ++attempt) {
    log.clear();
    // The creation error itself reaches the caller.
    EXPECT_THROW(key(true, 4, ""), DeviceServicesError) << attempt;
    EXPECT_EQ(calls(FakeOperation::createKeyboardService), attempt + 1);
    EXPECT_THAT(log.at(LogLevel::warning),
                ElementsAre("create_keyboard_service failed (no keyboard) — next try in " +
                            std::to_string(backOff[attempt]) + "s"));

    // Inside the back-off: the key does not go, and its caller hears it; a reset owes nothing.
    log.clear();
    EXPECT_THROW(key(true, 4, ""), InputNotDelivered);
    EXPECT_NO_THROW(run(hid->keyboardReset()));
    EXPECT_EQ(calls(FakeOperation::createKeyboardService), attempt + 1);
    EXPECT_THAT(log.at(LogLevel::warning), IsEmpty());
    now += backOff[attempt];
  }
  // The keyboard never held the finger back: no reset, no cooldown, the same client.
  touch("release");
  EXPECT_THAT(phone(), ElementsAre(centreRelease, "contact 10 20", "release 10 20"));
  EXPECT_EQ(calls(FakeOperation::connectTouchKeyboard), 1);

  fake.clearFailures(FakeOperation::createKeyboardService);
  log.clear();
  key(true, 4, "");
  EXPECT_THAT(log.at(LogLevel::info), ElementsAre("virtual keyboard registered (service_id=1)"));
  EXPECT_THAT(fake.record().keyboardReports, ElementsAre(FakeKeyboardReport{1, {}}, FakeKeyboardReport{1, {4}}));
}

TEST_F(HidDeliveryTest, AKeyThatMeetsALostConnectionGoesAgainOnAFreshKeyboardAfterItsReleasedState) {
  key(true, 4, "");
  fake.failNext(FakeOperation::sendKeyboardReport, systemFailure(asio::error::eof));
  key(true, 5, "");
  EXPECT_THAT(log.at(LogLevel::warning), IsEmpty()) << "one loss: no reset, no cooldown";
  key(true, 6, "");
  // The keys held before the loss are released on a fresh keyboard before the next key.
  EXPECT_THAT(fake.record().keyboardServices, ElementsAre(1u, 2u));
  std::vector<std::string> keys = phone();
  std::erase_if(keys, [](const std::string& event) { return !event.starts_with("keys"); });
  EXPECT_THAT(keys, ElementsAre("keys 1:", "keys 1: 4", "keys 2:", "keys 2: 5", "keys 2: 5 6"));
}

// A press whose request went out whole on a connection that ended before its answer may have
// reached the phone: sent again it would type or press twice. It is reported not delivered, and
// the loss's restore lets go of it.
TEST_F(HidDeliveryTest, AKeyOrButtonPressThePhoneMayHaveTakenIsNotSentAgain) {
  const std::exception_ptr unanswered = failure(device_services::RequestUnanswered(asio::error::eof));
  key(true, 4, "");
  fake.failNext(FakeOperation::sendKeyboardReport, unanswered);
  EXPECT_THROW(key(true, 5, ""), InputNotDelivered);
  key(false, 5, "");
  key(true, 6, "");
  std::vector<std::string> keys = phone();
  std::erase_if(keys, [](const std::string& event) { return !event.starts_with("keys"); });
  // The fresh keyboard hears that nothing is held, and 5 is never pressed again.
  ASSERT_GE(keys.size(), 4u);
  EXPECT_THAT(std::vector(keys.begin(), keys.begin() + 3), ElementsAre("keys 1:", "keys 1: 4", "keys 2:"));
  EXPECT_EQ(keys.back(), "keys 2: 6");
  EXPECT_THAT(keys, Not(Contains(HasSubstr(" 5"))));

  fake.failNext(FakeOperation::button, unanswered);
  EXPECT_THROW(run(hid->button("home", "press")), InputNotDelivered);
  run(hid->button("home", "release"));
  const std::vector<FakeButton> buttons = fake.record().buttons;
  EXPECT_THAT(buttons, Not(IsEmpty()));
  EXPECT_THAT(buttons, Each(FakeButton{12, 64, false}));
}

TEST_F(HidDeliveryTest, RefusedReportLeavesTheHeldKeysAsTheyWere) {
  const std::exception_ptr refusal = failure(DeviceServicesError(DeviceServicesErrorKind::refused, "usage 300"));
  key(true, 4, "");
  fake.failNext(FakeOperation::sendKeyboardReport, refusal);
  EXPECT_THROW(key(true, 300, ""), DeviceServicesError);
  key(true, 5, "");  // 300 was never held
  fake.failNext(FakeOperation::sendKeyboardReport, refusal);
  EXPECT_THROW(key(false, 4, ""), DeviceServicesError);
  key(false, 5, "");  // the phone still holds 4, and so does the engine
  key(false, 4, "");
  EXPECT_THAT(phone(), ElementsAre("keys 1:", "keys 1: 4", "keys 1: 4 5", "keys 1: 4", "keys 1:"));
  EXPECT_EQ(calls(FakeOperation::createKeyboardService), 1);
}

TEST_F(HidDeliveryTest, WarmUpConnectsAndRegistersTheKeyboard) {
  run(hid->warm());
  EXPECT_THAT(log.at(LogLevel::info),
              ElementsAre("UniversalHID connected", "virtual keyboard registered (service_id=1)"));
  // Whatever an engine before this one left down is released before anything else.
  EXPECT_THAT(phone(), ElementsAre(centreRelease, "keys 1:"));
  touch();
  key(true, 4, "");
  EXPECT_THAT(phone(), ElementsAre(centreRelease, "keys 1:", "contact 10 20", "keys 1: 4"));
  EXPECT_EQ(fake.openConnections(), 3);
  run(hid->close());
  EXPECT_EQ(fake.openConnections(), 1);
}

// An engine started in place of one that was lost is told where the finger was: its restore lifts
// there, not at the middle, until a touch of its own names a point.
TEST_F(HidDeliveryTest, TheStartRestoreLiftsAtTheLastTouchItWasGiven) {
  run(hid->close());
  hid = std::make_unique<HidDelivery>(io.get_executor(), *tunnel, HidDeliveryTiming{}, [this] { return now; },
                                      TouchPosition{13107, 54515});
  run(hid->warm());
  EXPECT_THAT(phone(), ElementsAre("release 13107 54515", "keys 1:"));
}

TEST_F(HidDeliveryTest, WarmUpFailuresAreLoggedAndTouchStaysAvailable) {
  fake.failNext(FakeOperation::connectTouchKeyboard, systemFailure(asio::error::connection_refused));
  run(hid->warm());
  EXPECT_THAT(log.at(LogLevel::warning), ElementsAre("UniversalHID warm-up failed: Connection refused"));
  EXPECT_EQ(calls(FakeOperation::createKeyboardService), 0);

  log.clear();
  fake.failNext(FakeOperation::createKeyboardService,
                failure(DeviceServicesError(DeviceServicesErrorKind::serviceUnavailable, "no keyboard")));
  run(hid->warm());
  const auto warnings = log.at(LogLevel::warning);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1], "keyboard warm-up deferred: no keyboard (touch still available; will retry on key)");
  touch();
  EXPECT_THAT(phone(), ElementsAre(centreRelease, "contact 10 20"));
  // The empty report is still owed, and goes before the first key once the keyboard registers.
  now += 4;
  key(true, 4, "");
  EXPECT_THAT(phone(), ElementsAre(centreRelease, "contact 10 20", "keys 1:", "keys 1: 4"));
}

TEST_F(HidDeliveryTest, OperationsWaitForTheLockInCallOrderAndACancelledWaiterLeavesIt) {
  using namespace asio::experimental::awaitable_operators;
  fake.setLatency(FakeOperation::touch, 30ms);
  run([](HidDelivery& hid) -> awaitable<void> {
    // (Awaited calls are built first: GCC 12 destroys temporaries of a co_await expression twice.)
    auto first = hid.touch("contact", 1, 1);  // connected and warm
    co_await std::move(first);
    const auto executor = co_await asio::this_coro::executor;
    int finished = 0;
    const auto spawn = [&](awaitable<void> task) {
      asio::co_spawn(executor, std::move(task), [&](std::exception_ptr) { ++finished; });
    };
    spawn(hid.touch("contact", 2, 2));
    spawn(hid.touch("contact", 3, 3));
    // This one gives up while it waits for the lock.
    spawn([](HidDelivery& hid) -> awaitable<void> {
      asio::steady_timer giveUp(co_await asio::this_coro::executor, 10ms);
      auto work = hid.touch("contact", 99, 99);
      auto expiry = giveUp.async_wait(asio::use_awaitable);
      auto race = std::move(work) || std::move(expiry);
      co_await std::move(race);
    }(hid));
    spawn(hid.touch("release", 4, 4));
    while (finished < 4) co_await sleepFor(5ms);
  }(*hid));
  EXPECT_THAT(fake.record().touches,
              ElementsAre(FakeTouch{TouchKind::release, 32768, 32768}, FakeTouch{TouchKind::contact, 1, 1},
                          FakeTouch{TouchKind::contact, 2, 2},
                          FakeTouch{TouchKind::contact, 3, 3}, FakeTouch{TouchKind::release, 4, 4}));
}

// The restorer runs on real time: these tests wait for it.
class HidRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel = runTask(io, fake.openTunnel(device_services::TunnelRequest{"fake-udid"}));
    hid = std::make_unique<HidDelivery>(io.get_executor(), *tunnel,
                                        HidDeliveryTiming{.attemptSeconds = 0.1, .restoreSeconds = 10});
    run(hid->warm());
  }
  void TearDown() override { run(hid->close()); }

  void run(awaitable<void> task) { runTask(io, std::move(task)); }
  // Gives the restorer the time it needs.
  void wait(std::chrono::milliseconds duration) { run(sleepFor(duration)); }
  const std::vector<std::string>& phone() const { return fake.record().hid; }

  LogCapture log;
  asio::io_context io;
  FakeDeviceServices fake{io.get_executor()};
  std::unique_ptr<device_services::Tunnel> tunnel;
  std::unique_ptr<HidDelivery> hid;
};

TEST_F(HidRestoreTest, ALossBetweenPressesAndTheirReleasesLeavesThePhoneReleasedWithoutFurtherInput) {
  run(hid->touch("contact", 100, 200));
  run(hid->key(true, 4, "", 0));
  run(hid->button("home", "press"));
  fake.dropConnections(asio::error::connection_reset, FakeOperation::connectTouchKeyboard);
  fake.dropConnections(asio::error::connection_reset, FakeOperation::connectButtons);
  run(hid->touch("release", 300, 400));
  run(hid->key(false, 4, "", 0));
  run(hid->button("home", "release"));
  wait(300ms);
  // On fresh clients, the state the user wants, before anything newer.
  run(hid->touch("contact", 500, 600));
  run(hid->touch("release", 500, 600));
  const std::vector<std::string>& events = phone();
  const auto fresh = std::find(events.begin(), events.end(), "keys 2:");
  ASSERT_NE(fresh, events.end()) << ::testing::PrintToString(events);
  EXPECT_THAT(std::vector(fresh, events.end()), ::testing::IsSupersetOf({"keys 2:", "button 12 64 up"}));
  EXPECT_THAT(events, Contains("release 300 400"));
  EXPECT_THAT(std::vector(events.end() - 2, events.end()), ElementsAre("contact 500 600", "release 500 600"));
  EXPECT_THAT(log.at(LogLevel::warning), IsEmpty());
}

TEST_F(HidRestoreTest, AConnectionThePhoneEndsIsReplacedAtOnceAndTheNextTapArrivesWhole) {
  run(hid->touch("contact", 100, 200));
  run(hid->touch("release", 100, 200));
  const std::uint32_t link = hid->link();
  fake.dropConnections(asio::error::eof, FakeOperation::connectTouchKeyboard);
  wait(300ms);  // noticed without any input: the new connection hears that nothing is held
  EXPECT_THAT(phone(), ElementsAre(centreRelease, "keys 1:", "contact 100 200", "release 100 200", "release 100 200",
                                   "keys 2:"));
  EXPECT_GT(hid->link(), link);
  run(hid->touch("contact", 300, 400));
  run(hid->touch("release", 300, 400));
  EXPECT_EQ(phone().at(phone().size() - 2), "contact 300 400");
  EXPECT_EQ(phone().back(), "release 300 400");
  EXPECT_THAT(log.at(LogLevel::warning), IsEmpty()) << "no reset, no cooldown";
}

TEST_F(HidRestoreTest, APressThatMeetsALostConnectionGoesAgainOnANewOneAndAPressThatCannotEndsNotDelivered) {
  run(hid->touch("release", 1, 1));
  fake.failNext(FakeOperation::touch, systemFailure(asio::error::broken_pipe));
  run(hid->touch("contact", 300, 400));
  run(hid->touch("release", 300, 400));
  // The new connection first hears that no finger is down, then gets the press whole.
  std::vector<std::string> touches = phone();
  std::erase_if(touches, [](const std::string& event) { return event.starts_with("keys"); });
  EXPECT_THAT(touches, ElementsAre(centreRelease, "release 1 1", "release 1 1", "contact 300 400", "release 300 400"));
  // Lost twice in a row: the reset's cooldown, and the caller hears that the press did not go.
  fake.failAlways(FakeOperation::touch, systemFailure(asio::error::broken_pipe));
  EXPECT_THROW(run(hid->touch("contact", 500, 600)), InputNotDelivered);
  EXPECT_THROW(run(hid->key(true, 4, "", 0)), InputNotDelivered);
  EXPECT_NO_THROW(run(hid->touch("release", 500, 600)));
  fake.clearFailures(FakeOperation::touch);
}

// A press the phone took is over once a lost connection under it is restored: its next contact
// would be a second touch-down (a doubled tap, a jump of the finger), so it is cut until the
// press's release, and the press after that goes as usual, also when the loss met the release.
TEST_F(HidRestoreTest, TheRestOfAPressLiftedByALostConnectionIsCutUntilItsRelease) {
  enum class Loss { noticedAtOnce, metByTheNextContact, metByTheRelease };
  const struct Case {
    const char* name;
    Loss loss;
  } cases[] = {{"noticed at once", Loss::noticedAtOnce},
               {"met by the next contact", Loss::metByTheNextContact},
               {"met by the release", Loss::metByTheRelease}};
  for (const Case& test : cases) {
    run(hid->touch("contact", 300, 400));
    const std::size_t before = phone().size();
    if (test.loss == Loss::noticedAtOnce) {
      fake.dropConnections(asio::error::eof, FakeOperation::connectTouchKeyboard);
      wait(300ms);
    } else {
      fake.failNext(FakeOperation::touch, systemFailure(asio::error::broken_pipe));
    }
    if (test.loss != Loss::metByTheRelease) EXPECT_THROW(run(hid->touch("contact", 300, 400)), InputCut) << test.name;
    run(hid->touch("release", 300, 400));
    run(hid->touch("contact", 700, 800));
    run(hid->touch("release", 700, 800));
    std::vector<std::string> touches(phone().begin() + static_cast<std::ptrdiff_t>(before), phone().end());
    std::erase_if(touches, [](const std::string& event) { return event.starts_with("keys"); });
    EXPECT_EQ(std::count(touches.begin(), touches.end(), "contact 300 400"), 0) << test.name;
    EXPECT_THAT(touches, Contains("release 300 400")) << test.name;
    EXPECT_THAT(std::vector(touches.end() - 2, touches.end()), ElementsAre("contact 700 800", "release 700 800"))
        << test.name;
  }
}

TEST_F(HidRestoreTest, AReleaseThePhoneNeverAnsweredGoesOutOnceItAnswersAgain) {
  using namespace asio::experimental::awaitable_operators;
  run(hid->touch("contact", 100, 200));
  fake.setLatency(FakeOperation::touch, std::chrono::hours(1));  // the phone hangs
  run([](HidDelivery& hid) -> awaitable<void> {
    auto release = hid.touch("release", 100, 200);
    auto timeOut = sleepFor(50ms);
    co_await (std::move(release) || std::move(timeOut));
  }(*hid));
  wait(300ms);  // restore attempts time out while the hang lasts
  EXPECT_THAT(phone(), ElementsAre(centreRelease, "keys 1:", "contact 100 200"));
  fake.setLatency(FakeOperation::touch, 0ms);
  wait(300ms);
  EXPECT_THAT(phone(), ElementsAre(centreRelease, "keys 1:", "contact 100 200", "release 100 200"));
  EXPECT_THAT(log.at(LogLevel::warning), IsEmpty());
}

}  // namespace
}  // namespace tessaray_engine
