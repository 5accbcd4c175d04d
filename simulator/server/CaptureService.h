#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CaptureDeviceList.h"
#include "Json.h"
#include "UnixSocketListener.h"

namespace phonesim {

class CaptureConnection;
class Simulator;
class ScreenFeed;

// The phone's screen offered to the desktop as an external capture device, on a socket of its
// own (PROTOCOL.md, section 7): the device list with its changes, sessions fed from the screen
// feed, and the capture faults. io_context thread only.
class CaptureService {
 public:
  static constexpr std::size_t maxConnections = 32;

  struct Faults {
    std::uint64_t openFailures = 0;  // the next opens answer open_failed
    bool stall = false;              // sessions send no frames while set
    std::int64_t ptsOffsetMs = 0;    // added to every presentation time
  };
  struct Counters {
    std::uint64_t sessionsOpened = 0;
    std::uint64_t openFailures = 0;
    std::uint64_t framesSent = 0;
    std::uint64_t stills = 0;  // onlyOnChange sessions told that the screen still shows their frame
    std::uint64_t framesDropped = 0;  // no free buffer: the client held them all
    std::uint64_t framesSkipped = 0;  // the screen's size differed from the session's buffers
    std::uint64_t badReleases = 0;
    std::uint64_t maxBuffersHeld = 0;
    std::uint64_t drawnToSentNs = 0;  // summed over framesSent: from the drawing to the frame's event
  };

  // Throws std::runtime_error when the socket cannot be set up.
  CaptureService(asio::io_context& io, Simulator& simulator, const std::string& socketPath,
                 CaptureDeviceList devices);
  ~CaptureService();
  CaptureService(const CaptureService&) = delete;
  CaptureService& operator=(const CaptureService&) = delete;

  void stop();
  // The control operations captureDevices, captureFault and captureState; throws ControlError.
  Json control(const std::string& op, const Json& request);
  void clearFaults() { faults_ = Faults(); }
  Json stateJson();
  // The device list as listDevices answers it.
  Json listJson() const;

  const CaptureDeviceList& devices() const { return devices_; }
  Faults& faults() { return faults_; }
  Counters& counters() { return counters_; }
  ScreenFeed& feed();
  Simulator& simulator() { return simulator_; }
  void connectionClosed(const CaptureConnection& connection);

 private:
  void onAccept(asio::local::stream_protocol::socket socket);
  Json changeDevices(const Json& request);
  Json applyFault(const Json& request);
  std::vector<std::shared_ptr<CaptureConnection>> live();

  Simulator& simulator_;
  CaptureDeviceList devices_;
  Faults faults_;
  Counters counters_;
  std::vector<std::weak_ptr<CaptureConnection>> connections_;
  UnixSocketListener listener_;
};

}  // namespace phonesim
