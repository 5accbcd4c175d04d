#pragma once

#include "ServiceHandler.h"

namespace phonesim {

class ServiceConnection;
class Simulator;

// The app service: the list of installed apps and launching one.
class AppService : public ServiceHandler {
 public:
  AppService(Simulator& simulator, ServiceConnection& connection)
      : simulator_(simulator), connection_(connection) {}
  asio::awaitable<Outcome> handle(const ServiceRequest& request) override;

 private:
  Outcome listApps(const ServiceRequest& request);
  Outcome launchApp(const ServiceRequest& request);

  Simulator& simulator_;
  ServiceConnection& connection_;
};

}  // namespace phonesim
