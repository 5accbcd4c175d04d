#include "hid_delivery.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <deque>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "async_mutex.h"
#include "engine_log.h"
#include "failure_trace.h"
#include "keyboard_map.h"
#include "text_format.h"

// Awaited calls are built in statements of their own ("auto task = f(...); co_await
// std::move(task);"): GCC 12 destroys the temporaries of a co_await expression twice.

namespace tessaray_engine {

using asio::awaitable;
using asio::use_awaitable;
using device_services::ButtonClient;
using device_services::KeyboardServiceId;
using device_services::TouchKeyboardClient;
using device_services::TouchKind;

namespace {

// The keyboard is backing off, or was lost between registration and the report.
class KeyboardUnavailable : public std::runtime_error {
 public:
  KeyboardUnavailable() : std::runtime_error("virtual keyboard temporarily unavailable") {}
};

bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& exception) {
    return exception.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

bool isTransportCode(const std::error_code& code) {
  if (code == asio::error::eof) return true;
  switch (systemErrorNumber(code)) {
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case ETIMEDOUT:
    case ECONNREFUSED:
      return true;
    default:
      return false;
  }
}

bool hasTransportText(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("connection lost") != std::string::npos || text.find("incomplete read") != std::string::npos ||
         text.find("broken pipe") != std::string::npos;
}

// Causes nest only a few deep; the bound keeps a pathological chain from recursing for ever.
constexpr int causeDepthLimit = 16;

bool isTransportError(const std::exception_ptr& error, int depth) {
  if (!error || depth > causeDepthLimit) return false;
  std::exception_ptr cause;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& exception) {
    if (isTransportCode(exception.code()) || hasTransportText(exception.what())) return true;
    if (auto nested = dynamic_cast<const std::nested_exception*>(&exception)) cause = nested->nested_ptr();
  } catch (const std::exception& exception) {
    if (hasTransportText(exception.what())) return true;
    if (auto nested = dynamic_cast<const std::nested_exception*>(&exception)) cause = nested->nested_ptr();
  } catch (const std::nested_exception& nested) {
    cause = nested.nested_ptr();
  } catch (...) {
    return false;
  }
  return cause != error && isTransportError(cause, depth + 1);
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::uint16_t checkedPosition(int value, const char* axis) {
  if (value < 0 || value > 65535) throw std::out_of_range(std::string("touch ") + axis + " outside 0..65535");
  return static_cast<std::uint16_t>(value);
}

}  // namespace

struct HidDelivery::State {
  State(device_services::Tunnel& tunnel, MonotonicSeconds clock) : tunnel(tunnel), clock(std::move(clock)) {
    if (!this->clock) this->clock = steadySeconds;
  }

  device_services::Tunnel& tunnel;
  MonotonicSeconds clock;

  std::shared_ptr<TouchKeyboardClient> touchKeyboard;
  std::shared_ptr<ButtonClient> buttons;
  std::optional<KeyboardServiceId> keyboardService;
  AsyncMutex hidLock;      // touch and keyboard reports
  AsyncMutex connectLock;  // one connection attempt at a time

  double cooldownUntil = 0;
  int hidStreak = 0;
  int keyboardStreak = 0;
  double keyboardRetryAt = 0;
  keyboard_map::TypingMap typing;

