#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "DeviceService.h"
#include "Json.h"
#include "ServiceError.h"

namespace phonesim {

// The faults in force, set and cleared through the control socket, consulted by the services.
class FaultPlan {
 public:
  // Applies the "fault" control request {"name": ..., arguments}; throws ControlError for an
  // unknown name or a bad argument.
  void apply(const Json& request);
  void clear();
  Json describe() const;

  // Each take...() consumes one occurrence of a counted fault and says whether it hit.
  bool takeRefusal(DeviceService service);
  bool hidden(DeviceService service) const { return hidden_.count(service) != 0; }
  std::chrono::milliseconds hidLatency() const { return hidLatency_; }
  std::chrono::milliseconds hidAnswerLatency() const { return hidAnswerLatency_; }
  bool hidHang() const { return hidHang_; }
  bool takeKeyboardCreateFailure();
  // "listApps" or "launchApp".
  std::optional<ServiceError> takeAppServiceError(std::string_view op);
  std::chrono::milliseconds appServiceDelay() const { return appServiceDelay_; }
  bool takeNotificationFailure();

 private:
  // Active with a number of occurrences left, or without a count: until cleared.
  struct Counted {
    std::optional<std::uint64_t> remaining;
    bool take();
    Json describe() const;
  };
  struct AppError {
    std::string op;  // "listApps", "launchApp" or "any"
    Counted count;
    std::string code;
    std::string message;
  };

  std::map<DeviceService, Counted> refusals_;
  std::set<DeviceService> hidden_;
  std::chrono::milliseconds hidLatency_{0};
  std::chrono::milliseconds hidAnswerLatency_{0};
  bool hidHang_ = false;
  std::uint64_t keyboardCreateFailures_ = 0;
  std::optional<AppError> appError_;
  std::chrono::milliseconds appServiceDelay_{0};
  std::optional<Counted> notificationFailures_;
};

}  // namespace phonesim
