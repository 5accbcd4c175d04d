#pragma once

#include "TessarayApp/Mirror/TouchMap.h"
#include "Support/Task.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tessaray {

class ControlClient;

// What the routes and scripts do to the phone: one call per step of the shared step executor or
// gesture macro, bound to the control client and touch mode of one request. Every call runs with
// the executor's fixed timing and ends when the gesture has ended; a stop of the calling task cuts
// only the pauses short, except typing, which ends between characters (CancellationError) with
// no key left down, opening an app, which ends so at its next pause, step or character, and a
// swipe, which lifts its finger where it is (CancellationError).
class LocalAPIPhone {
public:
    virtual ~LocalAPIPhone() = default;
    virtual Task<> tap(double x, double y) = 0;
    virtual Task<> swipe(double x, double y, double x1, double y1, std::int64_t ms) = 0;
    virtual Task<> type(std::string text, bool resetBefore) = 0;
    virtual Task<> key(std::uint16_t usage, std::uint8_t mods) = 0;
    virtual Task<> button(std::string name) = 0;
    virtual Task<> goHome() = 0;
    virtual Task<> openSpotlight(bool goHome) = 0;
    virtual Task<> clearField(std::int64_t backspaces) = 0;
    virtual Task<> openApp(std::string name) = 0;
    virtual Task<> sleepMs(std::uint64_t ms) = 0;
    virtual void keyboardReset() = 0;
};

using LocalAPIPhoneFactory =
    std::function<std::unique_ptr<LocalAPIPhone>(std::shared_ptr<ControlClient> control, TouchMap::Mode mode)>;

}  // namespace tessaray
