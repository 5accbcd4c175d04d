// The app catalogue: compacting the app service's list, resolving an identifier against it, and
// the cache with its lifetime and single-flight load, against the fake phone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <string>

#include "ForegroundTestSupport.h"
#include "app_catalogue.h"

namespace tessaray_engine {
namespace {

using namespace std::chrono_literals;
using device_services::DeviceServicesError;
using device_services::DeviceServicesErrorKind;
using device_services::FakeOperation;
using nlohmann::json;
using ::testing::ElementsAre;

// Builds a record with the two fields the compaction reads. Cases that need a missing or
// non-string field spell out the JSON by hand instead.
json app(const std::string& name, const std::string& bundleId) {
  return {{"name", name}, {"bundleIdentifier", bundleId}};
}

// Twelve entries go in and five come out. An entry is dropped when it is not an object, lacks
// either field, has a name that is not a string, or has a name that is blank after trimming or too
// long. Both fields of the Safari record are trimmed, and the later "safari copy" is dropped
// because its bundle identifier folds to the same key, so the first record of a bundle is the one
// kept.
TEST(AppCatalogueCompaction, KeepsLaunchableRecordsOncePerBundleSortedByName) {
  // 256 characters is the longest name kept: this one passes, and the same name with one more "y"
  // (257) is dropped.
  const std::string longest(256, 'x');
  const json reply = json::array({
      app("  Safari ", " com.apple.mobilesafari\n"),
      "not a record",
      json::array({"Maps", "com.apple.Maps"}),
      {{"name", "No bundle"}},
      {{"name", 5}, {"bundleIdentifier", "com.example.number"}},
      app("   ", "com.example.blank"),
      app(longest + "y", "com.example.toolong"),
      app(longest, "com.example.longest"),
      app("safari copy", "COM.APPLE.MOBILESAFARI"),  // the same bundle by its normalised key
      app("maps", "com.apple.Maps.b"),
      app("Maps", "com.apple.Maps.a"),
      app("\xC3\x84pfel", "com.example.apfel"),
  });
  // The order comes from the folded name, so "Maps" and "maps" stand together. Their tie does not
  // keep the reply's order, where the ".b" record came first. The name starting with an A umlaut
  // ends up after the one made of "x", as its folded letter compares greater than any ASCII
  // letter; no locale's alphabet is applied.
  EXPECT_THAT(compactAppCatalogue(reply),
              ElementsAre(AppRecord{"Maps", "com.apple.Maps.a"}, AppRecord{"maps", "com.apple.Maps.b"},
                          AppRecord{"Safari", "com.apple.mobilesafari"}, AppRecord{longest, "com.example.longest"},
                          AppRecord{"\xC3\x84pfel", "com.example.apfel"}));
}

// Two refusals are told apart: a reply that is not an array at all, and an array from which no
// record survives. The last case is not empty, but it holds only a bare string and a record with
// an empty name, so it counts as having no applications.
TEST(AppCatalogueCompaction, RefusesWhatIsNotACatalogue) {
  const struct {
    json reply;
    const char* message;
  } cases[] = {
      {json::object({{"apps", json::array()}}), "app service returned a non-list catalog"},
      {json("Safari"), "app service returned a non-list catalog"},
      {json::array(), "app service returned no launchable applications"},
      {json::array({"Safari", app("", "com.apple.mobilesafari")}), "app service returned no launchable applications"},
  };
  for (const auto& entry : cases) {
    try {
      compactAppCatalogue(entry.reply);
      // Reached only when nothing was thrown; the dump shows which reply was wrongly accepted.
      ADD_FAILURE() << entry.reply.dump();
    } catch (const AppCatalogueError& error) {
      EXPECT_STREQ(error.what(), entry.message);
    }
  }
}

// The records are chosen to collide: two share the name "Notes", two names begin with "Google ",
// and the last name equals the bundle identifier of "Maps".
std::vector<AppRecord> catalogue() {
  return {
      {"Calculator", "com.apple.calculator"},
      {"Google Maps", "com.google.Maps"},
      {"Google Meet", "com.google.meet"},
      {"Maps", "com.apple.Maps"},
      {"Notes", "com.apple.mobilenotes"},
      {"Notes", "com.example.notes"},
      {"Safari", "com.apple.mobilesafari"},
      {"com.apple.Maps", "com.example.confusing"},  // a name that is another app's bundle identifier
  };
}

// The cases cover three ways to match: bundle identifier, whole name, and beginning of a name. The
// first two ignore letter case and outer white space, and names also match across repeated spaces
// and full-width letters. "Google Mee" succeeds because only one name begins with it, while
// "Googl" in the next test fits two.
TEST(AppCatalogueResolver, FindsOneAppByBundleIdentifierNameOrNameBeginning) {
  const struct {
    const char* identifier;
    const char* bundleId;
  } cases[] = {
      {"com.apple.mobilesafari", "com.apple.mobilesafari"},
      {"  COM.Apple.MobileSafari ", "com.apple.mobilesafari"},
      {"com.apple.Maps", "com.apple.Maps"},  // the bundle identifier wins over the display name
      {"safari", "com.apple.mobilesafari"},
      {"CALCULATOR", "com.apple.calculator"},
      {"google   maps", "com.google.Maps"},
      {"\xEF\xBD\x8D\xEF\xBD\x81\xEF\xBD\x90\xEF\xBD\x93", "com.apple.Maps"},  // full-width "maps"
      {"Calc", "com.apple.calculator"},                                        // a beginning of 4 characters
      {"Google Mee", "com.google.meet"},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(resolveApp(catalogue(), entry.identifier).bundleId, entry.bundleId) << entry.identifier;
  }
}

// "Cal" would fit only Calculator, yet it gets 404 because it is too short to be tried as a
// beginning. The two ambiguous cases differ in their message, depending on whether whole names or
// beginnings matched. Messages quote the trimmed identifier, so " notes " appears as 'notes', and
// an identifier with an apostrophe is put in double quotes.
TEST(AppCatalogueResolver, RefusesWhatNamesNoAppOrSeveral) {
  const struct {
    const char* identifier;
    int status;
    const char* code;
    const char* message;
    std::vector<AppRecord> candidates;
  } cases[] = {
      {"Cal", 404, "app_not_found", "No installed app exactly matches 'Cal'", {}},  // 3 characters: no beginning
      {"Xcode", 404, "app_not_found", "No installed app exactly matches 'Xcode'", {}},
      {" notes ", 409, "ambiguous_app_name", "Multiple installed apps have the exact display name 'notes'",
       {{"Notes", "com.apple.mobilenotes"}, {"Notes", "com.example.notes"}}},
      {"Googl", 409, "ambiguous_app_name", "Multiple installed app display names begin with 'Googl'",
       {{"Google Maps", "com.google.Maps"}, {"Google Meet", "com.google.meet"}}},
      {"it's", 404, "app_not_found", "No installed app exactly matches \"it's\"", {}},
  };
  for (const auto& entry : cases) {
    try {
      resolveApp(catalogue(), entry.identifier);
      ADD_FAILURE() << entry.identifier;
    } catch (const AppLookupError& error) {
      EXPECT_EQ(error.status(), entry.status) << entry.identifier;
      EXPECT_EQ(error.code(), entry.code) << entry.identifier;
      EXPECT_EQ(error.message(), entry.message);
      EXPECT_EQ(error.candidates(), entry.candidates) << entry.identifier;
    }
  }
}

// Twenty records share one name, with bundle identifiers ending in 100 to 119. The list stops
// after sixteen, so the last candidate ends in 115.
TEST(AppCatalogueResolver, AmbiguityListsTheFirstSixteenInCatalogueOrder) {
  std::vector<AppRecord> many;
  for (int i = 0; i < 20; ++i) many.push_back({"Tool", "com.example.tool" + std::to_string(100 + i)});
  try {
    resolveApp(many, "tool");
    FAIL();
  } catch (const AppLookupError& error) {
    // An assertion rather than an expectation, because front() and back() below need a list that
    // is not empty.
    ASSERT_EQ(error.candidates().size(), 16u);
    EXPECT_EQ(error.candidates().front().bundleId, "com.example.tool100");
    EXPECT_EQ(error.candidates().back().bundleId, "com.example.tool115");
  }
}

class AppCatalogueTest : public testing::ForegroundFixture {
 protected:
  std::vector<AppRecord> get(bool force = false) {
    return io.await<std::vector<AppRecord>>([&] { return catalogue->get(force); });
  }
  // Counts list requests that reached the phone. A get() that leaves the count unchanged was
  // answered from the cache.
  int lists() {
    return io.call([&] { return fake->calls(FakeOperation::listApps); });
  }
  // Connections still open besides the tunnel.
  int openServices() {
    // Subtracting one is right only while the monitor is not running, since its service would hold
    // a connection too.
    return io.call([&] { return fake->openConnections(); }) - 1;
  }
};

// The clock is moved by hand, so no real time passes. At 299.9 after the first load the list is
// still served from the cache; at 300.0 after the forced load it has expired, so the limit itself
// is already too old.
TEST_F(AppCatalogueTest, LoadsThroughTheAppServiceAndKeepsItForItsLifetime) {
  EXPECT_FALSE(io.call([&] { return catalogue->cached(); }));
  const std::vector<AppRecord> first = get();
  EXPECT_THAT(first, ElementsAre(AppRecord{"Maps", "com.apple.Maps"}, AppRecord{"Notes", "com.apple.mobilenotes"},
                                 AppRecord{"Safari", "com.apple.mobilesafari"},
                                 AppRecord{"Settings", "com.apple.Preferences"}));
  const device_services::FakeRecord sent = io.call([&] { return fake->record(); });
  ASSERT_EQ(sent.appLists.size(), 1u);
  const device_services::AppListOptions& options = sent.appLists[0];
  EXPECT_FALSE(options.appClips);
  EXPECT_TRUE(options.removableApps);
  EXPECT_FALSE(options.hiddenApps);
  EXPECT_FALSE(options.internalApps);
  EXPECT_TRUE(options.defaultApps);
  EXPECT_EQ(openServices(), 0) << "the app service is closed after the list";

  // The phone's list changes while the cache is still valid. Without this, a needless reload would
  // return equal records and the comparison with the first answer could not notice it.
  io.call([&] { fake->setApps(json::array({app("Calculator", "com.apple.calculator")})); });
  monotonicNow = monotonicNow + 299.9;
  EXPECT_TRUE(io.call([&] { return catalogue->cached(); }));
  EXPECT_EQ(get(), first);
  EXPECT_EQ(lists(), 1);
  EXPECT_THAT(get(true), ElementsAre(AppRecord{"Calculator", "com.apple.calculator"})) << "a forced load";
  EXPECT_EQ(lists(), 2);

  monotonicNow = monotonicNow + 300.0;
  EXPECT_FALSE(io.call([&] { return catalogue->cached(); }));
  get();
  EXPECT_EQ(lists(), 3);
}

TEST_F(AppCatalogueTest, RequestsArrivingTogetherLoadItOnce) {
  // A slow phone: both requests find no catalogue and queue on the lock.
  io.call([&] { fake->setLatency(FakeOperation::listApps, 100ms); });
  std::vector<std::vector<AppRecord>> answers;
  io.await<void>([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Calling get() only creates the coroutine; neither request runs until the combined co_await
    // below starts them both. Awaiting them one after the other would let the second find a
    // finished cache and would not test the lock.
    asio::awaitable<std::vector<AppRecord>> first = catalogue->get();
    asio::awaitable<std::vector<AppRecord>> second = catalogue->get();
    auto both = co_await (std::move(first) && std::move(second));
    answers.push_back(std::get<0>(both));
    answers.push_back(std::get<1>(both));
  });
  // The request that waited must look at the cache again once it holds the lock; if it went
  // straight on to load, this count would be 2.
  EXPECT_EQ(lists(), 1);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].size(), 4u);
  EXPECT_EQ(answers[0], answers[1]);
}

// Covers two points of failure: the list request itself, and a list that arrives but is refused by
// the compaction. The connection must be closed on both paths, and the phone's own error must
// reach the caller unchanged.
TEST_F(AppCatalogueTest, AFailedLoadClosesTheServiceAndCachesNothing) {
  io.call([&] {
    fake->failNext(FakeOperation::listApps,
                   testing::failure(DeviceServicesError(DeviceServicesErrorKind::serviceUnavailable, "app list busy")));
  });
  try {
    get();
    ADD_FAILURE() << "the load did not fail";
  } catch (const DeviceServicesError& error) {
    EXPECT_STREQ(error.what(), "app list busy");
  }
  EXPECT_EQ(openServices(), 0);
  EXPECT_FALSE(io.call([&] { return catalogue->cached(); }));

  // The failure set above applied to one call only, so this load gets its reply. The reply is an
  // object rather than an array, which makes the compaction throw.
  io.call([&] { fake->setApps(json::object()); });
  EXPECT_THROW(get(), AppCatalogueError);
  EXPECT_EQ(openServices(), 0);
}

}  // namespace
}  // namespace tessaray_engine
