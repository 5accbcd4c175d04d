/*
 * Holds the injected faults as plain state that apply() changes one fault at a time and that the
 * take functions wear down. Arguments are read through the FaultArguments helpers, whose errors
 * leave apply() before the fault it names has changed. A counted fault that has run out stays
 * stored at zero, so describe() has to leave such entries out to list only what still has an
 * effect.
 */
#include "FaultPlan.h"

#include "ControlError.h"
#include "FaultArguments.h"

namespace phonesim {
namespace {

constexpr std::int64_t maxDelayMs = 600'000;

// An optional argument: an absent key gives the fallback, but a key that is present must hold a
// valid string, so an empty one is an error and not a request for the default. The limit counts
// bytes, not characters.
std::string text(const Json& request, const char* key, std::string fallback) {
  auto it = request.find(key);
  if (it == request.end()) return fallback;
  if (!it->is_string() || it->get_ref<const std::string&>().empty() ||
      it->get_ref<const std::string&>().size() > 512) {
    throw ControlError(std::string("\"") + key + "\" must be a string of 1 to 512 bytes");
  }
  return it->get<std::string>();
}

// A tunnel target that is not allowed falls through to the same error as an unknown name. Only
// "refuse" allows it; "hide" does not.
DeviceService target(const Json& request, bool tunnelAllowed) {
  const Json& value = faultArgument(request, "target");
  if (value.is_string()) {
    auto service = deviceServiceFromRaw(value.get_ref<const std::string&>());
    if (service && (tunnelAllowed || *service != DeviceService::tunnel)) return *service;
  }
  throw ControlError("unknown target " + dumpJson(value));
}

}  // namespace

// Without a count every call hits. A count of 2 hits twice, then misses, and stays at 0 instead of
// wrapping round to a huge number.
bool FaultPlan::Counted::take() {
  if (!remaining) return true;
  if (*remaining == 0) return false;
  --*remaining;
  return true;
}

Json FaultPlan::Counted::describe() const {
  return remaining ? Json(*remaining) : Json("untilCleared");
}

void FaultPlan::apply(const Json& request) {
  const Json& name = faultArgument(request, "name");
  if (!name.is_string()) throw ControlError("\"name\" must be a string");
  const auto& fault = name.get_ref<const std::string&>();
  if (fault == "refuse") {
    // Every argument is checked before anything changes.
    const DeviceService service = target(request, true);
    const Counted count{faultCount(request)};
    // Replaces what was left for this service and does not add to it: with 3 refusals left, a
    // request with count 1 leaves 1.
    refusals_[service] = count;
  } else if (fault == "hide") {
    // Targets only accumulate here; clear() is the one way to show a hidden service again.
    hidden_.insert(target(request, false));
  } else if (fault == "hidLatency") {
    // A value of 0 is accepted and switches the delay off, which also removes it from describe().
    hidLatency_ = std::chrono::milliseconds(faultWholeNumber(request, "ms", maxDelayMs));
  } else if (fault == "hidAnswerLatency") {
    hidAnswerLatency_ = std::chrono::milliseconds(faultWholeNumber(request, "ms", maxDelayMs));
  } else if (fault == "hidHang") {
    const Json& on = faultArgument(request, "on");
    if (!on.is_boolean()) throw ControlError("\"on\" must be true or false");
    hidHang_ = on.get<bool>();
  } else if (fault == "keyboardCreateFailures") {
    // Unlike the optional counts, this one is required and may be 0, which ends the fault.
    keyboardCreateFailures_ = static_cast<std::uint64_t>(faultWholeNumber(request, "count", 1'000'000));
  } else if (fault == "appServiceError") {
    // Built in a local and moved into place last, so a bad code or message leaves the earlier
    // error in force.
    AppError error;
    // "request", not "op": that key names the control operation itself.
    error.op = text(request, "request", "any");
    if (error.op != "listApps" && error.op != "launchApp" && error.op != "any") {
      throw ControlError("\"request\" must be listApps, launchApp or any");
    }
    error.count = Counted{faultCount(request)};
    error.code = text(request, "code", "injected_failure");
    error.message = text(request, "message", "the app service failed (injected)");
    appError_ = std::move(error);
  } else if (fault == "appServiceDelay") {
    appServiceDelay_ = std::chrono::milliseconds(faultWholeNumber(request, "ms", maxDelayMs));
  } else if (fault == "notificationsFail") {
    const Counted count{faultCount(request)};
    notificationFailures_ = count;
  } else {
    throw ControlError("unknown fault " + dumpJson(name));
  }
}

// Assigning a fresh plan resets every field to its default, so a new field needs only a default
// that means "no fault".
void FaultPlan::clear() { *this = FaultPlan(); }

Json FaultPlan::describe() const {
  Json out = Json::object();
  if (!refusals_.empty()) {
    Json refused = Json::object();
    for (const auto& [service, count] : refusals_) {
      // Spent entries are skipped, and when all are spent the "refuse" key is left out altogether.
      if (!count.remaining || *count.remaining > 0) refused[std::string(rawValue(service))] = count.describe();
    }
    if (!refused.empty()) out["refuse"] = refused;
  }
  if (!hidden_.empty()) {
    Json hidden = Json::array();
    for (DeviceService service : hidden_) hidden.push_back(rawValue(service));
    out["hide"] = hidden;
  }
  if (hidLatency_.count() > 0) out["hidLatency"] = hidLatency_.count();
  if (hidAnswerLatency_.count() > 0) out["hidAnswerLatency"] = hidAnswerLatency_.count();
  if (hidHang_) out["hidHang"] = true;
  if (keyboardCreateFailures_ > 0) out["keyboardCreateFailures"] = keyboardCreateFailures_;
  if (appError_ && (!appError_->count.remaining || *appError_->count.remaining > 0)) {
    out["appServiceError"] = {{"request", appError_->op},
                              {"count", appError_->count.describe()},
                              {"code", appError_->code},
                              {"message", appError_->message}};
  }
  if (appServiceDelay_.count() > 0) out["appServiceDelay"] = appServiceDelay_.count();
  if (notificationFailures_ &&
      (!notificationFailures_->remaining || *notificationFailures_->remaining > 0)) {
    out["notificationsFail"] = notificationFailures_->describe();
  }
  return out;
}

bool FaultPlan::takeRefusal(DeviceService service) {
  auto it = refusals_.find(service);
  return it != refusals_.end() && it->second.take();
}

bool FaultPlan::takeKeyboardCreateFailure() {
  if (keyboardCreateFailures_ == 0) return false;
  --keyboardCreateFailures_;
  return true;
}

std::optional<ServiceError> FaultPlan::takeAppServiceError(std::string_view op) {
  // The operation is compared before take() runs, so a launchApp request does not use up an error
  // meant for listApps.
  if (!appError_ || (appError_->op != "any" && appError_->op != op)) return std::nullopt;
  if (!appError_->count.take()) return std::nullopt;
  return ServiceError(appError_->code, appError_->message);
}

bool FaultPlan::takeNotificationFailure() {
  return notificationFailures_ && notificationFailures_->take();
}

}  // namespace phonesim
