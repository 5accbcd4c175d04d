// The foreground-app monitor: the walk of nested records, applying notifications, the monitor
// loop against the fake phone (connect, retry with its delays, the end of the stream,
// cancellation) and the wait for an app to come to the front.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <future>
#include <string>

#include "ForegroundTestSupport.h"
#include "failure_detail.h"
#include "json_text.h"
#include "nested_records.h"

namespace tessaray_engine {
namespace {

using namespace std::chrono_literals;
using device_services::DeviceServicesError;
using device_services::DeviceServicesErrorKind;
using device_services::FakeOperation;
using nlohmann::json;
using ::testing::ElementsAre;

// Lists the ids in the order of the walk. The visitor always answers true, so only the walk's own
// limits can cut the list short; records without an id are passed over.
std::vector<int> visitedIds(const json& root) {
  std::vector<int> ids;
  walkNestedRecords(root, [&](const json& record) {
    if (record.contains("id")) ids.push_back(record["id"].get<int>());
    return true;
  });
  return ids;
}

// The root comes first although its "id" is written last. Then everything under "a" comes before
// "z": 1, the two list items 2 and 3, and 4 inside 3, before 5.
TEST(ForegroundNestedRecords, EachRecordBeforeItsContentsDepthFirst) {
  const json root = {{"a", {{"id", 1}, {"b", json::array({{{"id", 2}}, {{"id", 3}, {"c", {{"id", 4}}}}})}}},
                     {"z", {{"id", 5}}},
                     {"id", 0}};
  EXPECT_THAT(visitedIds(root), ElementsAre(0, 1, 2, 3, 4, 5));
  // The visitor can end the walk.
  int visits = 0;
  // The first call answers true (1 < 2) and the second false, so a walk that ignored the answer
  // would count more than two visits.
  walkNestedRecords(root, [&](const json&) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);
}

TEST(ForegroundNestedRecords, NothingDeeperThanFiveLevelsNorPastThirtyTwoItems) {
  json chain = {{"id", 7}};
  // Built from the inside out: id 6 wraps id 7 first and id 0 comes last as the root, so each id
  // equals its level. The root is level 0, level 5 is still visited, and 6 and 7 are cut off.
  for (int depth = 6; depth >= 0; --depth) chain = {{"id", depth}, {"next", chain}};
  EXPECT_THAT(visitedIds(chain), ElementsAre(0, 1, 2, 3, 4, 5));
  // Lists are levels too: the record inside five lists is at level 5, inside six at level 6.
  json five = json::array({{{"id", 5}}});
  // One list to start with and four more around it make five; the expectation after the next one
  // adds the sixth and finds nothing.
  for (int i = 0; i < 4; ++i) five = json::array({five});
  EXPECT_THAT(visitedIds(five), ElementsAre(5));
  EXPECT_THAT(visitedIds(json::array({five})), ElementsAre());

  json list = json::array();
  json record = json::object();
  for (int i = 0; i < 40; ++i) {
    list.push_back({{"id", i}});
    // A json object is walked in key order, not in the order of insertion. The single characters
    // from 'A' (65) to 'h' (104) sort like i, so the first 32 members are exactly the ids 0 to 31.
    record[std::string(1, static_cast<char>('A' + i))] = {{"id", i}};  // keys in the order of i
  }
  EXPECT_EQ(visitedIds(list).size(), 32u);
  EXPECT_EQ(visitedIds(list).back(), 31);
  EXPECT_EQ(visitedIds(record).size(), 32u);
  EXPECT_EQ(visitedIds(record).back(), 31);
}

TEST(ForegroundFailureDetail, TrimmedTextOrKindCutToTheLimit) {
  EXPECT_EQ(failureDetail(std::make_exception_ptr(std::runtime_error("  instruments busy\n")), 240),
            "instruments busy");
  // A message of nothing but white space is empty once trimmed, so the exception's type name takes
  // its place, without its namespace.
  EXPECT_EQ(failureDetail(std::make_exception_ptr(
                              DeviceServicesError(DeviceServicesErrorKind::serviceUnavailable, " \t")),
                          240),
            "DeviceServicesError");
  EXPECT_EQ(failureDetail(std::make_exception_ptr(std::system_error(asio::error::eof)), 240), "End of file");
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
  // The limit counts characters, not bytes: each accented letter is two bytes in UTF-8, so 240 of
  // the 300 letters are 480 bytes. A cut by bytes would keep only 120 of them, and with an odd
  // limit would split a letter.
  EXPECT_EQ(failureDetail(std::make_exception_ptr(std::runtime_error(accents)), 240), accents.substr(0, 480));
}

// The monitor and the fake phone live on the io thread, so these helpers reach them through
// io.call. A test that touched them directly from its own thread would race with the monitor's
// loop.
class ForegroundMonitorTest : public testing::ForegroundFixture {
 protected:
  // A fresh monitor applies the events in order; answers its state afterwards.
  ForegroundState applied(const std::vector<json>& events) {
    // The fresh monitor is built, used and destroyed within one call on the io thread. Its loop is
    // never started, so the state that comes back is the work of applyEvent alone.
    return io.call([&] {
      ForegroundMonitor fresh(io.executor(), *tunnel, [this] { return wallNow.load(); });
      for (const json& event : events) fresh.applyEvent(event);
      return fresh.state();
    });
  }

