/*
 * Answers two tunnel requests by name and throws for any other. openTunnel checks the connection
 * type, then the udid, and replies with the peer address and a map of service ports. It also sets
 * open_, which closed() reads to log the end of a tunnel that was opened, and then clears.
 * closeTunnel only returns its outcome, so open_ stays set until closed() runs.
 */
#include "TunnelService.h"

#include "ServiceConnection.h"
#include "ServiceError.h"
#include "Simulator.h"

namespace phonesim {

asio::awaitable<ServiceHandler::Outcome> TunnelService::handle(const ServiceRequest& request) {
  const std::string& op = request.op();
  if (op == "openTunnel") {
    const std::string udid = request.text("udid");
    const std::string connectionType = request.text("connectionType");
    if (connectionType != "USB" && connectionType != "Network") {
      throw ServiceError("bad_request", "\"connectionType\" must be USB or Network");
    }
    request.flag("autoPair", true);
    if (udid != simulator_.options().udid) {
      throw ServiceError("unknown_device", "no paired device " + udid);
    }
    Json services = Json::object();
    for (DeviceService service : allDeviceServices()) {
      // The tunnel's own port already goes out in peerAddress; a service hidden by a fault is
      // simply absent from the map.
      if (service == DeviceService::tunnel || simulator_.faults().hidden(service)) continue;
      services[std::string(rawValue(service))] = devicePort(service);
    }
    open_ = true;
    ++simulator_.counters().tunnelsOpened;
    simulator_.log("tunnel.open", {{"connectionType", connectionType}});
    co_return Outcome{Json{{"peerAddress", Json::array({simulator_.options().tunnelAddress,
                                                        devicePort(DeviceService::tunnel)})},
                           {"services", services}}};
  }
  if (op == "closeTunnel") {
    co_return Outcome{Json::object(), true};
  }
  throw ServiceError::unknownOperation("the tunnel", op);
}

void TunnelService::closed() {
  if (open_) simulator_.log("tunnel.close");
  open_ = false;
}

}  // namespace phonesim
