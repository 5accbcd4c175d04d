#include "hid_delivery.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/multiple_exceptions.hpp>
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
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "async_event.h"
#include "async_mutex.h"
#include "deadline.h"
#include "engine_log.h"
#include "failure_trace.h"
#include "keyboard_map.h"
#include "monotonic_seconds.h"
#include "text_format.h"

// Awaited calls are built in statements of their own ("auto task = f(...); co_await
// std::move(task);"): GCC 12 destroys the temporaries of a co_await expression twice.

namespace tessaray_engine {

using asio::awaitable;
using asio::use_awaitable;
using device_services::ButtonClient;
using device_services::KeyboardServiceId;
using device_services::RequestUnanswered;
using device_services::TouchKeyboardClient;
using device_services::TouchKind;

namespace {

template <class Failure>
bool isFailureOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure&) {
    return true;
  } catch (...) {
    return false;
  }
}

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
  } catch (const asio::multiple_exceptions& exceptions) {
    // A race whose every branch was cancelled.
    return isCancellation(exceptions.first_exception());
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

std::chrono::steady_clock::duration secondsFrom(double value) {
  // Beyond a billion seconds a wait is as good as endless; more would overflow the clock's ticks.
  const double bounded = std::clamp(std::isnan(value) ? 0.0 : value, 0.0, 1e9);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));
}

awaitable<void> pause(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor, secondsFrom(seconds));
  co_await timer.async_wait(use_awaitable);
}

std::uint16_t checkedPosition(int value, const char* axis) {
  if (value < 0 || value > 65535) throw std::out_of_range(std::string("touch ") + axis + " outside 0..65535");
  return static_cast<std::uint16_t>(value);
}

// Where a restore lifts a finger before any touch has named a point, when the application could
// not say where an engine before this one left it: the middle of the screen.
constexpr std::uint16_t screenCentre = 32768;

enum class Side { touch, keyboard, buttons };

}  // namespace

struct HidDelivery::State {
  State(asio::any_io_executor executor, device_services::Tunnel& tunnel, HidDeliveryTiming timing,
        MonotonicSeconds clock)
      : executor(std::move(executor)),
        tunnel(tunnel),
        timing(timing),
        clock(std::move(clock)),
        watchersChanged(this->executor),
        restorerFinished(this->executor) {
    if (!this->clock) this->clock = steadySeconds;
  }

  asio::any_io_executor executor;
  device_services::Tunnel& tunnel;
  HidDeliveryTiming timing;
  MonotonicSeconds clock;

  std::shared_ptr<TouchKeyboardClient> touchKeyboard;
  std::shared_ptr<ButtonClient> buttons;
  std::optional<KeyboardServiceId> keyboardService;
  AsyncMutex hidLock;      // touch and keyboard reports
  AsyncMutex connectLock;  // one connection attempt at a time
  AsyncMutex restoreLock;  // one restore at a time, before the operations that wait for it

  double cooldownUntil = 0;
  int hidStreak = 0;
  int keyboardStreak = 0;
  double keyboardRetryAt = 0;
  // Keys the phone accepted as held.
  keyboard_map::TypingMap typing;

  // The sides whose state on the phone is unknown, owing their restore. Nothing is known at start.
  bool touchInDoubt = true;
  bool keyboardInDoubt = true;
  bool buttonsInDoubt = false;
  std::uint16_t lastX = screenCentre;  // the last contact sent or release given: where a restore lifts
  std::uint16_t lastY = screenCentre;
  std::set<std::pair<std::uint16_t, std::uint16_t>> pressedButtons;  // (page, usage) sent down, not yet up
  // A contact the phone took and no release given since; and whether such a press was lifted by a
  // lost connection, so that its remaining contacts are cut rather than sent as a new touch.
  bool fingerDown = false;
  bool pressLifted = false;

