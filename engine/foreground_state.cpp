/*
 * Builds the status object from the stored state and the caller's clock, with null for the app's
 * identifier and name while none is in front.
 */
#include "foreground_state.h"

#include <algorithm>
#include <cmath>

namespace tessaray_engine {

nlohmann::ordered_json ForegroundState::object(double nowSeconds) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["available"] = app.has_value();
  out["fresh"] = monitorConnected && app.has_value();
  out["monitor"] = monitorConnected ? "connected" : monitorError ? "retrying" : "starting";
  if (app) {
    out["bundleId"] = app->bundleId;
    out["name"] = app->name;
    out["state"] = app->state;
    out["timestamp"] = app->timestamp;
    // A wall clock set back would make the age negative, hence the floor at 0. From 1000.0 to
    // 1000.25 s gives 250.
    out["ageMs"] = static_cast<long long>(std::max(0.0, std::floor((nowSeconds - app->timestamp) * 1000.0)));
  } else {
    out["bundleId"] = nullptr;
    out["name"] = nullptr;
    // With no app in front, the last state reported by any app still shows, or "unknown" before
    // the first.
    out["state"] = lastState;
    out["timestamp"] = lastTransitionTime ? nlohmann::ordered_json(*lastTransitionTime) : nullptr;
  }
  if (monitorError) out["error"] = *monitorError;
  return out;
}

}  // namespace tessaray_engine
