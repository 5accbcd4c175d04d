#pragma once

#include "ServiceHandler.h"

namespace phonesim {

class Simulator;

// The developer tunnel: opening it answers the discovery (peer address, service name to port).
class TunnelService : public ServiceHandler {
 public:
  explicit TunnelService(Simulator& simulator) : simulator_(simulator) {}
  asio::awaitable<Outcome> handle(const ServiceRequest& request) override;
  void closed() override;

 private:
  Simulator& simulator_;
  bool open_ = false;
};

}  // namespace phonesim
