#include "InstrumentsService.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "ServiceConnection.h"
#include "ServiceError.h"
#include "Simulator.h"

namespace phonesim {

asio::awaitable<ServiceHandler::Outcome> InstrumentsService::handle(const ServiceRequest& request) {
  const std::string& op = request.op();
  if (op != "setApplicationStateNotifications") {
    throw ServiceError::unknownOperation("the instruments service", op);
  }
  const bool enabled = request.flag("enabled");
  if (enabled && simulator_.faults().takeNotificationFailure()) {
    simulator_.log("notifications", {{"enabled", true}, {"error", "notifications_unavailable"}});
    throw ServiceError("notifications_unavailable",
                       "application-state notifications are unavailable");
  }
  simulator_.log("notifications", {{"enabled", enabled}});
  if (enabled && !enabled_) {
    enabled_ = true;
    // After the reply: the stream starts with the app in front now, then follows each change.
    // (The executor is fetched in a statement of its own: temporaries of an expression that
    // suspends are not safe with this compiler.)
    auto executor = co_await asio::this_coro::executor;
    asio::post(executor, [this, self = connection_.shared_from_this()] {
      if (!self->isOpen() || !enabled_) return;
      simulator_.subscribeAppState(self);
      self->pushEvent("applicationStateChanged", simulator_.frontAppStateData());
      ++simulator_.counters().notificationEvents;
    });
  } else if (!enabled && enabled_) {
    enabled_ = false;
    simulator_.unsubscribeAppState(connection_);
  }
  co_return Outcome{Json::object()};
}

void InstrumentsService::closed() {
  if (enabled_) simulator_.unsubscribeAppState(connection_);
  enabled_ = false;
}

}  // namespace phonesim
