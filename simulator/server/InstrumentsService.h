#pragma once

#include "ServiceHandler.h"

namespace phonesim {

class ServiceConnection;
class Simulator;

// The instruments service's application-state notifications: on, off, and pushed events.
class InstrumentsService : public ServiceHandler {
 public:
  InstrumentsService(Simulator& simulator, ServiceConnection& connection)
      : simulator_(simulator), connection_(connection) {}
  asio::awaitable<Outcome> handle(const ServiceRequest& request) override;
  void closed() override;

 private:
  Simulator& simulator_;
  ServiceConnection& connection_;
  bool enabled_ = false;
};

}  // namespace phonesim
