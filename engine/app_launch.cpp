/*
 * Handles a request to open an app on the phone, from the JSON body to a reply with a status and a
 * JSON object. openApp runs launch(), which parses the identifier, resolves it to one app,
 * launches that app's bundle and then asks the monitor to confirm it in the foreground. Steps
 * refuse by throwing an AppRequestError, and openApp turns it into a reply through refusal().
 * Failures of the catalogue and of the launch call are first wrapped as 503 errors, so they reach
 * the client in the same form.
 */
#include "app_launch.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "deadline.h"
#include "failure_detail.h"
#include "nested_records.h"
#include "text_format.h"
#include "unicode_text.h"

namespace tessaray_engine {

using asio::awaitable;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, 3> identifierKeys = {"name", "bundleId", "bundle_id"};

bool isIdentifierKey(std::string_view key) {
  return std::find(identifierKeys.begin(), identifierKeys.end(), key) != identifierKeys.end();
}

bool hasControlCharacter(std::string_view text) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
  // count as a control character.
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

AppRequestError invalidRequest(const std::string& message) { return AppRequestError(400, "invalid_request", message); }

AppRequestError invalidIdentifier(const std::string& message) {
  return AppRequestError(400, "invalid_identifier", message);
}

AppLaunchReply refusal(const AppRequestError& error, const std::vector<AppRecord>* candidates) {
  ordered_json detail = ordered_json::object();
  detail["code"] = error.code();
  detail["message"] = characterPrefix(error.message(), launchMessageLimit);
  // Null leaves the member out; an empty list, as for app_not_found, gives an empty array.
  if (candidates != nullptr) {
    ordered_json list = ordered_json::array();
    for (const AppRecord& app : *candidates) {
      ordered_json entry = ordered_json::object();
      entry["name"] = app.name;
      entry["bundleId"] = app.bundleId;
      list.push_back(std::move(entry));
    }
    detail["candidates"] = std::move(list);
  }
  ordered_json object = ordered_json::object();
  object["ok"] = false;
  object["error"] = std::move(detail);
  return AppLaunchReply{error.status(), std::move(object)};
}

// The reply for a refused request; anything else is rethrown.
AppLaunchReply refusal(const std::exception_ptr& failure) {
  // AppLookupError derives from AppRequestError, so it has to be caught first or its candidates
  // would be lost.
  try {
    std::rethrow_exception(failure);
  } catch (const AppLookupError& error) {
    return refusal(error, &error.candidates());
  } catch (const AppRequestError& error) {
    return refusal(error, nullptr);
  }
}

}  // namespace

std::string launchIdentifier(std::string_view body) {
  if (body.empty()) throw invalidRequest("JSON body is required");
  // nlohmann's parser refuses bytes that are not UTF-8 inside strings, and anything after the value.
  const json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) throw AppRequestError(400, "invalid_json", "request body must be valid UTF-8 JSON");
  if (!parsed.is_object()) throw invalidRequest("request body must be a JSON object");
  // Keys come in sorted order.
  for (const auto& [key, value] : parsed.items()) {
    // Checked before the count, so {"name":"a","x":1} is refused for the property x, while {} and
    // a body with both name and bundleId are refused by the next test.
    if (!isIdentifierKey(key)) throw invalidRequest("unknown property " + quotedLiteral(key));
  }
  if (parsed.size() != 1) throw invalidRequest("provide exactly one of name or bundleId");
  const json& value = parsed.begin().value();
  if (!value.is_string()) throw invalidIdentifier("app identifier must be a string");
  std::string identifier = trimmedText(value.get_ref<const std::string&>());
  // The length is taken after trimming: 256 characters with spaces around them still pass.
  if (identifier.empty() || characterCount(identifier) > appIdentifierLimit || hasControlCharacter(identifier)) {
    throw invalidIdentifier("app identifier must contain 1..." +
                            integerText(static_cast<long long>(appIdentifierLimit)) + " printable characters");
  }
  return identifier;
}

ordered_json launchedProcessIdentifier(const json& launchReply) {
  ordered_json pid = nullptr;
  walkNestedRecords(launchReply, [&](const json& record) {
    for (const char* key : {"processIdentifier", "pid"}) {
      const auto found = record.find(key);
      if (found == record.end()) continue;
      // nlohmann reports unsigned numbers as integers too, so this test comes first and values
      // above the int64 range are kept whole.
      if (found->is_number_unsigned()) {
        pid = found->get<std::uint64_t>();
        return false;
      }
      // A negative number is passed over and the search goes on.
      if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
        pid = found->get<std::int64_t>();
        return false;
      }
    }
    return true;
  });
  return pid;
}