  double now() const { return clock(); }
};

namespace {

using State = HidDelivery::State;

struct HidClients {
  std::shared_ptr<TouchKeyboardClient> touchKeyboard;
  std::shared_ptr<ButtonClient> buttons;
};

// The clients as they are now, connected first where missing. What is handed out stays usable
// for the caller even when a reset detaches it meanwhile: it then fails like a lost phone.
awaitable<HidClients> ensureClients(std::shared_ptr<State> state) {
  if (!state->touchKeyboard || !state->buttons) {
    auto guard = co_await state->connectLock.lock();
    if (!state->touchKeyboard) {
      std::unique_ptr<TouchKeyboardClient> client = co_await state->tunnel.connectTouchKeyboard();
      state->touchKeyboard = std::move(client);
    }
    if (!state->buttons) {
      std::unique_ptr<ButtonClient> client = co_await state->tunnel.connectButtons();
      state->buttons = std::move(client);
    }
  }
  co_return HidClients{state->touchKeyboard, state->buttons};
}

awaitable<void> closeClients(std::shared_ptr<State> state) {
  state->keyboardService.reset();
  const std::shared_ptr<TouchKeyboardClient> touchKeyboard = std::exchange(state->touchKeyboard, nullptr);
  const std::shared_ptr<ButtonClient> buttons = std::exchange(state->buttons, nullptr);
  if (touchKeyboard) {
    try {
      co_await touchKeyboard->close();
    } catch (...) {
    }
  }
  if (buttons) {
    try {
      co_await buttons->close();
    } catch (...) {
    }
  }
}

awaitable<void> resetHid(std::shared_ptr<State> state, std::string reason) {
  ++state->hidStreak;
  const double cooldown = std::min(5.0, 0.25 * std::pow(2.0, std::min(state->hidStreak, 4)));
  state->cooldownUntil = state->now() + cooldown;
  engine_log::warning("HID transport reset (" + reason + ") — cooldown " + fixedText(cooldown, 1) +
                      "s (streak=" + integerText(state->hidStreak) + ")");
  state->typing.clear();
  auto closing = closeClients(state);
  co_await std::move(closing);
}

using Operation = std::function<awaitable<void>()>;

// Every input operation goes through here: nothing is sent while a reset's cooldown runs, and a
// lost phone resets the clients instead of failing the caller.
awaitable<void> runHid(std::shared_ptr<State> state, std::string label, Operation operation) {
  if (state->now() < state->cooldownUntil) co_return;
  std::exception_ptr failure;
  try {
    co_await operation();
    state->hidStreak = 0;
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!HidDelivery::_is_hid_transport_error(failure)) std::rethrow_exception(failure);
  auto reset = resetHid(state, label + ": " + failureMessage(failure));
  co_await std::move(reset);
}

awaitable<void> ensureKeyboardService(std::shared_ptr<State> state) {
  auto connecting = ensureClients(state);
  co_await std::move(connecting);
  if (state->keyboardService) co_return;
  if (state->now() < state->keyboardRetryAt) throw KeyboardUnavailable();
  std::exception_ptr failure;
  {
    auto guard = co_await state->hidLock.lock();
    if (state->keyboardService) co_return;
    const std::shared_ptr<TouchKeyboardClient> client = state->touchKeyboard;
    if (!client) throw KeyboardUnavailable();  // reset while we waited for the lock
    try {
      const KeyboardServiceId service = co_await client->createKeyboardService();
      state->keyboardService = service;
      state->keyboardStreak = 0;
      engine_log::info("virtual keyboard registered (service_id=" + integerText(static_cast<long long>(service)) +
                       ")");
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (isCancellation(failure)) std::rethrow_exception(failure);
      ++state->keyboardStreak;
      const double delay = std::min(60.0, 2.0 * std::pow(2.0, std::min(state->keyboardStreak, 5)));
      state->keyboardRetryAt = state->now() + delay;
      engine_log::warning("create_keyboard_service failed (" + failureMessage(failure) + ") — next try in " +
                          fixedText(delay, 0) + "s");
    }
  }
  if (!failure) co_return;
  auto reset = resetHid(state, "keyboard-create: " + failureMessage(failure));
  co_await std::move(reset);
  std::rethrow_exception(failure);
}

awaitable<void> sendTouch(std::shared_ptr<State> state, TouchKind kind, std::uint16_t x, std::uint16_t y) {
  auto connecting = ensureClients(state);
  co_await std::move(connecting);
  auto guard = co_await state->hidLock.lock();
  // A reset while we waited for the lock has just set a cooldown: skipped like any touch in it.
  const std::shared_ptr<TouchKeyboardClient> client = state->touchKeyboard;
  if (!client) co_return;
  co_await client->touch(kind, x, y);
}

awaitable<void> sendKeyboardReport(std::shared_ptr<State> state) {
  auto registering = ensureKeyboardService(state);
  co_await std::move(registering);
  auto guard = co_await state->hidLock.lock();
  // A reset while we waited for the lock took the keyboard with it.
  if (!state->keyboardService || !state->touchKeyboard) throw KeyboardUnavailable();
  const std::shared_ptr<TouchKeyboardClient> client = state->touchKeyboard;
  const KeyboardServiceId service = *state->keyboardService;
  const std::set<std::uint16_t> held = state->typing.held();
  co_await client->sendKeyboardReport(service, held);
}

// The keyboard's own run-time failures (backing off, lost meanwhile) end a key quietly; errors
// of the phone or its transport do not.
bool isQuietKeyboardFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error&) {
    return false;
  } catch (const device_services::DeviceServicesError&) {
    return false;
  } catch (const std::runtime_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

awaitable<void> deliverKeyboardReport(std::shared_ptr<State> state, std::string label) {
  std::exception_ptr failure;
  try {
    auto delivery = runHid(state, std::move(label), [state] { return sendKeyboardReport(state); });
    co_await std::move(delivery);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !isQuietKeyboardFailure(failure)) std::rethrow_exception(failure);
}

awaitable<void> sendButton(std::shared_ptr<State> state, keyboard_map::ButtonUsage button, bool down) {
  auto connecting = ensureClients(state);
  const HidClients clients = co_await std::move(connecting);
  co_await clients.buttons->button(button.page, button.usage, down);
}

awaitable<void> touchOperation(std::shared_ptr<State> state, std::string kind, int x, int y) {
  const std::uint16_t touchX = checkedPosition(x, "x");
  const std::uint16_t touchY = checkedPosition(y, "y");
  const TouchKind touchKind = kind == "contact" ? TouchKind::contact : TouchKind::release;
  auto delivery = runHid(state, "touch:" + kind,
                         [state, touchKind, touchX, touchY] { return sendTouch(state, touchKind, touchX, touchY); });
  co_await std::move(delivery);
}

awaitable<void> keyOperation(std::shared_ptr<State> state, bool down, int usage, std::string character, int mods) {
  if (usage < 0 || usage > 65535) throw std::out_of_range("key usage outside 0..65535");
  const auto keyUsage = static_cast<std::uint16_t>(usage);
  std::vector<std::uint16_t> usages = keyboard_map::keyUsages(keyUsage, character, mods);
  if (usages.empty()) co_return;
  const std::string token = keyboard_map::TypingMap::token(keyUsage, character);
  if (down) {
    state->typing.press(token, std::move(usages));
  } else {
    state->typing.release(token);
  }
  auto delivery = deliverKeyboardReport(state, "key");
  co_await std::move(delivery);
}

awaitable<void> keyboardResetOperation(std::shared_ptr<State> state) {
  state->typing.clear();
  auto delivery = deliverKeyboardReport(state, "keyboard-reset");
  co_await std::move(delivery);
}

awaitable<void> buttonOperation(std::shared_ptr<State> state, std::string name, std::string buttonState) {
  const std::optional<keyboard_map::ButtonUsage> button = keyboard_map::findButton(name);
  if (!button) co_return;
  const bool down = buttonState == "press";
  const keyboard_map::ButtonUsage usage = *button;
  auto delivery = runHid(state, "button:" + name, [state, usage, down] { return sendButton(state, usage, down); });
  co_await std::move(delivery);
}

awaitable<void> warmOperation(std::shared_ptr<State> state) {
  std::exception_ptr failure;
  try {
    auto connecting = ensureClients(state);
    co_await std::move(connecting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    engine_log::warning("UniversalHID warm-up failed: " + failureMessage(failure));
    co_return;
  }
  engine_log::info("UniversalHID connected");
  try {
    auto registering = ensureKeyboardService(state);
    co_await std::move(registering);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    engine_log::warning("keyboard warm-up deferred: " + failureMessage(failure) +
                        " (touch still available; will retry on key)");
  }
}

}  // namespace

int systemErrorNumber(const std::error_code& code) {
  const std::error_category& category = code.category();
  const bool system = category == asio::system_category() || category == std::system_category() ||
                      category == std::generic_category();
  return system ? code.value() : 0;
}

HidDelivery::HidDelivery(device_services::Tunnel& tunnel, MonotonicSeconds clock)
    : state_(std::make_shared<State>(tunnel, std::move(clock))) {}

HidDelivery::~HidDelivery() = default;

awaitable<void> HidDelivery::touch(std::string_view kind, int x, int y) {
  return touchOperation(state_, std::string(kind), x, y);
}

awaitable<void> HidDelivery::key(bool down, int usage, std::string_view character, int mods) {
  return keyOperation(state_, down, usage, std::string(character), mods);
}

awaitable<void> HidDelivery::keyboardReset() { return keyboardResetOperation(state_); }

awaitable<void> HidDelivery::button(std::string_view name, std::string_view state) {
  return buttonOperation(state_, std::string(name), std::string(state));
}

awaitable<void> HidDelivery::warm() { return warmOperation(state_); }

awaitable<void> HidDelivery::close() { return closeClients(state_); }

bool HidDelivery::_is_hid_transport_error(const std::exception_ptr& error) { return isTransportError(error, 0); }

}  // namespace tessaray_engine
