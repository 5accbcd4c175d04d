#pragma once

#include <cstdint>
#include <set>

#include "ServiceHandler.h"

namespace phonesim {

class ServiceConnection;
class Simulator;

// Both HID services: touch and the keyboard on the universal HID service, buttons on indigo.
// Requests run one after the other; the hidLatency and hidHang faults hold or drop them, and
// hidAnswerLatency holds the answer of a request already applied.
class HidService : public ServiceHandler {
 public:
  static constexpr std::size_t maxHeldUsages = 32;

  HidService(Simulator& simulator, ServiceConnection& connection)
      : simulator_(simulator), connection_(connection) {}
  asio::awaitable<Outcome> handle(const ServiceRequest& request) override;

 private:
  Outcome touch(const ServiceRequest& request);
  Outcome createKeyboardService();
  // Waits for the shared clipboard when the report pastes.
  asio::awaitable<Outcome> keyboardReport(const ServiceRequest& request);
  Outcome button(const ServiceRequest& request);

  Simulator& simulator_;
  ServiceConnection& connection_;
  std::set<std::int64_t> keyboardServices_;  // created on this connection
};

}  // namespace phonesim
