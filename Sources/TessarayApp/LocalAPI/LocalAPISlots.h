#pragma once

#include "LocalAPIReply.h"
#include "TessarayApp/Mirror/TouchMap.h"
#include "Support/Task.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaray {

class ControlClient;

// What the application gives the local API. Filled before the server starts and called only on
// the main thread; an empty slot means the application offers nothing there.
struct LocalAPISlots {
    // The control client of the connected phone, or none while no phone can be driven.
    std::function<std::shared_ptr<ControlClient>()> controlProvider;
    std::function<TouchMap::Mode()> touchModeProvider;
    std::function<nlohmann::json()> statusProvider;
    // Writes the current frame at most that wide in that format to a file; its path, or none.
    std::function<std::optional<std::string>(std::int64_t maxWidth, const std::string& format)> frameProvider;
    // The current frame as JPEG bytes at most that wide, or none.
    std::function<std::optional<std::string>(std::int64_t maxWidth)> rawFrameProvider;
    // A manual lease of the device action gate: granted or refused, and its return.
    std::function<bool()> beginControlAction;
    std::function<void()> endControlAction;
    std::function<Task<LocalAPIReply>(nlohmann::json request)> agentRunHandler;
    // Whether direct phone input may go out now: false while an exclusive owner holds the device
    // action gate. WebSocket commands that press yield to it.
    std::function<bool()> allowsManualInput;
};

}  // namespace tessaray
