/*
 * Answers touch, keyboard and button requests by checking them, logging and counting them, and
 * passing them to the simulated phone. handle() picks the operations that fit the connection's
 * service and wraps each in the delays of the fault plan. A keyboard report needs a service id
 * created earlier on the same connection. After the phone has taken an input, the simulator is
 * told that the screen changed.
 */
#include "HidService.h"

#include <algorithm>

#include "ServiceConnection.h"
#include "ServiceError.h"
#include "Simulator.h"

namespace phonesim {

asio::awaitable<ServiceHandler::Outcome> HidService::handle(const ServiceRequest& request) {
  const std::string& op = request.op();
  const bool universal = connection_.service() == DeviceService::universalHid;
  // Checked before the faults, so an operation the service does not have is answered with an error
  // even while hidHang is on.
  const bool known = universal ? (op == "touch" || op == "createKeyboardService" ||
                                  op == "keyboardReport")
                               : op == "button";
  if (!known) {
    throw ServiceError::unknownOperation(rawValue(connection_.service()), op);
  }
  if (simulator_.faults().hidHang()) {
    simulator_.log("hid.dropped", {{"op", op}});
    // Carries no JSON object, where an applied request returns at least an empty one. The request
    // has changed neither the phone nor the counters.
    co_return Outcome{};
  }
  // The first delay comes before the request is applied, so the phone stays unchanged while it
  // runs. Both delays are read from the plan as they start, so a fault set during the first can
  // still change the second.
  co_await connection_.pause(simulator_.faults().hidLatency());
  Outcome outcome;
  if (op == "touch") {
    outcome = touch(request);
  } else if (op == "createKeyboardService") {
    outcome = createKeyboardService();
  } else if (op == "keyboardReport") {
    outcome = co_await keyboardReport(request);
  } else {
    outcome = button(request);
  }
  // Applied already: a connection that ends meanwhile takes the answer with it.
  co_await connection_.pause(simulator_.faults().hidAnswerLatency());
  co_return outcome;
}

// Every argument is checked before the counter, the log and the phone are touched, so a refused
// request leaves no trace in them. "surface" may be absent, but if given it must be main.
HidService::Outcome HidService::touch(const ServiceRequest& request) {
  const std::string phase = request.text("phase", 16);
  if (phase != "contact" && phase != "release") {
    throw ServiceError("bad_request", "\"phase\" must be contact or release");
  }
  const auto x = request.integer("x", 0, 65535);
  const auto y = request.integer("y", 0, 65535);
  if (request.has("surface") && request.text("surface", 32) != "main") {
    throw ServiceError("unknown_surface", "the only touch surface is main");
  }
  ++simulator_.counters().touches;
  simulator_.log("hid.touch", {{"phase", phase}, {"x", x}, {"y", y}});
  simulator_.phone().touch(phase == "contact", static_cast<std::uint16_t>(x),
                           static_cast<std::uint16_t>(y), simulator_.now());
  simulator_.screenChanged();
  return Outcome{Json::object()};
}

HidService::Outcome HidService::createKeyboardService() {
  // Comes before an id is drawn, so a failed creation uses up no id and adds nothing to the
  // counter.
  if (simulator_.faults().takeKeyboardCreateFailure()) {
    simulator_.log("hid.keyboardService", {{"ok", false}});
    throw ServiceError("keyboard_unavailable", "the keyboard service could not be created");
  }
  // Ids are drawn from the simulator, but remembered per connection, so an id created on another
  // connection is refused by keyboardReport().
  const std::uint32_t id = simulator_.nextKeyboardServiceId();
  keyboardServices_.insert(id);
  ++simulator_.counters().keyboardServices;
  simulator_.log("hid.keyboardService", {{"ok", true}, {"serviceId", id}});
  return Outcome{Json{{"serviceId", id}}};
}

asio::awaitable<HidService::Outcome> HidService::keyboardReport(const ServiceRequest& request) {
  const auto serviceId = request.integer("serviceId", 0, 0xffffffffll);
  const Json& usages = request.array("usages", maxHeldUsages);
  std::vector<std::uint16_t> held;
  for (const Json& usage : usages) {
    if (!usage.is_number_integer() || usage.get<std::int64_t>() < 0 ||
        usage.get<std::int64_t>() > 255) {
      throw ServiceError("bad_request", "\"usages\" must hold whole numbers from 0 to 255");
    }
    held.push_back(static_cast<std::uint16_t>(usage.get<std::int64_t>()));
  }
  if (!keyboardServices_.count(serviceId)) {
    throw ServiceError("unknown_service", "no keyboard service " + std::to_string(serviceId) +
                                              " on this connection");
  }
  // The report is treated as the set of keys held down, so order and repeats carry no meaning:
  // 225, 4, 4 becomes 4, 225.
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  ++simulator_.counters().keyboardReports;
  simulator_.log("hid.keyboard", {{"usages", held}});
  std::optional<std::string> clipboard;
  // Asked before the report reaches the phone, because the clipboard text has to be passed in
  // along with it.
  if (simulator_.phone().pastes(held)) {
    // The phone pastes what the shared clipboard holds now; later reports on this connection
    // wait for it, so keys typed after the paste land after its text.
    DesktopClipboard::Read read = co_await simulator_.clipboard().readText();
    // The connection may have closed during the wait. Throwing here keeps the paste from reaching
    // the phone, though the report is already counted and logged.
    if (!connection_.isOpen()) throw std::system_error(asio::error::operation_aborted);
    if (read.text) {
      simulator_.log("clipboard.read", {{"bytes", read.text->size()}});
    } else {
      simulator_.log("clipboard.read", {{"error", read.error}});
    }
    // After a failed read this is empty, and the report still goes to the phone, only without text
    // to paste.
    clipboard = std::move(read.text);
  }
  simulator_.phone().keyboardReport(held, simulator_.now(), clipboard);
  simulator_.screenChanged();
  co_return Outcome{Json::object()};
}

// Press and release are separate requests, told apart by "down"; nothing here checks that they
// come in pairs.
HidService::Outcome HidService::button(const ServiceRequest& request) {
  const auto page = request.integer("page", 0, 0xffff);
  const auto usage = request.integer("usage", 0, 0xffff);
  const bool down = request.flag("down");
  ++simulator_.counters().buttons;
  simulator_.log("hid.button", {{"page", page}, {"usage", usage}, {"down", down}});
  simulator_.phone().button(static_cast<std::uint16_t>(page), static_cast<std::uint16_t>(usage),
                            down, simulator_.now());
  simulator_.screenChanged();
  return Outcome{Json::object()};
}

}  // namespace phonesim
