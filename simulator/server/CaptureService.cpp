/*
 * Accepts clients on the capture socket and carries out the control requests that change what they
 * see. The service keeps only weak references to its connections; live turns them into strong ones
 * for the length of one operation, and stop, the control requests and the connection limit all
 * work from that list. Device changes are compared with the current list and then announced to
 * watching clients, while faults and counters are shared state that connections reach through
 * accessors.
 */
#include "CaptureService.h"

#include <algorithm>

#include "CaptureConnection.h"
#include "ControlError.h"
#include "Simulator.h"

namespace phonesim {

CaptureService::CaptureService(asio::io_context& io, Simulator& simulator,
                               const std::string& socketPath, CaptureDeviceList devices)
    : simulator_(simulator), devices_(std::move(devices)), listener_(io, socketPath) {
  // The callback uses this object's other members. listener_ is declared last, so it is built
  // after them and destroyed before them.
  listener_.accept([this](asio::local::stream_protocol::socket socket) { onAccept(std::move(socket)); });
}

CaptureService::~CaptureService() { stop(); }

ScreenFeed& CaptureService::feed() { return simulator_.screenFeed(); }

void CaptureService::stop() {
  // No new client may come in while the present ones are being dropped.
  listener_.close();
  for (auto& connection : live()) connection->drop();
}

// The result holds strong references in a vector of its own, so a caller can drop connections
// while looping, even if that leads to connectionClosed and changes connections_.
std::vector<std::shared_ptr<CaptureConnection>> CaptureService::live() {
  std::vector<std::shared_ptr<CaptureConnection>> result;
  for (auto& weak : connections_)
    if (auto connection = weak.lock(); connection && connection->isOpen()) result.push_back(connection);
  return result;
}

void CaptureService::onAccept(asio::local::stream_protocol::socket socket) {
  if (live().size() >= maxConnections) return;  // the socket closes here
  auto connection = std::make_shared<CaptureConnection>(std::move(socket), *this);
  // Stored as a weak_ptr, so the list does not keep the connection alive once the local pointer is
  // gone.
  connections_.push_back(connection);
  connection->start();
}

void CaptureService::connectionClosed(const CaptureConnection& connection) {
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [&](const std::weak_ptr<CaptureConnection>& weak) {
                                      const auto strong = weak.lock();
                                      // Expired entries are swept out along with the one that
                                      // closed. An entry that can no longer be locked has no
                                      // address left to compare.
                                      return !strong || strong.get() == &connection;
                                    }),
                     connections_.end());
}

Json CaptureService::control(const std::string& op, const Json& request) {
  if (op == "captureDevices") return changeDevices(request);
  if (op == "captureFault") return applyFault(request);
  // Any other operation is answered with the state, captureState among them.
  return Json{{"ok", true}, {"capture", stateJson()}};
}

// Everything is checked before anything changes, so a bad spec leaves the old list in force.
Json CaptureService::changeDevices(const Json& request) {
  const auto spec = request.find("spec");
  if (spec == request.end() || !spec->is_string()) throw ControlError("\"spec\" must be a string");
  auto list = CaptureDeviceList::parse(spec->get<std::string>(), simulator_.options().udid,
                                       simulator_.options().name);
  if (!list) throw ControlError("bad capture device list");
  // Going from "muxed,video" to "video,video", the phone's entry is gone and simulator-camera-2
  // has arrived; simulator-camera-1 is in both lists and causes no event.
  std::vector<CaptureDeviceEntry> gone;
  std::vector<CaptureDeviceEntry> arrived;
  for (const auto& entry : devices_.entries())
    if (!list->find(entry.uniqueID)) gone.push_back(entry);
  for (const auto& entry : list->entries())
    if (!devices_.find(entry.uniqueID)) arrived.push_back(entry);
  // Replaced only after the comparison, which needs the old list, and before the events, whose
  // listJson must show the new one.
  devices_ = std::move(*list);
  simulator_.log("capture.devices", {{"spec", spec->get<std::string>()}});
  for (auto& connection : live()) {
    // A session on a device that left ends with its connection, as a pulled cable ends it.
    const auto& open = connection->openDevice();
    // Entries are matched by uniqueID alone, so a session whose device is in both lists carries
    // on.
    if (open && std::any_of(gone.begin(), gone.end(), [&](const auto& e) { return e.uniqueID == *open; })) {
      connection->drop();
      continue;
    }
    // A client that is not watching still loses its session above, but gets no events.
    if (!connection->watching()) continue;
    // Each event carries the whole list as it stands after the change.
    for (const auto& entry : gone)
      connection->pushEvent("deviceDisconnected", {{"device", entry.toJson()}, {"devices", listJson()}});
    for (const auto& entry : arrived)
      connection->pushEvent("deviceConnected", {{"device", entry.toJson()}, {"devices", listJson()}});
  }
  return Json{{"ok", true}, {"devices", devices_.entries().size()}};
}

