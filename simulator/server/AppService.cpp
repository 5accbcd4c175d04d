/*
 * Answers the two app requests a client can make, listing the phone's apps and launching one, from
 * the simulator's phone. handle() checks the op, waits out the configured delay, gives an injected
 * error its chance, and only then passes the request on. Both operations log their outcome, and a
 * refusal leaves as a thrown ServiceError.
 */
#include "AppService.h"

#include "ServiceConnection.h"
#include "ServiceError.h"
#include "Simulator.h"

namespace phonesim {
namespace {

// Matches only at the very start and with the trailing dot, so "com.applepie.notes" is not a
// default app.
bool isDefaultApp(const std::string& bundleIdentifier) {
  return bundleIdentifier.rfind("com.apple.", 0) == 0;
}

}  // namespace

// `request` is held by reference across the pause, so the caller must keep it alive until the
// coroutine ends.
asio::awaitable<ServiceHandler::Outcome> AppService::handle(const ServiceRequest& request) {
  const std::string& op = request.op();
  if (op != "listApps" && op != "launchApp") {
    throw ServiceError::unknownOperation("the app service", op);
  }
  co_await connection_.pause(simulator_.faults().appServiceDelay());
  // Thrown before the operation runs, so an injected failure launches nothing and leaves appLists
  // and appLaunches unchanged.
  if (auto error = simulator_.faults().takeAppServiceError(op)) {
    simulator_.log(op == "listApps" ? "apps.list" : "apps.launch", {{"error", error->code()}});
    throw *error;
  }
  co_return op == "listApps" ? listApps(request) : launchApp(request);
}

AppService::Outcome AppService::listApps(const ServiceRequest& request) {
  static constexpr const char* flags[] = {"includeAppClips", "includeRemovableApps",
                                          "includeHiddenApps", "includeInternalApps",
                                          "includeDefaultApps"};
  Json options = Json::object();
  for (const char* flag : flags) options[flag] = request.flag(flag, false);
  const bool removable = options["includeRemovableApps"].get<bool>();
  const bool defaults = options["includeDefaultApps"].get<bool>();

  Json apps = Json::array();
  for (const PhoneApp& app : simulator_.phone().apps()) {
    const bool isDefault = isDefaultApp(app.bundleIdentifier);
    // Each app answers to one flag only: with just includeRemovableApps set,
    // "com.apple.springboard" would be skipped. With neither flag set the list is empty. The other
    // three flags only reach the log.
    if (isDefault ? !defaults : !removable) continue;
    apps.push_back({{"name", app.name},
                    {"bundleIdentifier", app.bundleIdentifier},
                    {"isRemovable", !isDefault},
                    {"isDefault", isDefault}});
  }
  ++simulator_.counters().appLists;
  Json fields = options;
  // Must be read before `apps` is moved into the outcome below.
  fields["count"] = apps.size();
  simulator_.log("apps.list", fields);
  return Outcome{Json{{"apps", std::move(apps)}}};
}

AppService::Outcome AppService::launchApp(const ServiceRequest& request) {
  const std::string bundleIdentifier = request.text("bundleIdentifier");
  const bool terminateExisting = request.flag("terminateExisting", false);
  const bool startSuspended = request.flag("startSuspended", false);
  // A refused launch is logged and thrown before the counter and the pid are touched.
  if (!simulator_.phone().launch(bundleIdentifier, simulator_.now())) {
    simulator_.log("apps.launch", {{"bundleIdentifier", bundleIdentifier}, {"error", "app_not_installed"}});
    throw ServiceError("app_not_installed", "no installed app " + bundleIdentifier);
  }
  ++simulator_.counters().appLaunches;
  const int pid = simulator_.pidOf(bundleIdentifier);
  simulator_.log("apps.launch", {{"bundleIdentifier", bundleIdentifier},
                                 {"terminateExisting", terminateExisting},
                                 {"startSuspended", startSuspended},
                                 {"pid", pid}});
  return Outcome{
      Json{{"process", {{"processIdentifier", pid}, {"bundleIdentifier", bundleIdentifier}}}}};
}

}  // namespace phonesim
