#pragma once

// The app launch of the control API ("/open-app"): the request's validation, the lookup in the
// app catalogue, the launch, and the wait until the launched app is in front.
//
// Every refusal is {"ok": false, "error": {"code", "message" (at most 512 characters) and, for
// lookup errors, "candidates": [{"name", "bundleId"}, ...]}} with its status:
//   400 "invalid_request"     "JSON body is required" / "request body must be a JSON object" /
//                             "unknown property 'KEY'" (the first unknown key in sorted order) /
//                             "provide exactly one of name or bundleId"
//   400 "invalid_json"        "request body must be valid UTF-8 JSON"
//   400 "invalid_identifier"  "app identifier must be a string" /
//                             "app identifier must contain 1...256 printable characters"
//   404, 409                  the resolver's (app_catalogue.h)
//   503 "app_service_unavailable", "launch_failed"  the failure's text (or kind), at most 300
//                             characters
// A launch answers 200 {"ok": true, "action": "open_app", "requested", "name", "bundleId", "pid",
// "launchAccepted": true, "foregroundConfirmed", "foreground"}.

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app_catalogue.h"
#include "device_services.h"
#include "foreground_monitor.h"

namespace tessaray_engine {

inline constexpr std::size_t launchMessageLimit = 512;
inline constexpr std::size_t launchFailureLimit = 300;
inline constexpr std::chrono::steady_clock::duration foregroundConfirmationWait = std::chrono::milliseconds(1250);

struct AppLaunchReply {
  int status = 200;
  nlohmann::ordered_json object;
};

// The trimmed identifier of a launch request's body ("name", "bundleId" or "bundle_id"); throws
// AppRequestError for the 400 refusals above.
std::string launchIdentifier(std::string_view body);

// The first "processIdentifier" (else "pid") in the records nested in a launch reply that is a
// whole number of 0 or more; null without one.
nlohmann::ordered_json launchedProcessIdentifier(const nlohmann::json& launchReply);

class AppLauncher {
 public:
  // All three outlive the launcher.
  AppLauncher(device_services::Tunnel& tunnel, AppCatalogue& catalogue, ForegroundMonitor& monitor,
              std::chrono::steady_clock::duration confirmationWait = foregroundConfirmationWait);
  AppLauncher(const AppLauncher&) = delete;
  AppLauncher& operator=(const AppLauncher&) = delete;

  // Validates, resolves (loading the catalogue once more by force when a cached one does not
  // know the app), launches (no kill, not suspended), waits for the app to come to the front,
  // and answers the reply. Refusals are replies; what is not a refusal (a cancellation) is thrown.
  asio::awaitable<AppLaunchReply> openApp(std::string body);

 private:
  asio::awaitable<AppLaunchReply> launch(std::string body);
  asio::awaitable<AppRecord> resolve(std::string identifier);
  asio::awaitable<nlohmann::json> launchBundle(std::string bundleId);

  device_services::Tunnel& tunnel_;
  AppCatalogue& catalogue_;
  ForegroundMonitor& monitor_;
  std::chrono::steady_clock::duration confirmationWait_;
};

}  // namespace tessaray_engine
