// The app launch: the request's validation, the process identifier of a launch reply, and the
// whole launch (lookup, forced reload, launch, confirmation) against the fake phone with the
// monitor running.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "ForegroundTestSupport.h"
#include "app_launch.h"
#include "json_text.h"

namespace tessaray_engine {
namespace {

using namespace std::chrono_literals;
using device_services::DeviceServicesError;
using device_services::DeviceServicesErrorKind;
using device_services::FakeOperation;
using nlohmann::json;

constexpr const char* badLength = "app identifier must contain 1...256 printable characters";

// The cases also fix the order of the checks: JSON syntax, then the object, unknown properties,
// the count of identifiers, and last the type and text of the value. So {"it's": 1} is refused for
// its property although it also lacks a name. Of two unknown properties "alpha" is reported, not
// "zeta", because the parsed object keeps its keys sorted.
TEST(AppLaunchRequest, TheIdentifierOrTheRefusal) {
  std::string accents;
  // Each of these characters takes two bytes, so the text is 512 bytes long but 256 characters. It
  // is accepted, which shows that the limit counts characters.
  for (int i = 0; i < 256; ++i) accents += "\xC3\xA9";
  const struct {
    std::string body;
    const char* code;  // nullptr: accepted
    std::string answer;  // the message, or the identifier
  } cases[] = {
      {"", "invalid_request", "JSON body is required"},
      {"{", "invalid_json", "request body must be valid UTF-8 JSON"},
      {"{\"name\": \"\xFF\"}", "invalid_json", "request body must be valid UTF-8 JSON"},
      {R"({"name": "Notes"} x)", "invalid_json", "request body must be valid UTF-8 JSON"},
      {R"(["Notes"])", "invalid_request", "request body must be a JSON object"},
      {R"("Notes")", "invalid_request", "request body must be a JSON object"},
      {R"({"zeta": 1, "name": "Notes", "alpha": 2})", "invalid_request", "unknown property 'alpha'"},
      {R"({"it's": 1})", "invalid_request", "unknown property \"it's\""},
      {R"({"name": "Notes", "bundleId": "com.apple.mobilenotes"})", "invalid_request",
       "provide exactly one of name or bundleId"},
      {R"({"bundleId": "a", "bundle_id": "b"})", "invalid_request", "provide exactly one of name or bundleId"},
      {"{}", "invalid_request", "provide exactly one of name or bundleId"},
      {R"({"name": null})", "invalid_identifier", "app identifier must be a string"},
      {R"({"bundle_id": 5})", "invalid_identifier", "app identifier must be a string"},
      {R"({"name": " \n "})", "invalid_identifier", badLength},
      {R"({"name": "Go\u0001Maps"})", "invalid_identifier", badLength},
      {R"({"name": "Go\tMaps"})", "invalid_identifier", badLength},
      {R"({"name": ")" + std::string(257, 'a') + R"("})", "invalid_identifier", badLength},
      {R"({"name": ")" + accents + R"("})", nullptr, accents},
      {R"({"name": "  Notes \n"})", nullptr, "Notes"},
      {R"({"bundleId": " com.apple.Maps"})", nullptr, "com.apple.Maps"},
      {R"({"bundle_id": "com.apple.Maps"})", nullptr, "com.apple.Maps"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.body);
    try {
      // Returns the trimmed identifier or throws. White space at the ends is removed before the
      // check for printable characters, so "  Notes \n" passes while a tab inside "Go\tMaps" is
      // refused. The raw strings leave those escapes to the JSON parser.
      const std::string identifier = launchIdentifier(entry.body);
      EXPECT_EQ(entry.code, nullptr);
      EXPECT_EQ(identifier, entry.answer);
    } catch (const AppRequestError& error) {
      // Stops here if the case should have been accepted, because the null code must not reach the
      // comparison below.
      ASSERT_NE(entry.code, nullptr) << error.what();
      EXPECT_EQ(error.status(), 400);
      EXPECT_EQ(error.code(), entry.code);
      EXPECT_EQ(error.message(), entry.answer);
    }
  }
}

// The search accepts either key, goes into nested objects and arrays, and takes only integers that
// are not negative. An unsuitable value does not end it: -1 is passed over and the nested 0 is
// found. A boolean, 812.0 and a number in a string do not count. When nothing fits the answer is
// null.
TEST(AppLaunchRequest, ProcessIdentifierOfTheLaunchReply) {
  const struct {
    json reply;
    const char* pid;  // its JSON text
  } cases[] = {
      {{{"processToken", {{"processIdentifier", 812}}}}, "812"},
      {{{"a", {{"pid", 7}}}, {"b", {{"processIdentifier", 9}}}}, "7"},  // the first record that has one
      {{{"processIdentifier", -1}, {"inner", {{"pid", 0}}}}, "0"},
      {{{"processIdentifier", true}, {"pid", 812.0}}, "null"},
      {{{"processIdentifier", "812"}}, "null"},
      {{{"x", {{"x", {{"x", {{"x", {{"x", {{"x", {{"pid", 3}}}}}}}}}}}}}}, "null"},  // six levels down
      {json::array({json::object(), {{"pid", 5}}}), "5"},
      {json(), "null"},
  };
  for (const auto& entry : cases) {
    // Comparing JSON text lets one column of the table hold both numbers and null.
    EXPECT_EQ(jsonText(launchedProcessIdentifier(entry.reply)), entry.pid) << entry.reply.dump();
  }
}

// Adds a launcher to the fixture's tunnel, catalogue and monitor. It is kept in an optional so
// that a test can replace it with one that waits a different time for the confirmation.
class AppLauncherTest : public testing::ForegroundFixture {
 protected:
  AppLauncherTest() { useLauncher(foregroundConfirmationWait); }
  // The launcher was given the fixture's objects, so it has to go before them. Resetting it here
  // also runs its destructor through io, as its construction did; left to the member's own
  // destruction it would run outside.
  ~AppLauncherTest() override {
    io.call([&] { launcher.reset(); });
  }

