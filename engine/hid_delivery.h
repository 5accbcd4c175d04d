#pragma once

// The road every input operation takes to the phone, from the input socket and from the
// control API alike: the two HID clients, the HID lock, the transport-loss test, the reset with
// its cooldown, the virtual keyboard's registration with its back-off, the warm-up, and the
// touch, key, keyboard-reset and button operations. All of it runs on the engine's io_context;
// every caller shares one cooldown, one failure streak and one lock.
//
// The phone keeps a finger, a key or a button down until told otherwise, so whenever the engine
// no longer knows what the phone holds (at start, after a transport reset, after a send the
// phone never answered), that side is "in doubt" and owes the phone its restore: a release at the
// last touch point, an empty keyboard report, a release of every button whose press went out.
// The restore is the first thing sent on that side before any newer operation. Releases that
// meet a side in doubt are part of its restore; presses wait for it and are dropped when it
// cannot be sent (cooldown, hang). A restorer task keeps trying a restore owed, each attempt
// bounded, until it goes out or the restore time has passed, so a release never waits for the
// user's next input. A keyboard that cannot be registered backs off on its own, without
// resetting the touch side.
//
// The end of a HID connection is noticed when the phone ends it, not at the next send: the
// clients are dropped and reconnected at once, and the new connection is told that nothing is
// held. A touch-down that meets a lost connection is sent once more on a new one, so the press
// goes whole; once a press the phone took has been lifted that way, its remaining contacts end
// with InputCut instead of going out as a new touch; a press that cannot be sent ends with
// InputNotDelivered, so that its caller can say so. A key or button press that went to the phone
// whole but lost its answer with the connection is not sent again (the phone may have taken it,
// and would type or press it twice): it ends with InputNotDelivered, and the restore lets go of it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "device_services.h"
#include "hid_socket.h"

namespace tessaray_engine {

// The operating system's error number behind code (asio's system category, the system's or the
// generic one), or 0 for an error of another kind.
int systemErrorNumber(const std::error_code& code);

// An input operation that did not reach the phone; what() says why. Releases never end with it:
// what they let go of is part of the restore owed after any loss.
class InputNotDelivered : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A contact not sent because the press it belongs to is over for the phone: a lost connection
// under it was restored with a release.
class InputCut : public InputNotDelivered {
 public:
  using InputNotDelivered::InputNotDelivered;
};

// True for an InputNotDelivered failure (InputCut included).
bool isInputNotDelivered(const std::exception_ptr& error);
bool isInputCut(const std::exception_ptr& error);

struct HidDeliveryTiming {
  double attemptSeconds = 5.0;     // one restore attempt (the operation time-out)
  double restoreSeconds = 30.0;    // how long a restore owed is retried in the background
  double retryPauseSeconds = 0.25; // between attempts that failed without a cooldown
};

class HidDelivery {
 public:
  using MonotonicSeconds = std::function<double()>;  // empty: the steady clock

  // The tunnel outlives this object; the clients are connected through it on first use. The
  // restorer runs on executor. The touch restore owed at start lifts the finger at lastTouch (the
  // last point an engine before this one was given, when the application knows it), else at the
  // middle of the screen.
  HidDelivery(asio::any_io_executor executor, device_services::Tunnel& tunnel, HidDeliveryTiming timing = {},
              MonotonicSeconds clock = {}, std::optional<TouchPosition> lastTouch = std::nullopt);
  ~HidDelivery();
  HidDelivery(const HidDelivery&) = delete;
  HidDelivery& operator=(const HidDelivery&) = delete;

  // The operations copy their texts before they return, so the caller's strings need not
  // outlive the awaitable (and no string parameter sits in the caller's co_await expression,
  // whose temporaries GCC 12 may destroy twice).

  // kind "contact" puts the finger down or moves it, anything else lifts it. x and y must lie
  // in 0..65535 (std::out_of_range otherwise).
  asio::awaitable<void> touch(std::string_view kind, int x, int y);
  // A usage other than 0 (at most 65535) is sent with the modifiers of mods; usage 0 types
  // character through the US keyboard map.
  asio::awaitable<void> key(bool down, int usage, std::string_view character, int mods);
  asio::awaitable<void> keyboardReset();
  // state "press" is button down, anything else button up; unknown names do nothing.
  asio::awaitable<void> button(std::string_view name, std::string_view state);
  // Once at start: connect the clients, release the touch, register the keyboard and send it an
  // empty report; failures are only logged (the restore stays owed).
  asio::awaitable<void> warm();
  // Shut-down: stop the restorer and close the HID clients.
  asio::awaitable<void> close();

  // Counts the connections made to the phone's HID services, so that a caller can tell whether
  // two inputs reached the same phone connection.
  std::uint32_t link() const;

  // True for an error that means the way to the phone is gone (broken pipe, reset, abort, not
  // connected, timed out, refused, end of file, or such a text), or whose nested cause is one.
  static bool _is_hid_transport_error(const std::exception_ptr& error);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessaray_engine
