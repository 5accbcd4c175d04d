#pragma once

// The phone's app catalogue as the app launch uses it, and the resolver that finds an app in it
// by bundle identifier or display name.
//
// The catalogue is kept for 300 s. Loads are serialised by one lock, so requests that arrive
// together while it is stale load it once: each checks the cache again once it holds the lock.
// A load connects the app service, lists the apps, closes the service (failures ignored) and
// compacts the list (compactAppCatalogue).

#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "async_mutex.h"
#include "device_services.h"

namespace tessaray_engine {

inline constexpr double appCatalogueLifetimeSeconds = 300;
inline constexpr std::size_t appIdentifierLimit = 256;
inline constexpr std::size_t appNamePrefixMinimum = 4;
inline constexpr std::size_t appCandidateLimit = 16;

struct AppRecord {
  std::string name;
  std::string bundleId;
  friend bool operator==(const AppRecord&, const AppRecord&) = default;
};

// A refused app request: the reply's status, code and message.
class AppRequestError : public std::runtime_error {
 public:
  AppRequestError(int status, std::string code, const std::string& message)
      : std::runtime_error(message), status_(status), code_(std::move(code)) {}

  int status() const { return status_; }
  const std::string& code() const { return code_; }
  std::string message() const { return what(); }

 private:
  int status_;
  std::string code_;
};

// An identifier that names no app, or more than one; candidates are the apps it could mean.
class AppLookupError : public AppRequestError {
 public:
  AppLookupError(int status, std::string code, const std::string& message, std::vector<AppRecord> candidates = {})
      : AppRequestError(status, std::move(code), message), candidates_(std::move(candidates)) {}

  const std::vector<AppRecord>& candidates() const { return candidates_; }

 private:
  std::vector<AppRecord> candidates_;
};

// The app service answered a catalogue the engine cannot use.
class AppCatalogueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The launchable apps of a list reply: records whose "name" and "bundleIdentifier" are texts of
// 1 to 256 characters after trimming (kept trimmed), the first per normalised bundle identifier,
// sorted by case-folded name, then case-folded bundle identifier. Throws AppCatalogueError
// "app service returned a non-list catalog" or "app service returned no launchable applications".
std::vector<AppRecord> compactAppCatalogue(const nlohmann::json& reply);

// The app an identifier names, compared by normalised key (unicode_text.h): the one app with that
// bundle identifier; else the one app with that display name (409 "ambiguous_app_name" for
// several); else, for an identifier of at least 4 characters, the one app whose name begins with
// it (409 again for several); else 404 "app_not_found". Ambiguities list their first 16 apps, in
// catalogue order, as candidates. Throws AppLookupError.
AppRecord resolveApp(const std::vector<AppRecord>& catalogue, std::string_view identifier);

class AppCatalogue {
 public:
  // Seconds of a monotonic clock, for the catalogue's age.
  using MonotonicClock = std::function<double()>;

  // Empty clock: the steady clock. The tunnel outlives the catalogue.
  explicit AppCatalogue(device_services::Tunnel& tunnel, MonotonicClock clock = {});
  AppCatalogue(const AppCatalogue&) = delete;
  AppCatalogue& operator=(const AppCatalogue&) = delete;

  // A non-empty catalogue younger than 300 s is cached.
  bool cached() const;

  // The cached catalogue, or, when there is none or force is set, a fresh load. Throws what the
  // app service throws, or AppCatalogueError.
  asio::awaitable<std::vector<AppRecord>> get(bool force = false);

 private:
  asio::awaitable<std::vector<AppRecord>> load();

  device_services::Tunnel& tunnel_;
  MonotonicClock clock_;
  AsyncMutex lock_;
  std::vector<AppRecord> records_;
  double loadedAt_ = 0;
};

}  // namespace tessaray_engine