  // emplace destroys the launcher already there, so call this only when no openApp() is in
  // progress.
  void useLauncher(std::chrono::steady_clock::duration confirmationWait) {
    io.call([&] { launcher.emplace(*tunnel, *catalogue, *monitor, confirmationWait); });
  }

  // The reply's status and its JSON text.
  std::pair<int, std::string> open(const std::string& body) {
    // Refusals and service failures come back as a reply with a status, not as an exception, so a
    // test can compare both parts at once. The text also fixes the order of the properties.
    const AppLaunchReply reply = io.await<AppLaunchReply>([&] { return launcher->openApp(body); });
    return {reply.status, jsonText(reply.object)};
  }

  int lists() {
    return io.call([&] { return fake->calls(FakeOperation::listApps); });
  }
  std::vector<device_services::FakeLaunch> launches() {
    return io.call([&] { return fake->record().launches; });
  }

  std::optional<AppLauncher> launcher;
};

// "requested" repeats the caller's spelling after trimming, while "name" and "bundleId" come from
// the catalogue. The second launch shows the same for bundle identifiers: the phone is sent
// "com.apple.Maps", not the capitals of the request.
TEST_F(AppLauncherTest, LaunchesAnAppByItsExactNameInAnyLetterCase) {
  startConnectedMonitor();
  EXPECT_EQ(open(R"({"name": " nOtEs "})"),
            std::make_pair(200, std::string(R"({"ok": true, "action": "open_app", "requested": "nOtEs", )"
                                            R"("name": "Notes", "bundleId": "com.apple.mobilenotes", "pid": 1000, )"
                                            R"("launchAccepted": true, "foregroundConfirmed": true, "foreground": )"
                                            R"({"available": true, "fresh": true, "monitor": "connected", )"
                                            R"("bundleId": "com.apple.mobilenotes", "name": "Notes", )"
                                            R"("state": "Foreground Running", "timestamp": 1700000000.0, "ageMs": 0}})")));
  const std::vector<device_services::FakeLaunch> sent = launches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bundleIdentifier, "com.apple.mobilenotes");
  // A launch must neither end a copy of the app that is already running nor leave the new process
  // suspended.
  EXPECT_FALSE(sent[0].options.killExisting);
  EXPECT_FALSE(sent[0].options.startSuspended);
  EXPECT_EQ(io.call([&] { return fake->openConnections(); }), 2) << "the tunnel and the monitor's service only";

