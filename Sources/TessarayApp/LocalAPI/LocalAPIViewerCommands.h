#pragma once

#include "LocalAPIPhone.h"
#include "LocalAPISlots.h"
#include "LocalAPIViewerInput.h"
#include "LocalAPIViewerInputHolds.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace tessaray {

class LocalAPIFrameFanout;

// The commands a WebSocket viewer sends, each a JSON object with an "action": phone input from
// normalised picture coordinates, rotated by the touch mode and quantised, and key-frame
// requests. Nothing is ever answered: a command that cannot run is dropped. While an exclusive
// owner holds the device action gate, commands that press (contacts, key downs, taps, swipes,
// buttons, home, typing) are dropped as direct input on the mirror is; releases always go out,
// so no finger or key stays down: a release's field that cannot be used reads as absent.
namespace LocalAPIViewerCommands {

// A release waits until this long after its press.
inline constexpr std::uint32_t releaseHoldUs = 140'000;

// Whether the command presses (and so may be refused): every action but releases (a touch of type
// "release", "release_touch", a key with "down" false, "key_reset") and key-frame requests.
bool presses(const nlohmann::json& command);

// Whether the command only moves or lifts the finger: a touch (contact or release) or
// "release_touch".
bool movesTheFinger(const nlohmann::json& command);

// Runs on the main executor; swipes pace their points on its clock. The slots and the fan-out must
// outlive the task. A stop of the task ends a swipe (lifting the finger) and typing (between
// characters).
Task<> run(nlohmann::json command, const LocalAPISlots& slots, LocalAPIViewerInputFactory inputFactory,
           LocalAPIPhoneFactory phoneFactory, LocalAPIFrameFanout& frames);

// The points of a swipe in phone touch coordinates: max(6, ms / 16) steps after the start, the
// last one exactly the end.
struct SwipePlan {
    TouchMap::TouchPoint start;
    TouchMap::TouchPoint end;
    std::int64_t steps = 0;
    TouchMap::TouchPoint point(std::int64_t step) const;
    // The pause after each step's contact.
    Nanoseconds pause(std::int64_t ms) const;
};
SwipePlan swipePlan(TouchMap::TouchPoint start, TouchMap::TouchPoint end, std::int64_t ms);

}  // namespace LocalAPIViewerCommands
}  // namespace tessaray
