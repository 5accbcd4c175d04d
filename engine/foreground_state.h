#pragma once

// What the engine knows about the app in front on the phone, and the "foreground" object that
// the status route reports from it. At start nothing is known and the monitor is starting.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tessaray_engine {

struct ForegroundApp {
  std::string bundleId;
  std::string name;
  std::string state;
  double timestamp = 0;  // wall-clock seconds
};

struct ForegroundState {
  std::optional<ForegroundApp> app;
  bool monitorConnected = false;
  std::optional<std::string> monitorError;
  std::string lastState = "unknown";
  std::optional<double> lastTransitionTime;  // wall-clock seconds

  // {"available", "fresh", "monitor", "bundleId", "name", "state", "timestamp"} and, with an
  // app, "ageMs" (whole milliseconds since its time, at least 0), and with an error "error".
  nlohmann::ordered_json object(double nowSeconds) const;
};

}  // namespace tessaray_engine