  bool restorerRunning = false;
  bool closed = false;
  std::uint32_t link = 0;  // connections made to the HID services so far
  int watchers = 0;        // of the clients' connections, until each ends
  device_services::AsyncEvent watchersChanged;
  asio::cancellation_signal restorerCancel;
  device_services::AsyncEvent restorerFinished;

  double now() const { return clock(); }

  bool& inDoubt(Side side) {
    switch (side) {
      case Side::touch:
        return touchInDoubt;
      case Side::keyboard:
        return keyboardInDoubt;
      case Side::buttons:
        break;
    }
    return buttonsInDoubt;
  }
  bool anyDoubt() const { return touchInDoubt || keyboardInDoubt || buttonsInDoubt; }
};

namespace {

using DeliveryState = HidDelivery::State;

struct HidClients {
  std::shared_ptr<TouchKeyboardClient> touchKeyboard;
  std::shared_ptr<ButtonClient> buttons;
};

void startRestorer(const std::shared_ptr<DeliveryState>& state);

// A finger down on a connection that is lost is lifted by the restore: that press is over.
void loseTouch(DeliveryState& state) {
  state.touchInDoubt = true;
  if (state.fingerDown) state.pressLifted = true;
  state.fingerDown = false;
}

// What that side of the phone holds is unknown from now on.
void loseSide(const std::shared_ptr<DeliveryState>& state, Side side) {
  if (side == Side::touch) loseTouch(*state);
  state->inDoubt(side) = true;
  if (side == Side::keyboard) state->typing.clear();
  startRestorer(state);
}

// A send that was cancelled before the phone answered may or may not have acted.
awaitable<void> sending(std::shared_ptr<DeliveryState> state, Side side, awaitable<void> send) {
  std::exception_ptr failure;
  try {
    co_await std::move(send);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (isCancellation(failure)) loseSide(state, side);
  std::rethrow_exception(failure);
}

awaitable<void> dropClients(std::shared_ptr<DeliveryState> state);

// Waits for the client's connection to end; when the phone ended it while it was still in use,
// the clients are dropped and the restorer reconnects at once.
awaitable<void> watchConnection(std::shared_ptr<DeliveryState> state, const void* client,
                                std::function<awaitable<void>()> untilEnded) {
  auto ending = untilEnded();
  co_await std::move(ending);
  if (state->closed || (client != state->touchKeyboard.get() && client != state->buttons.get())) co_return;
  engine_log::info("HID connection ended by the phone — reconnecting");
  auto dropping = dropClients(state);
  co_await std::move(dropping);
}

template <class Client>
void watchEnd(const std::shared_ptr<DeliveryState>& state, const std::shared_ptr<Client>& client) {
  ++state->link;
  ++state->watchers;
  asio::co_spawn(state->executor, watchConnection(state, client.get(), [client] { return client->untilEnded(); }),
                 [state](std::exception_ptr) {
                   --state->watchers;
                   state->watchersChanged.notify();
                 });
}

// The clients as they are now, connected first where missing. What is handed out stays usable
// for the caller even when a reset detaches it meanwhile: it then fails like a lost phone.
awaitable<HidClients> ensureClients(std::shared_ptr<DeliveryState> state) {
  if (!state->touchKeyboard || !state->buttons) {
    auto guard = co_await state->connectLock.lock();
    if (!state->touchKeyboard) {
      std::unique_ptr<TouchKeyboardClient> client = co_await state->tunnel.connectTouchKeyboard();
      state->touchKeyboard = std::move(client);
      watchEnd(state, state->touchKeyboard);
    }
    if (!state->buttons) {
      std::unique_ptr<ButtonClient> client = co_await state->tunnel.connectButtons();
      state->buttons = std::move(client);
      watchEnd(state, state->buttons);
    }
  }
  co_return HidClients{state->touchKeyboard, state->buttons};
}

// The clients leave the state at once, so that nothing started afterwards uses them.
HidClients detachClients(DeliveryState& state) {
  state.keyboardService.reset();
  return HidClients{std::exchange(state.touchKeyboard, nullptr), std::exchange(state.buttons, nullptr)};
}

awaitable<void> closeDetached(HidClients clients) {
  const std::shared_ptr<TouchKeyboardClient> touchKeyboard = std::move(clients.touchKeyboard);
  const std::shared_ptr<ButtonClient> buttons = std::move(clients.buttons);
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

awaitable<void> closeClients(std::shared_ptr<DeliveryState> state) {
  auto closing = closeDetached(detachClients(*state));
  co_await std::move(closing);
}

// The phone keeps what it was last told; the next connection is told what the user wants.
awaitable<void> dropClients(std::shared_ptr<DeliveryState> state) {
  HidClients dropped = detachClients(*state);
  loseTouch(*state);
  state->buttonsInDoubt = true;
  // The restorer may start at once, and must find no client to reuse.
  loseSide(state, Side::keyboard);
  auto closing = closeDetached(std::move(dropped));
  co_await std::move(closing);
}

awaitable<void> resetHid(std::shared_ptr<DeliveryState> state, std::string reason) {
  ++state->hidStreak;
  const double cooldown = std::min(5.0, 0.25 * std::pow(2.0, std::min(state->hidStreak, 4)));
  state->cooldownUntil = state->now() + cooldown;
  engine_log::warning("HID transport reset (" + reason + ") — cooldown " + fixedText(cooldown, 1) +
                      "s (streak=" + integerText(state->hidStreak) + ")");
  auto dropping = dropClients(state);
  co_await std::move(dropping);
}

awaitable<void> ensureKeyboardService(std::shared_ptr<DeliveryState> state) {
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
  }
  if (!failure) co_return;
  if (!isCancellation(failure)) {
    // Only the keyboard backs off: touch and buttons do not depend on it. A lost transport is
    // the caller's to reset.
    ++state->keyboardStreak;
    const double delay = std::min(60.0, 2.0 * std::pow(2.0, std::min(state->keyboardStreak, 5)));
    state->keyboardRetryAt = state->now() + delay;
    engine_log::warning("create_keyboard_service failed (" + failureMessage(failure) + ") — next try in " +
                        fixedText(delay, 0) + "s");
  }
  std::rethrow_exception(failure);
}

// The restores. Each clears its doubt only when it went out on the clients still in use: a
// reset meanwhile has made it owed again.

awaitable<void> restoreTouch(std::shared_ptr<DeliveryState> state) {
  auto connecting = ensureClients(state);
  co_await std::move(connecting);
  auto guard = co_await state->hidLock.lock();
  const std::shared_ptr<TouchKeyboardClient> client = state->touchKeyboard;
  if (!client) co_return;
  auto send = client->touch(TouchKind::release, state->lastX, state->lastY);
  auto sent = sending(state, Side::touch, std::move(send));
  co_await std::move(sent);
  if (client != state->touchKeyboard) co_return;
  state->touchInDoubt = false;
  state->hidStreak = 0;
}

awaitable<void> restoreButtons(std::shared_ptr<DeliveryState> state) {
  if (!state->pressedButtons.empty()) {
    auto connecting = ensureClients(state);
    const HidClients clients = co_await std::move(connecting);
    while (!state->pressedButtons.empty()) {
      const auto [page, usage] = *state->pressedButtons.begin();
      auto send = clients.buttons->button(page, usage, false);
      auto sent = sending(state, Side::buttons, std::move(send));
      co_await std::move(sent);
      state->pressedButtons.erase({page, usage});
    }
    if (clients.buttons != state->buttons) co_return;
    state->hidStreak = 0;
  }
  state->buttonsInDoubt = false;
}

awaitable<void> restoreKeyboard(std::shared_ptr<DeliveryState> state) {
  auto registering = ensureKeyboardService(state);
  co_await std::move(registering);
  auto guard = co_await state->hidLock.lock();
  if (!state->keyboardService || !state->touchKeyboard) co_return;
  const std::shared_ptr<TouchKeyboardClient> client = state->touchKeyboard;
  const KeyboardServiceId service = *state->keyboardService;
  const std::set<std::uint16_t> nothingHeld;
  auto send = client->sendKeyboardReport(service, nothingHeld);
  auto sent = sending(state, Side::keyboard, std::move(send));
  co_await std::move(sent);
  if (client != state->touchKeyboard || state->keyboardService != service) co_return;
  state->keyboardInDoubt = false;
  state->hidStreak = 0;
}

// Sends the side's restore when it is owed. Afterwards the side may still be in doubt (a reset
// came in between); failures propagate.
awaitable<void> ensureRestored(std::shared_ptr<DeliveryState> state, Side side) {
  if (!state->inDoubt(side)) co_return;
  auto guard = co_await state->restoreLock.lock();
  if (!state->inDoubt(side)) co_return;
  switch (side) {
    case Side::touch: {
      auto restoring = restoreTouch(state);
      co_await std::move(restoring);
      break;
    }
    case Side::keyboard: {
      auto restoring = restoreKeyboard(state);
      co_await std::move(restoring);
      break;
    }
    case Side::buttons: {
      auto restoring = restoreButtons(state);
      co_await std::move(restoring);
      break;
    }
  }
}

// Touch and buttons first, so that a keyboard backing off holds nothing else back.
awaitable<void> restoreOwed(std::shared_ptr<DeliveryState> state) {
  for (const Side side : {Side::touch, Side::buttons, Side::keyboard}) {
    auto restoring = ensureRestored(state, side);
    co_await std::move(restoring);
  }
}

// Retries what is owed until it is sent, each attempt within the operation time-out, pausing for
// the cooldown and the keyboard's back-off, for at most the restore time.
awaitable<void> restoreLoop(std::shared_ptr<DeliveryState> state) {
  const double giveUpAt = state->now() + state->timing.restoreSeconds;
  while (state->anyDoubt() && !state->closed) {
    const double now = state->now();
    if (now >= giveUpAt) {
      engine_log::warning("HID restore still owed after " + fixedText(state->timing.restoreSeconds, 0) +
                          "s — it goes first with the next input");
      co_return;
    }
    double wait = state->cooldownUntil - now;
    if (wait <= 0 && !state->touchInDoubt && !state->buttonsInDoubt) wait = state->keyboardRetryAt - now;
    if (wait > 0) {
      auto pausing = pause(std::min(wait, giveUpAt - now));
      co_await std::move(pausing);
      continue;
    }
    std::exception_ptr failure;
    try {
      auto attempt = beforeDeadline(restoreOwed(state),
                                    std::chrono::steady_clock::now() + secondsFrom(state->timing.attemptSeconds),
                                    "restore");
      co_await std::move(attempt);
      continue;
    } catch (...) {
      failure = std::current_exception();
    }
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    if (HidDelivery::_is_hid_transport_error(failure)) {
      auto reset = resetHid(state, "restore: " + failureMessage(failure));
      co_await std::move(reset);
      continue;
    }
    auto pausing = pause(state->timing.retryPauseSeconds);
    co_await std::move(pausing);
  }
}

void startRestorer(const std::shared_ptr<DeliveryState>& state) {
  if (state->restorerRunning || state->closed) return;
  state->restorerRunning = true;
  asio::co_spawn(state->executor, restoreLoop(state),
                 asio::bind_cancellation_slot(state->restorerCancel.slot(), [state](std::exception_ptr) {
                   state->restorerRunning = false;
                   state->restorerFinished.notify();
                 }));
}

using Operation = std::function<awaitable<void>()>;

// The failure of a send on a connection closed under it: aborted, or refused as closed.
bool isClosedUnder(const std::exception_ptr& error) {
  if (isCancellation(error)) return true;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& exception) {
    return exception.code() == asio::error::bad_descriptor;
  } catch (...) {
    return false;
  }
}

// A send that found its connection gone meanwhile (a reset while it waited for the lock).
[[noreturn]] void connectionGone() { throw std::system_error(asio::error::not_connected); }

// Every input operation goes through here. Nothing is sent while a reset's cooldown runs (the
// restorer sends what is owed when it ends); a side in doubt is restored first, and a release
// that met it needs nothing more. The first lost connection an operation meets is dropped and
// the operation goes again on a new one; a second resets with a cooldown. A press that did not
// go out ends with InputNotDelivered; a release never does, the restore owed lets go for it.
awaitable<void> runHid(std::shared_ptr<DeliveryState> state, std::string label, Side side, bool releases,
                       Operation operation) {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  for (int attempt = 1;; ++attempt) {
    // Also before the second attempt: the restorer may have reset meanwhile.
    if (state->now() < state->cooldownUntil) {
      if (releases) co_return;
      throw InputNotDelivered("the phone's HID connection is being reset");
    }
    std::exception_ptr failure;
    try {
      const bool owed = state->inDoubt(side);
      auto restoring = ensureRestored(state, side);
      co_await std::move(restoring);
      if (owed && releases) co_return;
      if (state->inDoubt(side)) throw InputNotDelivered("the phone has not taken the release owed before it");
      co_await operation();
      state->hidStreak = 0;
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    if (isInputNotDelivered(failure)) std::rethrow_exception(failure);
    // A connection dropped while the send waited on it aborts the send, though nobody stopped it.
    const bool stopped = cancellation.cancelled() != asio::cancellation_type::none;
    if (!HidDelivery::_is_hid_transport_error(failure) && (stopped || !isClosedUnder(failure))) {
      // A release given up on (waiting behind a hung phone, say) still has to reach it.
      if (releases && isCancellation(failure)) loseSide(state, side);
      std::rethrow_exception(failure);
    }
    const std::string reason = failureMessage(failure);
    // A key or button press the phone may have taken is not sent again: a second press would
    // type or press twice. The loss's restore lets go of it either way.
    const bool mayHaveArrived = !releases && side != Side::touch && isFailureOf<RequestUnanswered>(failure);
    if (attempt == 1) {
      engine_log::info("HID " + label + " found the connection lost (" + reason + ") — reconnecting");
      auto dropping = dropClients(state);
      co_await std::move(dropping);
      if (releases) co_return;
      if (mayHaveArrived) {
        throw InputNotDelivered("the phone's HID connection was lost before it answered (" + reason + ")");
      }
      continue;
    }
    auto reset = resetHid(state, label + ": " + reason);
    co_await std::move(reset);
    if (releases) co_return;
    throw InputNotDelivered("the phone's HID connection was lost (" + reason + ")");
  }
}

// A contact of a press the phone has let go of: sent on its own it would be a new touch-down, a
// second tap or a jump of the finger.
void cutIfLifted(const DeliveryState& state, TouchKind kind) {
  if (kind == TouchKind::contact && state.pressLifted) {
    throw InputCut("its press was lifted when the phone's HID connection was lost");
  }
}

awaitable<void> sendTouch(std::shared_ptr<DeliveryState> state, TouchKind kind, std::uint16_t x, std::uint16_t y) {
  cutIfLifted(*state, kind);
  auto connecting = ensureClients(state);
  co_await std::move(connecting);
  auto guard = co_await state->hidLock.lock();
  // A reset or a lost send while we waited for the lock: its restore goes first, and covers a
  // release; a contact is dropped like any touch in the cooldown.
  const std::shared_ptr<TouchKeyboardClient> client = state->touchKeyboard;
  if (!client || state->touchInDoubt) {
    if (kind == TouchKind::release) co_return;
    connectionGone();
  }
  auto send = client->touch(kind, x, y);
  auto sent = sending(state, Side::touch, std::move(send));
  co_await std::move(sent);
  if (kind == TouchKind::contact) {
    state->lastX = x;
    state->lastY = y;
  }
  // A contact taken on a connection lost meanwhile is lifted by that loss's restore.
  if (client == state->touchKeyboard) {
    state->fingerDown = kind == TouchKind::contact;
  } else if (kind == TouchKind::contact) {
    state->pressLifted = true;
  }
}

using TypingChange = std::function<void(keyboard_map::TypingMap&)>;

// The report of the keys held after change; the keys count as held only once the phone took it.
awaitable<void> sendKeyboardReport(std::shared_ptr<DeliveryState> state, bool releases, TypingChange change) {
  auto registering = ensureKeyboardService(state);
  co_await std::move(registering);
  auto guard = co_await state->hidLock.lock();
  // A reset while we waited for the lock took the keyboard with it.
  if (!state->keyboardService || !state->touchKeyboard) throw KeyboardUnavailable();
  if (state->keyboardInDoubt) {
    if (releases) co_return;
    connectionGone();
  }
  const std::shared_ptr<TouchKeyboardClient> client = state->touchKeyboard;
  const KeyboardServiceId service = *state->keyboardService;
  keyboard_map::TypingMap next = state->typing;
  change(next);
  const std::set<std::uint16_t> held = next.held();
  auto send = client->sendKeyboardReport(service, held);
  auto sent = sending(state, Side::keyboard, std::move(send));
  co_await std::move(sent);
  if (!state->keyboardInDoubt) state->typing = std::move(next);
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

awaitable<void> deliverKeyboardReport(std::shared_ptr<DeliveryState> state, std::string label, bool releases,
                                      TypingChange change) {
  std::exception_ptr failure;
  try {
    auto delivery = runHid(state, std::move(label), Side::keyboard, releases, [state, releases, change = std::move(change)] {
      return sendKeyboardReport(state, releases, change);
    });
    co_await std::move(delivery);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || (releases && isQuietKeyboardFailure(failure))) co_return;
  if (isQuietKeyboardFailure(failure) && !isInputNotDelivered(failure)) throw InputNotDelivered(failureMessage(failure));
  std::rethrow_exception(failure);
}

awaitable<void> sendButton(std::shared_ptr<DeliveryState> state, keyboard_map::ButtonUsage button, bool down) {
  auto connecting = ensureClients(state);
  const HidClients clients = co_await std::move(connecting);
  if (state->buttonsInDoubt) {  // a reset meanwhile: its restore goes first
    if (!down) co_return;
    connectionGone();
  }
  const std::pair<std::uint16_t, std::uint16_t> key{button.page, button.usage};
  // A press the phone may have taken is owed its release, even when its answer never comes.
  if (down) state->pressedButtons.insert(key);
  auto send = clients.buttons->button(button.page, button.usage, down);
  auto sent = sending(state, Side::buttons, std::move(send));
  co_await std::move(sent);
  if (!down) state->pressedButtons.erase(key);
}

awaitable<void> touchOperation(std::shared_ptr<DeliveryState> state, std::string kind, int x, int y) {
  const std::uint16_t touchX = checkedPosition(x, "x");
  const std::uint16_t touchY = checkedPosition(y, "y");
  const TouchKind touchKind = kind == "contact" ? TouchKind::contact : TouchKind::release;
  // A restore lifts the finger where the phone last saw it, or where the user has lifted it.
  if (touchKind == TouchKind::release) {
    state->lastX = touchX;
    state->lastY = touchY;
    // The press is over for the user, however its release fares: a connection lost under the
    // release must not mark it lifted again, or the next press's touch-down would be cut.
    state->fingerDown = false;
    state->pressLifted = false;
  }
  // Before the cooldown's refusal too: that press is over, not lost.
  cutIfLifted(*state, touchKind);
  auto delivery = runHid(state, "touch:" + kind, Side::touch, touchKind == TouchKind::release,
                         [state, touchKind, touchX, touchY] { return sendTouch(state, touchKind, touchX, touchY); });
  co_await std::move(delivery);
}

awaitable<void> keyOperation(std::shared_ptr<DeliveryState> state, bool down, int usage, std::string character, int mods) {
  if (usage < 0 || usage > 65535) throw std::out_of_range("key usage outside 0..65535");
  const auto keyUsage = static_cast<std::uint16_t>(usage);
  std::optional<keyboard_map::KeyChord> chord = keyboard_map::keyChord(keyUsage, character, mods);
  if (!chord) co_return;
  std::string token = keyboard_map::TypingMap::token(keyUsage, character);
  TypingChange change = [down, token = std::move(token), chord = std::move(*chord)](keyboard_map::TypingMap& map) {
    if (down) {
      map.press(token, chord);
    } else {
      map.release(token);
    }
  };
  auto delivery = deliverKeyboardReport(state, "key", !down, std::move(change));
  co_await std::move(delivery);
}

awaitable<void> keyboardResetOperation(std::shared_ptr<DeliveryState> state) {
  auto delivery = deliverKeyboardReport(state, "keyboard-reset", true, [](keyboard_map::TypingMap& map) { map.clear(); });
  co_await std::move(delivery);
}

awaitable<void> buttonOperation(std::shared_ptr<DeliveryState> state, std::string name, std::string buttonState) {
  const std::optional<keyboard_map::ButtonUsage> button = keyboard_map::findButton(name);
  if (!button) co_return;
  const bool down = buttonState == "press";
  const keyboard_map::ButtonUsage usage = *button;
  auto delivery = runHid(state, "button:" + name, Side::buttons, !down,
                         [state, usage, down] { return sendButton(state, usage, down); });
  co_await std::move(delivery);
}

// The phone may still hold what an engine before this one left down: the restore goes first. A
// restore that fails here stays owed and goes before the next input.
awaitable<void> warmOperation(std::shared_ptr<DeliveryState> state) {
  std::exception_ptr failure;
  try {
    auto connecting = ensureClients(state);
    co_await std::move(connecting);
    engine_log::info("UniversalHID connected");
    auto releasing = ensureRestored(state, Side::touch);
    co_await std::move(releasing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    engine_log::warning("UniversalHID warm-up failed: " + failureMessage(failure));
    co_return;
  }
  try {
    auto restoring = ensureRestored(state, Side::keyboard);
    co_await std::move(restoring);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    engine_log::warning("keyboard warm-up deferred: " + failureMessage(failure) +
                        " (touch still available; will retry on key)");
  }
}

awaitable<void> closeOperation(std::shared_ptr<DeliveryState> state) {
  state->closed = true;
  state->restorerCancel.emit(asio::cancellation_type::terminal);
  while (state->restorerRunning) co_await state->restorerFinished.wait();
  auto closing = closeClients(state);
  co_await std::move(closing);
  while (state->watchers > 0) co_await state->watchersChanged.wait();
}

}  // namespace

bool isInputNotDelivered(const std::exception_ptr& error) { return isFailureOf<InputNotDelivered>(error); }

bool isInputCut(const std::exception_ptr& error) { return isFailureOf<InputCut>(error); }

int systemErrorNumber(const std::error_code& code) {
  const std::error_category& category = code.category();
  const bool system = category == asio::system_category() || category == std::system_category() ||
                      category == std::generic_category();
  return system ? code.value() : 0;
}

HidDelivery::HidDelivery(asio::any_io_executor executor, device_services::Tunnel& tunnel, HidDeliveryTiming timing,
                         MonotonicSeconds clock, std::optional<TouchPosition> lastTouch)
    : state_(std::make_shared<DeliveryState>(std::move(executor), tunnel, timing, std::move(clock))) {
  if (lastTouch) {
    state_->lastX = lastTouch->x;
    state_->lastY = lastTouch->y;
  }
}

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

awaitable<void> HidDelivery::close() { return closeOperation(state_); }

std::uint32_t HidDelivery::link() const { return state_->link; }

bool HidDelivery::_is_hid_transport_error(const std::exception_ptr& error) { return isTransportError(error, 0); }

}  // namespace tessaray_engine