AppLauncher::AppLauncher(device_services::Tunnel& tunnel, AppCatalogue& catalogue, ForegroundMonitor& monitor,
                         std::chrono::steady_clock::duration confirmationWait)
    : tunnel_(tunnel), catalogue_(catalogue), monitor_(monitor), confirmationWait_(confirmationWait) {}

awaitable<AppLaunchReply> AppLauncher::openApp(std::string body) {
  awaitable<Settled<AppLaunchReply>> attempt = settled(launch(std::move(body)));
  Settled<AppLaunchReply> outcome = co_await std::move(attempt);
  // refusal() rethrows what is not an AppRequestError, so such a failure leaves openApp as an
  // exception.
  if (const std::exception_ptr failure = outcome.failure()) co_return refusal(failure);
  co_return outcome.take();
}

awaitable<AppLaunchReply> AppLauncher::launch(std::string body) {
  std::string identifier = launchIdentifier(body);
  awaitable<AppRecord> resolving = resolve(identifier);
  const AppRecord app = co_await std::move(resolving);
  awaitable<json> launching = launchBundle(app.bundleId);
  const json launchReply = co_await std::move(launching);
  // An unconfirmed launch is not a failure: the reply is still a 200 with ok true, and
  // foregroundConfirmed is false.
  awaitable<bool> confirming = monitor_.confirmForeground(app.bundleId, confirmationWait_);
  const bool confirmed = co_await std::move(confirming);

  ordered_json object = ordered_json::object();
  object["ok"] = true;
  object["action"] = "open_app";
  object["requested"] = std::move(identifier);
  object["name"] = app.name;
  object["bundleId"] = app.bundleId;
  object["pid"] = launchedProcessIdentifier(launchReply);
  object["launchAccepted"] = true;
  object["foregroundConfirmed"] = confirmed;
  object["foreground"] = monitor_.object();
  co_return AppLaunchReply{200, std::move(object)};
}

awaitable<AppRecord> AppLauncher::resolve(std::string identifier) {
  // Must be read before get(), which fills the cache and would make the answer true even for a
  // list just loaded.
  const bool wasCached = catalogue_.cached();
  try {
    awaitable<std::vector<AppRecord>> getting = catalogue_.get(false);
    const std::vector<AppRecord> catalogue = co_await std::move(getting);
    std::optional<AppRecord> found;
    // co_await is not allowed inside a catch handler, so a miss only leaves found empty and the
    // reload happens after this try.
    try {
      found = resolveApp(catalogue, identifier);
    } catch (const AppLookupError& error) {
      // An app installed since the catalogue was cached is worth one more look.
      if (error.code() != "app_not_found" || !wasCached) throw;
    }
    if (found) co_return *found;
    awaitable<std::vector<AppRecord>> reloading = catalogue_.get(true);
    const std::vector<AppRecord> reloaded = co_await std::move(reloading);
    co_return resolveApp(reloaded, identifier);
  } catch (const AppLookupError&) {
    // Lookup errors keep their 404 or 409; without this clause the next one would turn them into a
    // 503.
    throw;
  } catch (const std::exception&) {
    throw AppRequestError(503, "app_service_unavailable", failureDetail(std::current_exception(), launchFailureLimit));
  }
}

awaitable<json> AppLauncher::launchBundle(std::string bundleId) {
  try {
    std::unique_ptr<device_services::AppService> service = co_await tunnel_.connectAppService();
    const device_services::LaunchOptions options;
    awaitable<Settled<json>> launching = settled(service->launchApp(bundleId, options));
    Settled<json> launched = co_await std::move(launching);
    // Closing comes before take(), so the service is closed after a failed launch as well, and a
    // failed close does not spoil a good launch.
    awaitable<Settled<void>> closing = settled(service->close());
    co_await std::move(closing);
    co_return launched.take();
  } catch (const std::exception&) {
    throw AppRequestError(503, "launch_failed", failureDetail(std::current_exception(), launchFailureLimit));
  }
}

}  // namespace tessaray_engine