Json CaptureService::applyFault(const Json& request) {
  const auto name = request.find("name");
  if (name == request.end() || !name->is_string()) throw ControlError("\"name\" must be a string");
  const std::string& fault = name->get_ref<const std::string&>();
  if (fault == "openFailure") {
    const auto count = request.find("count");
    // Only a number parsed as unsigned passes, so -1 and 2.0 are both refused.
    if (count != request.end() && (!count->is_number_unsigned() || count->get<std::uint64_t>() > 1'000'000))
      throw ControlError("\"count\" must be a whole number from 0 to 1000000");
    // A missing count means one failure, and 0 clears those still pending.
    faults_.openFailures = count == request.end() ? 1 : count->get<std::uint64_t>();
  } else if (fault == "stall") {
    const auto on = request.find("on");
    if (on == request.end() || !on->is_boolean()) throw ControlError("\"on\" must be a boolean");
    faults_.stall = on->get<bool>();
  } else if (fault == "ptsOffset") {
    const auto ms = request.find("ms");
    // Negative offsets are allowed, so presentation times can be moved back as well as forward, by
    // up to 86400000 ms.
    if (ms == request.end() || !ms->is_number_integer() || ms->get<std::int64_t>() < -86'400'000 ||
        ms->get<std::int64_t>() > 86'400'000)
      throw ControlError("\"ms\" must be a whole number of milliseconds within a day");
    faults_.ptsOffsetMs = ms->get<std::int64_t>();
  } else if (fault == "runtimeError") {
    // Acts once on the sessions open now and leaves nothing set in faults_, so later sessions are
    // not affected.
    for (auto& connection : live())
      if (connection->openDevice()) connection->failSession("the capture session failed (injected)");
  } else {
    throw ControlError("unknown capture fault");
  }
  // Reached only by a fault that was accepted, as the refusals above throw.
  simulator_.log("capture.fault", {{"name", fault}});
  return Json{{"ok", true}, {"capture", stateJson()}};
}

Json CaptureService::listJson() const {
  Json devices = Json::array();
  for (const auto& entry : devices_.entries()) devices.push_back(entry.toJson());
  return devices;
}

// Sessions and held buffers are counted afresh from the live connections, while the counters are
// running totals.
Json CaptureService::stateJson() {
  const Json devices = listJson();
  std::size_t sessions = 0;
  std::size_t held = 0;
  for (auto& connection : live()) {
    if (connection->openDevice()) ++sessions;
    held += connection->buffersHeld();
  }
  return Json{{"devices", devices},
              {"sessions", sessions},
              {"buffersHeld", held},
              {"faults",
               {{"openFailures", faults_.openFailures},
                {"stall", faults_.stall},
                {"ptsOffsetMs", faults_.ptsOffsetMs}}},
              {"counters",
               {{"sessionsOpened", counters_.sessionsOpened},
                {"openFailures", counters_.openFailures},
                {"framesSent", counters_.framesSent},
                {"stills", counters_.stills},
                {"framesDropped", counters_.framesDropped},
                {"framesSkipped", counters_.framesSkipped},
                {"badReleases", counters_.badReleases},
                {"maxBuffersHeld", counters_.maxBuffersHeld},
                {"drawnToSentNs", counters_.drawnToSentNs}}}};
}

}  // namespace phonesim
