/*
 * Turns the app service's reply into a sorted list of apps, keeps it for a limited time, and finds
 * the one app an identifier means. get() answers from records_ while they are fresh; otherwise it
 * takes the lock, calls load(), and replaces records_ and loadedAt_ together. load() talks to the
 * device and passes the raw reply to compactAppCatalogue, which drops unusable and repeated
 * records. resolveApp works on the list it is given and touches no shared state, so a caller gets
 * a list first and then resolves against it.
 */
#include "app_catalogue.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>
#include <utility>

#include "deadline.h"
#include "monotonic_seconds.h"
#include "unicode_text.h"

namespace tessaray_engine {

using asio::awaitable;
using nlohmann::json;

namespace {

// A text member trimmed, or empty when it is absent or not a text.
std::string trimmedMember(const json& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? trimmedText(found->get_ref<const std::string&>())
                                                       : std::string();
}

bool fitsAnIdentifier(const std::string& text) {
  return !text.empty() && characterCount(text) <= appIdentifierLimit;
}

std::vector<AppRecord> firstCandidates(const std::vector<const AppRecord*>& matches) {
  std::vector<AppRecord> candidates;
  for (const AppRecord* app : matches) {
    if (candidates.size() == appCandidateLimit) break;
    candidates.push_back(*app);
  }
  return candidates;
}

}  // namespace

std::vector<AppRecord> compactAppCatalogue(const json& reply) {
  if (!reply.is_array()) throw AppCatalogueError("app service returned a non-list catalog");
  struct Entry {
    AppRecord app;
    std::string nameKey;
    std::string bundleKey;
  };
  std::vector<Entry> entries;
  std::set<std::string, std::less<>> seen;
  for (const json& item : reply) {
    if (!item.is_object()) continue;
    std::string name = trimmedMember(item, "name");
    std::string bundleId = trimmedMember(item, "bundleIdentifier");
    if (!fitsAnIdentifier(name) || !fitsAnIdentifier(bundleId)) continue;
    // insert() reports false for a bundle identifier already seen. Records that fail the checks
    // above never reach it, so an unusable one cannot shut out a later good one.
    if (!seen.insert(normalisedKey(bundleId)).second) continue;
    // The keys are made once here, not in each comparison, and before name and bundleId are moved
    // from.
    std::string nameKey = caseFolded(name);
    std::string bundleKey = caseFolded(bundleId);
    entries.push_back(Entry{AppRecord{std::move(name), std::move(bundleId)}, std::move(nameKey), std::move(bundleKey)});
  }
  // UTF-8 bytes sort in code point order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.nameKey, a.bundleKey) < std::tie(b.nameKey, b.bundleKey);
  });
  // A returned catalogue is therefore never empty, which lets cached() read an empty records_ as
  // nothing loaded.
  if (entries.empty()) throw AppCatalogueError("app service returned no launchable applications");
  std::vector<AppRecord> catalogue;
  catalogue.reserve(entries.size());
  for (Entry& entry : entries) catalogue.push_back(std::move(entry.app));
  return catalogue;
}

AppRecord resolveApp(const std::vector<AppRecord>& catalogue, std::string_view identifier) {
  const std::string requested = trimmedText(identifier);
  const std::string key = normalisedKey(requested);
  std::vector<std::string> nameKeys;
  nameKeys.reserve(catalogue.size());
  std::vector<const AppRecord*> matches;
  for (const AppRecord& app : catalogue) {
    if (normalisedKey(app.bundleId) == key) matches.push_back(&app);
    nameKeys.push_back(normalisedKey(app.name));
  }
  // Anything but exactly one match falls through to the names.
  if (matches.size() == 1) return *matches.front();

  matches.clear();
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    if (nameKeys[i] == key) matches.push_back(&catalogue[i]);
  }
  if (matches.size() == 1) return *matches.front();
  if (matches.size() > 1) {
    throw AppLookupError(409, "ambiguous_app_name",
                         "Multiple installed apps have the exact display name " + quotedLiteral(requested),
                         firstCandidates(matches));
  }

  // No exact match was found by this point, so matches is empty and can be reused. A key of 3
  // characters, such as "cal", skips the prefix search and ends in the 404.
  if (characterCount(key) >= appNamePrefixMinimum) {
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
      if (nameKeys[i].starts_with(key)) matches.push_back(&catalogue[i]);
    }
    if (matches.size() == 1) return *matches.front();
    if (matches.size() > 1) {
      throw AppLookupError(409, "ambiguous_app_name",
                           "Multiple installed app display names begin with " + quotedLiteral(requested),
                           firstCandidates(matches));
    }
  }
  throw AppLookupError(404, "app_not_found", "No installed app exactly matches " + quotedLiteral(requested));
}

AppCatalogue::AppCatalogue(device_services::Tunnel& tunnel, MonotonicClock clock)
    : tunnel_(tunnel), clock_(clock ? std::move(clock) : MonotonicClock(steadySeconds)) {}

bool AppCatalogue::cached() const {
  // The comparison is strict: an age of 299.9 s is cached, 300 s is not.
  return !records_.empty() && clock_() - loadedAt_ < appCatalogueLifetimeSeconds;
}

awaitable<std::vector<AppRecord>> AppCatalogue::get(bool force) {
  if (!force && cached()) co_return records_;
  // The guard is held across the load until this coroutine ends; a forced call waits here too and
  // then loads again.
  awaitable<AsyncMutex::Guard> locking = lock_.lock();
  const AsyncMutex::Guard guard = co_await std::move(locking);
  // Whoever held the lock may have just loaded it.
  if (!force && cached()) co_return records_;
  awaitable<std::vector<AppRecord>> loading = load();
  std::vector<AppRecord> loaded = co_await std::move(loading);
  // Reached only when the load succeeded, so a failure leaves the previous records and their age
  // as they were.
  records_ = loaded;
  loadedAt_ = clock_();
  co_return loaded;
}

awaitable<std::vector<AppRecord>> AppCatalogue::load() {
  std::unique_ptr<device_services::AppService> service = co_await tunnel_.connectAppService();
  const device_services::AppListOptions options;
  // settled() holds a failed listing back so that the service is still closed; take() then raises
  // it.
  awaitable<Settled<json>> listing = settled(service->listApps(options));
  Settled<json> listed = co_await std::move(listing);
  awaitable<Settled<void>> closing = settled(service->close());
  co_await std::move(closing);
  const json reply = listed.take();
  co_return compactAppCatalogue(reply);
}

}  // namespace tessaray_engine
