#pragma once

// The road every input operation takes to the phone, from the input socket and from the
// control API alike: the two HID clients, the HID lock, the transport-loss test, the reset with
// its cooldown, the virtual keyboard's registration with its back-off, the warm-up, and the
// touch, key, keyboard-reset and button operations. All of it runs on the engine's io_context;
// every caller shares one cooldown, one failure streak and one lock.

#include <asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "device_services.h"

namespace tessaray_engine {

// The operating system's error number behind code (asio's system category, the system's or the
// generic one), or 0 for an error of another kind.
int systemErrorNumber(const std::error_code& code);

class HidDelivery {
 public:
  using MonotonicSeconds = std::function<double()>;  // empty: the steady clock

  // The tunnel outlives this object; the clients are connected through it on first use.
  explicit HidDelivery(device_services::Tunnel& tunnel, MonotonicSeconds clock = {});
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
  // Once at start: connect the clients and register the keyboard; failures are only logged.
  asio::awaitable<void> warm();
  // Shut-down: close the HID clients.
  asio::awaitable<void> close();

  // True for an error that means the way to the phone is gone (broken pipe, reset, abort, not
  // connected, timed out, refused, end of file, or such a text), or whose nested cause is one.
  static bool _is_hid_transport_error(const std::exception_ptr& error);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessaray_engine