  EXPECT_EQ(open(R"({"bundleId": "COM.APPLE.MAPS"})").first, 200);
  EXPECT_EQ(launches().back().bundleIdentifier, "com.apple.Maps");
  EXPECT_EQ(lists(), 1) << "the catalogue is cached";
}

// No monitor is started, since these requests end before anything is launched. The replies differ
// in shape: 409 and 404 carry "candidates", empty for 404, while the 400 for a malformed request
// has no such property.
TEST_F(AppLauncherTest, LookupRefusalsCarryTheirCandidates) {
  io.call([&] {
    fake->setApps(json::array({{{"name", "Notes"}, {"bundleIdentifier", "com.apple.mobilenotes"}},
                               {{"name", "notes"}, {"bundleIdentifier", "com.example.notes"}},
                               {{"name", "Maps"}, {"bundleIdentifier", "com.apple.Maps"}}}));
  });
  EXPECT_EQ(open(R"({"name": "Notes"})"),
            std::make_pair(409, std::string(R"({"ok": false, "error": {"code": "ambiguous_app_name", )"
                                            R"("message": "Multiple installed apps have the exact display name 'Notes'", )"
                                            R"("candidates": [{"name": "Notes", "bundleId": "com.apple.mobilenotes"}, )"
                                            R"({"name": "notes", "bundleId": "com.example.notes"}]}})")));
  // Three characters are not tried as the beginning of a name.
  EXPECT_EQ(open(R"({"name": "Map"})"),
            std::make_pair(404, std::string(R"({"ok": false, "error": {"code": "app_not_found", )"
                                            R"("message": "No installed app exactly matches 'Map'", "candidates": []}})")));
  EXPECT_EQ(open(R"({"name": 3})"),
            std::make_pair(400, std::string(R"({"ok": false, "error": {"code": "invalid_identifier", )"
                                            R"("message": "app identifier must be a string"}})")));
  EXPECT_TRUE(launches().empty());
}

// A miss leads to a reload only if the catalogue was already cached when the request came. The
// first request loads the list itself and stops at one load. The second misses in the cached list,
// reloads and finds Xcode, which makes two. The third misses in that newer list and reloads again,
// which makes three, before it answers 404.
TEST_F(AppLauncherTest, AnAppInstalledAfterTheCatalogueWasCachedIsFoundByAForcedReload) {
  startConnectedMonitor();
  EXPECT_EQ(open(R"({"name": "Xcode"})").first, 404);
  EXPECT_EQ(lists(), 1) << "a catalogue loaded by this request is not loaded again";

  io.call([&] {
    fake->setApps(json::array({{{"name", "Notes"}, {"bundleIdentifier", "com.apple.mobilenotes"}},
                               {{"name", "Xcode"}, {"bundleIdentifier", "com.apple.dt.Xcode"}}}));
  });
  const auto [status, body] = open(R"({"name": "xcode"})");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(lists(), 2);
  EXPECT_EQ(launches().back().bundleIdentifier, "com.apple.dt.Xcode");

  EXPECT_EQ(open(R"({"name": "Safari"})").first, 404) << "gone since the reload";
  EXPECT_EQ(lists(), 3);
}

// The launch is accepted, so the status is 200 even though the foreground cannot be observed. Only
// the confirmation is false, and "monitor" tells the caller why.
TEST_F(AppLauncherTest, ALaunchWhileTheMonitorRetriesIsNotConfirmed) {
  io.call([&] {
    fake->failAlways(FakeOperation::connectInstruments,
                     testing::failure(DeviceServicesError(DeviceServicesErrorKind::serviceUnavailable, "busy")));
  });
  // One hour, set before the monitor starts, so that it stays between two attempts for the rest of
  // the test.
  pauseMilliseconds = 3'600'000;
  startMonitor();
  // Waits for the first failed attempt; before it, the monitor would not yet report "retrying".
  waitUntil([&] { return monitor->state().monitorError.has_value(); });
  useLauncher(1h);  // "at once": a wait would outlast the test
  const auto [status, body] = open(R"({"name": "Maps"})");
  EXPECT_EQ(status, 200);
  EXPECT_THAT(body, ::testing::HasSubstr(R"("foregroundConfirmed": false, "foreground": {"available": false, )"
                                         R"("fresh": false, "monitor": "retrying")"));
  EXPECT_EQ(launches().size(), 1u);
}

// Unlike the retrying case, the monitor is connected here, so the launcher does wait, for 100 ms,
// and then answers with the last known state. That state has no bundle identifier, as the old app
// has left and no new one was reported.
TEST_F(AppLauncherTest, AnAppThatDoesNotComeToTheFrontInTimeIsNotConfirmed) {
  startConnectedMonitor();
  // The phone reports the old app leaving, then nothing for a long time.
  io.call([&] { fake->setLatency(FakeOperation::nextEvent, 1h); });
  useLauncher(100ms);
  const auto [status, body] = open(R"({"name": "Maps"})");
  EXPECT_EQ(status, 200);
  EXPECT_THAT(body, ::testing::HasSubstr(R"("pid": 1000, "launchAccepted": true, "foregroundConfirmed": false, )"
                                         R"("foreground": {"available": false, "fresh": false, "monitor": "connected", )"
                                         R"("bundleId": null, "name": null, "state": "Background Running")"));
}

// Both failures are armed at once but hit different requests. The first request fails to connect
// and caches nothing; the second loads the catalogue and fails at the launch. The third finds that
// catalogue cached, misses in it, and fails in the reload. The codes tell a failed lookup from a
// failed launch.
TEST_F(AppLauncherTest, ServiceFailuresAnswer503WithTheirText) {
  const std::string longText(400, 'x');
  io.call([&] {
    fake->failNext(FakeOperation::connectAppService,
                   testing::failure(DeviceServicesError(DeviceServicesErrorKind::serviceUnavailable, " no apps \n")));
    fake->failNext(FakeOperation::launchApp,
                   testing::failure(DeviceServicesError(DeviceServicesErrorKind::refused, longText)));
  });
  EXPECT_EQ(open(R"({"name": "Maps"})"),
            std::make_pair(503, std::string(R"({"ok": false, "error": {"code": "app_service_unavailable", )"
                                            R"("message": "no apps"}})")));
  // Error texts from the phone are trimmed, as in " no apps \n" above, and cut: 300 of these 400
  // characters remain.
  EXPECT_EQ(open(R"({"name": "Maps"})"),
            std::make_pair(503, std::string(R"({"ok": false, "error": {"code": "launch_failed", "message": ")" +
                                            longText.substr(0, 300) + R"("}})")));
  io.call([&] { fake->setApps(json::object()); });
  EXPECT_EQ(open(R"({"bundleId": "com.apple.gone"})"),
            std::make_pair(503, std::string(R"({"ok": false, "error": {"code": "app_service_unavailable", )"
                                            R"("message": "app service returned a non-list catalog"}})")))
      << "the forced reload fails";
  EXPECT_EQ(io.call([&] { return fake->openConnections(); }), 1) << "every app service was closed";
}

// The identifier has the greatest length allowed, so the request is valid and only the message is
// too long. Its 34 characters up to the opening quote, 256 times 6 for the escapes and the closing
// quote make 1571. The cut at 512 leaves room for 478 characters of escapes, which is 79 whole
// ones and part of another, so the closing quote is lost.
TEST_F(AppLauncherTest, MessagesAreCutTo512Characters) {
  // 256 zero-width spaces: each is written as the six characters \u200b in the message.
  std::string invisible;
  for (int i = 0; i < 256; ++i) invisible += "\xE2\x80\x8B";
  const auto [status, body] = open(R"({"name": ")" + invisible + R"("})");
  EXPECT_EQ(status, 404);
  const json parsed = json::parse(body);
  const std::string message = parsed["error"]["message"];
  EXPECT_EQ(message.size(), 512u);
  EXPECT_TRUE(message.starts_with("No installed app exactly matches '\\u200b\\u200b"));
}

}  // namespace
}  // namespace tessaray_engine
