#pragma once

#include <asio/ip/udp.hpp>
#include <memory>

#include "ServiceHandler.h"

namespace phonesim {

class Simulator;

// The display service: starting a stream answers its configuration and opens the phone's UDP
// end of it. The RTP sender that feeds the receiver belongs to the video stream work; until then
// the socket only receives the receiver's RTCP.
class DisplayService : public ServiceHandler {
 public:
  explicit DisplayService(Simulator& simulator) : simulator_(simulator) {}
  ~DisplayService() override;
  asio::awaitable<Outcome> handle(const ServiceRequest& request) override;
  void closed() override;

 private:
  void stopStream();

  Simulator& simulator_;
  std::shared_ptr<asio::ip::udp::socket> stream_;
};

}  // namespace phonesim