  // Starts the wait on the io thread and hands back a future, so that the test can push events
  // while the wait is pending and put its own limit on it. An exception in the coroutine reaches
  // the test through get().
  std::future<bool> confirming(std::string bundleId, std::chrono::steady_clock::duration wait) {
    // Shared with the completion handler, which may run long after this function has returned.
    auto result = std::make_shared<std::promise<bool>>();
    io.call([&] {
      asio::co_spawn(io.executor(), monitor->confirmForeground(bundleId, wait),
                     [result](std::exception_ptr failure, bool confirmed) {
                       if (failure) {
                         result->set_exception(failure);
                       } else {
                         result->set_value(confirmed);
                       }
                     });
    });
    return result->get_future();
  }

  // Returns a copy made on the io thread, which the test can read while the monitor carries on.
  ForegroundState state() {
    return io.call([&] { return monitor->state(); });
  }
  void push(const json& event) {
    io.call([&] { fake->pushEvent(event); });
  }
};

// The name differs from the bundle identifier, so a test can tell a name that was taken from the
// record from one that fell back to the identifier.
json appState(const std::string& bundleId, const std::string& description) {
  return {{"displayID", bundleId}, {"appName", bundleId + " app"}, {"state_description", description}};
}

// The cases fix the order of choice: a displayID that is not empty goes before bundleIdentifier,
// and state_description before elevated_state_description. A missing name falls back to the bundle
// identifier. Values lose their outer blanks, and the comparison with "Foreground Running" ignores
// case and repeated blanks, while the reported state keeps its inner spacing and case. A record
// without a usable identifier changes nothing, not even the last state.
TEST_F(ForegroundMonitorTest, RecordsNameAnAppAndAState) {
  const struct {
    json record;
    const char* bundleId;  // in front afterwards; nullptr for none
    const char* name;
    const char* state;  // the last state
  } cases[] = {
      {appState("com.apple.Maps", "Foreground Running"), "com.apple.Maps", "com.apple.Maps app", "Foreground Running"},
      {{{"bundleIdentifier", " com.apple.Maps "}, {"name", " Maps "}, {"state_description", " foreground   RUNNING "}},
       "com.apple.Maps", "Maps", "foreground   RUNNING"},
      {{{"displayID", ""}, {"bundleIdentifier", "com.apple.Maps"}, {"state_description", "Foreground Running"}},
       "com.apple.Maps", "com.apple.Maps", "Foreground Running"},
      {{{"displayID", "com.apple.Maps"}, {"state_description", ""}, {"elevated_state_description", "Foreground Running"}},
       "com.apple.Maps", "com.apple.Maps", "Foreground Running"},
      // Without a description, the integer state 8 is the app in front.
      {{{"bundleIdentifier", "com.apple.Maps"}, {"state", 8}}, "com.apple.Maps", "com.apple.Maps", "Foreground Running"},
      {{{"bundleIdentifier", "com.apple.Maps"}, {"state", 0}, {"elevated_state", 8}}, "com.apple.Maps",
       "com.apple.Maps", "Foreground Running"},
      {{{"bundleIdentifier", "com.apple.Maps"}, {"state", 8.0}}, nullptr, nullptr, "unknown"},
      {{{"bundleIdentifier", "com.apple.Maps"}, {"state", 4}}, nullptr, nullptr, "unknown"},
      {{{"bundleIdentifier", "com.apple.Maps"}, {"state_description", 8}}, nullptr, nullptr, "unknown"},
      {{{"bundleIdentifier", "  "}, {"state_description", "Foreground Running"}}, nullptr, nullptr, "unknown"},
      {{{"appName", "Maps"}, {"state_description", "Foreground Running"}}, nullptr, nullptr, "unknown"},
      {appState("com.apple.Maps", "Background Running"), nullptr, nullptr, "Background Running"},
      // Nested records apply in walk order: the last one wins.
      {{{"payload", json::array({appState("com.apple.Maps", "Foreground Running"),
                                 {{"inner", appState("com.apple.mobilenotes", "Foreground Running")}}})}},
       "com.apple.mobilenotes", "com.apple.mobilenotes app", "Foreground Running"},
  };
  for (const auto& entry : cases) {
    // Each case gets a monitor of its own, so no app or state carries over from the case before.
    const ForegroundState after = applied({entry.record});
    SCOPED_TRACE(entry.record.dump());
    EXPECT_EQ(after.lastState, entry.state);
    // The null pointers of these cases must not reach the string comparisons below.
    if (entry.bundleId == nullptr) {
      EXPECT_FALSE(after.app.has_value());
      continue;
    }
    ASSERT_TRUE(after.app.has_value());
    EXPECT_EQ(after.app->bundleId, entry.bundleId);
    EXPECT_EQ(after.app->name, entry.name);
    EXPECT_EQ(after.app->state, entry.state);
    // The test's clock stands still here, so both times can be compared exactly.
    EXPECT_EQ(after.app->timestamp, wallNow.load());
    EXPECT_EQ(after.lastTransitionTime, wallNow.load());
  }
}

TEST_F(ForegroundMonitorTest, AnotherStateClearsOnlyTheSameApp) {
  const json maps = appState("com.apple.Maps", "Foreground Running");
  // Notes going to the background says nothing about Maps, so Maps stays in front; the last state
  // still follows the newest record, whichever app it names.
  const ForegroundState other = applied({maps, appState("com.apple.mobilenotes", "Background Running")});
  ASSERT_TRUE(other.app.has_value());
  EXPECT_EQ(other.app->bundleId, "com.apple.Maps");
  EXPECT_EQ(other.lastState, "Background Running");

  // The identifier differs in case and has a leading blank, yet it counts as the same app and
  // clears it.
  const ForegroundState same = applied({maps, appState(" COM.APPLE.MAPS", "Background Suspended")});
  EXPECT_FALSE(same.app.has_value());
  EXPECT_EQ(same.lastState, "Background Suspended");
}

TEST_F(ForegroundMonitorTest, ConnectsAndFollowsTheAppInFront) {
  EXPECT_EQ(io.call([&] { return monitor->object()["monitor"]; }), "starting");
  startConnectedMonitor();
  EXPECT_EQ(state().app->bundleId, "com.apple.springboard");
  EXPECT_THAT(log.at(LogLevel::info), ElementsAre("foreground app monitor connected"));
  EXPECT_THAT(io.call([&] { return fake->record().notificationSwitches; }), ElementsAre(true));

  // The clock moves before the push, so the new app is stamped 1700000002.0. The further 0.25 s
  // after it has arrived then becomes an ageMs of 250.
  wallNow = wallNow + 2.0;
  push(appState("com.apple.mobilenotes", "Foreground Running"));
  // Reading app without a check is sound here: startConnectedMonitor has waited for one, and
  // another app coming to the front replaces it without a gap.
  waitUntil([&] { return monitor->state().app->bundleId == "com.apple.mobilenotes"; });
  wallNow = wallNow + 0.25;
  EXPECT_EQ(jsonText(io.call([&] { return monitor->object(); })),
            R"({"available": true, "fresh": true, "monitor": "connected", "bundleId": "com.apple.mobilenotes", )"
            R"("name": "com.apple.mobilenotes app", "state": "Foreground Running", "timestamp": 1700000002.0, )"
            R"("ageMs": 250})");
}

TEST_F(ForegroundMonitorTest, RetriesWithADoublingDelayUpToThirtySeconds) {
  io.call([&] {
    fake->failAlways(FakeOperation::connectInstruments,
                     testing::failure(DeviceServicesError(DeviceServicesErrorKind::serviceUnavailable,
                                                          " instruments busy\n")));
  });
  startMonitor();
  // At least seven, not exactly: a pause really lasts about a millisecond, so the loop may take
  // more before it is stopped. Only the first seven are compared.
  waitUntil([&] { return pauses.size() >= 7; });
  stopMonitor();
  const std::vector<std::chrono::steady_clock::duration> all = pausesTaken();
  const std::vector<std::chrono::steady_clock::duration> taken(all.begin(), all.begin() + 7);
  // The delay doubles from 1 s to 16 s; the next would be 32 s and is held at 30 s from then on.
  EXPECT_THAT(taken, ElementsAre(1s, 2s, 4s, 8s, 16s, 30s, 30s));
  const std::vector<std::string> warnings = log.at(LogLevel::warning);
  ASSERT_GE(warnings.size(), 7u);
  EXPECT_EQ(warnings[0], "foreground app monitor unavailable (instruments busy) — retrying in 1s");
  EXPECT_EQ(warnings[5], "foreground app monitor unavailable (instruments busy) — retrying in 30s");
  EXPECT_EQ(jsonText(io.call([&] { return monitor->object(); })),
            R"({"available": false, "fresh": false, "monitor": "retrying", "bundleId": null, "name": null, )"
            R"("state": "unknown", "timestamp": null, "error": "instruments busy"})");
}

TEST_F(ForegroundMonitorTest, TheEndOfTheStreamIsRetriedAndSuccessResetsTheDelay) {
  const auto refused = testing::failure(DeviceServicesError(DeviceServicesErrorKind::refused, "not yet"));
  io.call([&] { fake->failNext(FakeOperation::connectInstruments, refused, 2); });
  startConnectedMonitor();
  // Two refusals cost two pauses, and the third attempt connects.
  EXPECT_THAT(pausesTaken(), ElementsAre(1s, 2s));

  // The phone ends the notification stream cleanly: the monitor must not sit at "starting".
  io.call([&] { fake->endNotificationStreams(asio::error::eof); });
  waitUntil([&] { return pauses.size() == 3; });
  EXPECT_EQ(pausesTaken().back(), 1s) << "the delay starts again after a success";
  EXPECT_EQ(log.at(LogLevel::warning).back(), "foreground app monitor unavailable (End of file) — retrying in 1s");

  waitUntil([&] { return monitor->state().monitorConnected; });
  EXPECT_FALSE(state().monitorError.has_value());
  // Two refused attempts, the one that connected, and the one after the stream ended.
  EXPECT_EQ(io.call([&] { return fake->calls(FakeOperation::connectInstruments); }), 4);
  // On with the first connection, off when its stream ended, on again with the second.
  EXPECT_THAT(io.call([&] { return fake->record().notificationSwitches; }), ElementsAre(true, false, true));
}

TEST_F(ForegroundMonitorTest, AFailedSwitchClosesTheServiceEveryTime) {
  io.call([&] {
    fake->failAlways(FakeOperation::setApplicationStateNotifications,
                     testing::failure(DeviceServicesError(DeviceServicesErrorKind::refused, "no notifications")));
  });
  startMonitor();
  waitUntil([&] { return pauses.size() >= 3; });
  // The loop has to be at rest before the counts are compared, since an attempt under way may have
  // connected without having closed yet.
  stopMonitor();
  io.call([&] {
    EXPECT_EQ(fake->calls(FakeOperation::closeService), fake->calls(FakeOperation::connectInstruments));
    EXPECT_EQ(fake->calls(FakeOperation::setApplicationStateNotifications),
              fake->calls(FakeOperation::connectInstruments))
        << "nothing to switch off after a refused switch";
    // The fixture's tunnel stays open; the service connections of the failed attempts are gone.
    EXPECT_EQ(fake->openConnections(), 1);
  });
  EXPECT_EQ(state().monitorError, "no notifications");
}

TEST_F(ForegroundMonitorTest, ALostConnectionSwitchesOffAndClosesBeforeTheRetry) {
  startConnectedMonitor();
  // An hour, so the monitor stays in its first pause and no second attempt can change the counts
  // below. The fixture's cancellation ends the pause.
  pauseMilliseconds = 3'600'000;
  // The phone stops answering the switch: the monitor gives it 1 s.
  io.call([&] { fake->setLatency(FakeOperation::setApplicationStateNotifications, 1h); });
  io.call([&] { fake->failNext(FakeOperation::nextEvent, testing::failure(std::system_error(asio::error::connection_reset))); });
  // Taken before the push: the monitor's 1 s may start before this thread gets back from it.
  const auto before = std::chrono::steady_clock::now();
  push(appState("com.apple.Maps", "Foreground Running"));
  waitUntil([&] { return pauses.size() == 1; });
  // The pause begins only after the unanswered switch-off has used up its second.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1s);
  io.call([&] {
    // The switch on at the start and the attempt to switch off, which still leads to the close
    // although it got no answer.
    EXPECT_EQ(fake->calls(FakeOperation::setApplicationStateNotifications), 2);
    EXPECT_EQ(fake->calls(FakeOperation::closeService), 1);
  });
}

TEST_F(ForegroundMonitorTest, CancellationEndsTheLoopAndDropsTheService) {
  startConnectedMonitor();
  stopMonitor();
  EXPECT_EQ(io.call([&] { return tasks->running(); }), 0u);
  // What is left is the tunnel, which belongs to the fixture and not to the monitor.
  EXPECT_EQ(io.call([&] { return fake->openConnections(); }), 1);
  EXPECT_FALSE(state().monitorConnected);
  EXPECT_TRUE(log.at(LogLevel::warning).empty()) << "a cancellation is not a failure";
}

TEST_F(ForegroundMonitorTest, ConfirmationIsFalseAtOnceWhileNotConnected) {
  // The wait allowed is an hour, so an answer within 5 s can only come from the check of the
  // connection.
  std::future<bool> confirmed = confirming("com.apple.springboard", 1h);
  ASSERT_EQ(confirmed.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(confirmed.get());
}

TEST_F(ForegroundMonitorTest, ConfirmationWaitsForTheAppToComeToTheFront) {
  startConnectedMonitor();
  std::future<bool> confirmed = confirming("COM.APPLE.MAPS", 1h);
  push(appState("com.apple.mobilenotes", "Foreground Running"));
  // Another app in front must leave the wait pending. The 50 ms give a wrong early answer time to
  // show.
  EXPECT_EQ(confirmed.wait_for(50ms), std::future_status::timeout);
  push(appState("com.apple.Maps", "Foreground Running"));
  ASSERT_EQ(confirmed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(confirmed.get());
  // Already in front: at once.
  std::future<bool> again = confirming("com.apple.Maps", 1h);
  ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(again.get());
}

TEST_F(ForegroundMonitorTest, ConfirmationEndsWhenTheMonitorDisconnectsOrTimeRunsOut) {
  startConnectedMonitor();
  std::future<bool> disconnected = confirming("com.apple.Maps", 1h);
  // The waiter has an hour left, so only the loss of the connection can end it this soon.
  io.call([&] { fake->endNotificationStreams(asio::error::connection_reset); });
  ASSERT_EQ(disconnected.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(disconnected.get());

  // The monitor has to be connected again first: otherwise the next confirmation would be false at
  // once and the 100 ms would not pass.
  waitUntil([&] { return monitor->state().monitorConnected; });
  const auto before = std::chrono::steady_clock::now();
  std::future<bool> late = confirming("com.apple.Maps", 100ms);
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(late.get());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
}

}  // namespace
}  // namespace tessaray_engine
