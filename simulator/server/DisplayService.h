#pragma once

#include <asio/ip/udp.hpp>
#include <memory>

#include "ServiceHandler.h"
#include "VideoStream.h"

namespace phonesim {

class Simulator;

// The display service: starting a stream answers its configuration, opens the phone's UDP end
// of it, sends the screen to the receiver as HEVC over RTP from there (VideoStream) and reads
// the receiver's RTCP on the I/O thread, answering a picture-loss request with a key frame.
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
  std::shared_ptr<VideoStream> video_;
};

}  // namespace phonesim
